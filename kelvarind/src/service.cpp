#include "kelvarind/service.h"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "kelvarin_api/channels.h"
#include "kelvarin_config/config.h"
#include "kelvarin_host_linux/device_controls.h"
#include "kelvarin_ble/ble_server.h"
#include "kelvarin_http/auth.h"
#include "kelvarin_http/server.h"
#include "kelvarin_management/auto_brightness.h"
#include "kelvarin_management/service.h"
#include "kelvarin_store/audit.h"
#include "kelvarin_store/pending.h"
#include "kelvarin_store/sqlite.h"
#include "kelvarin_store/write_count.h"
#include "kelvarind/recovery.h"
#include "kelvarin_util/runtime/async_mutex.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/runtime/task.h"
#include "kelvarin_util/text.h"
#include "kelvarind/config_watch.h"
#include "kelvarind/data_lock.h"
#include "kelvarind/display.h"
#include "kelvarind/display_watch.h"
#include "kelvarind/hidpi.h"
#include "kelvarind/logging.h"
#include "kelvarind/loop_handlers.h"
#include "kelvarind/pairing_display.h"
#include "kelvarind/main_loop.h"
#include "kelvarind/state_dir.h"
#include "kelvarind/system_events.h"

namespace kelvarind::service {

namespace asio = boost::asio;
namespace rt = kelvarin_util::runtime;
namespace audit = kelvarin_store::audit;
using failure::Failure;

namespace {

// The store that keeps refused writes, behind the write count.
std::shared_ptr<kelvarin_store::pending::PendingWritesStore> pending_writes_store(
    const std::shared_ptr<kelvarin_store::traits::Store>& store) {
  auto counted = std::dynamic_pointer_cast<kelvarin_store::write_count::WriteCountingStore>(store);
  return std::dynamic_pointer_cast<kelvarin_store::pending::PendingWritesStore>(
      counted ? counted->inner() : store);
}

// The read answers are kept until the engine's state or the store's content
// changes (or the clock's second turns, see response_cache.h).
std::shared_ptr<kelvarin_management::response_cache::ResponseCache> make_response_cache(
    std::shared_ptr<kelvarin_core::engine::CoreEngine> engine,
    const std::shared_ptr<kelvarin_store::traits::Store>& store) {
  auto counted = std::dynamic_pointer_cast<kelvarin_store::write_count::WriteCountingStore>(store);
  if (!counted) return nullptr;  // writes that cannot be seen: nothing is kept
  return std::make_shared<kelvarin_management::response_cache::ResponseCache>(
      [engine = std::move(engine), counted = std::move(counted)] {
        return engine->state_generation() + counted->write_generation();
      });
}

Failure from_config_error(const kelvarin_config::ConfigError& error) {
  std::vector<std::string> causes;
  // The message of a read or parse error already ends with its source's
  // text (the reader's whole report, several lines): once is enough.
  if (auto source = error.source(); source && !error.message().ends_with(*source)) {
    causes.push_back(*source);
  }
  return Failure::of(error.message(), std::move(causes));
}

Failure from_store_error(const kelvarin_store::StoreError& error) {
  std::vector<std::string> causes;
  if (auto cause = error.cause()) causes.push_back(failure::os_error_text(*cause));
  return Failure::of(error.message(), std::move(causes));
}

Failure from_ipc_error(const kelvarin_ipc::server::IpcError& error) {
  std::vector<std::string> causes;
  if (error.kind() == kelvarin_ipc::server::IpcError::Kind::Io && !error.detail().empty()) {
    causes.push_back(error.detail());
  }
  return Failure::of(error.message(), std::move(causes));
}

// The default sink docking moved away from, kept with the settings so that a crash while
// docked does not leave the sound on the external display for good.
kelvarin_host_linux::audio_route::SinkMemory saved_sink_memory(
    std::shared_ptr<kelvarin_store::traits::Store> store) {
  return {[store]() -> std::optional<std::string> {
            auto stored = store->get_setting(kSavedSinkKey);
            if (!stored) {
              logging::daemon_log().warn("Failed to read the saved default audio sink error={}",
                                         stored.error().message());
              return std::nullopt;
            }
            return *stored;
          },
          [store](const std::optional<std::string>& name) {
            if (auto stored = store->set_setting(kSavedSinkKey, name.value_or(""));
                !stored) {
              logging::daemon_log().warn("Failed to save the default audio sink error={}",
                                         stored.error().message());
            }
          }};
}

// Waits for the store's writer to have written everything queued so far.
std::function<void()> sync_store_writes(
    std::shared_ptr<kelvarin_store::pending::PendingWritesStore> pending) {
  if (!pending) return nullptr;
  return [pending] {
    if (!pending->flush()) {
      logging::daemon_log().warn("Store writes are kept for later; a crash now could lose them");
    }
  };
}

bool has_steam_entry(const kelvarin_config::policy::Policy& policy) {
  for (const auto& entry : policy.entries) {
    if (std::holds_alternative<kelvarin_api::types::SteamKind>(entry.kind.value)) return true;
  }
  return false;
}

asio::awaitable<void> http_task(kelvarin_http::HttpServer server,
                                kelvarin_api::channels::ShutdownReceiver shutdown) {
  auto served = co_await server.run(std::move(shutdown));
  if (!served) {
    logging::daemon_log().error("HTTP management API error error={}", served.error().message);
  }
}

// What building the BLE server on the pool gives.
struct BleCreated {
  std::optional<kelvarin_ble::server::BleServer> server;
  std::string error;
};

asio::awaitable<void> ble_task(kelvarin_ble::server::BleServer server,
                               kelvarin_api::channels::ShutdownReceiver shutdown) {
  auto served = co_await kelvarin_ble::server::BleServer::run(std::move(server), std::move(shutdown));
  if (!served) logging::daemon_log().error("BLE management server error error={}", served.error());
}

asio::awaitable<void> ipc_accept_task(std::shared_ptr<kelvarin_ipc::server::IpcServer> ipc) {
  auto error = co_await ipc->run();
  logging::daemon_log().error("IPC server error error={}", error.message());
}

// Sets up the configuration watch; every failure only disables auto-reload.
std::unique_ptr<config_watch::ConfigWatcher> watch_config(asio::any_io_executor loop,
                                                          const std::filesystem::path& path,
                                                          config_watch::ReloadSender signals) {
  auto watcher = config_watch::ConfigWatcher::start(loop, path, std::move(signals));
  if (!watcher) {
    const auto& e = watcher.error();
    switch (e.step) {
      case config_watch::SetupStep::CreateWatcher:
        logging::daemon_log().warn("Failed to create config watcher, auto-reload disabled error={}",
                                   e.error);
        break;
      case config_watch::SetupStep::NoParent:
        logging::daemon_log().warn("Config path has no parent directory, auto-reload disabled");
        break;
      case config_watch::SetupStep::WatchDirectory:
        logging::daemon_log().warn(
            "Failed to watch config directory, auto-reload disabled error={}", e.error);
        break;
    }
    return nullptr;
  }
  logging::daemon_log().info("Watching config file for changes config_path={}", path.string());
  return std::move(*watcher);
}

}  // namespace

bool auto_brightness_start_value(kelvarin_store::traits::Store& store, bool configured) {
  auto stored = store.get_setting("auto_brightness_enabled");
  if (!stored) {
    logging::daemon_log().warn(
        "Failed to read auto-brightness setting; using config default error={}",
        stored.error().message());
    return configured;
  }
  if (!*stored) return configured;
  return **stored == "true";
}

asio::awaitable<std::expected<Service, Failure>> Service::create(const args::Args& args,
                                                                 asio::any_io_executor loop,
                                                                 asio::any_io_executor pool,
                                                                 kelvarin_api::channels::ShutdownFlag shutdown) {
  Service s(std::move(shutdown));
  // Between the steps: a stop request ends the start here, with what is
  // built so far; run records the stop.
  auto stop_requested = [&s] { return s.shutdown_.get(); };
  s.loop_ = loop;
  s.pool_ = pool;
  s.config_path_ = args.config;

  auto policy = kelvarin_config::load_config(args.config);
  if (!policy) {
    co_return std::unexpected(
        from_config_error(policy.error())
            .context("Failed to load config from " + failure::quoted(args.config)));
  }
  logging::daemon_log().info("Configuration loaded config_path={} entry_count={}",
                             args.config.string(), policy->entries.size());
  if (stop_requested()) co_return s;

  const auto socket_path = args.socket ? *args.socket : policy->service.socket_path;
  const auto data_dir = args.data_dir ? *args.data_dir : policy->service.data_dir;

  if (auto made = state_dir::ensure_private_dir(data_dir, ::geteuid()); !made) {
    co_return std::unexpected(
        made.error().context("Failed to create data directory " + failure::quoted(data_dir)));
  }
  // Nothing else is written to the data directory (nor the log directories)
  // before this daemon holds it alone.
  auto lock = data_lock::DataDirLock::acquire(data_dir);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  s.data_lock_ = std::move(*lock);

  // Session output logs are the daemon's own state too: their directories
  // are made private before the first session writes there. Not fatal: the
  // sessions then run without their logs.
  if (policy->service.capture_child_output) {
    for (const auto& dir : {policy->service.log_dir, policy->service.child_log_dir}) {
      if (auto made = state_dir::ensure_private_dir(dir, ::geteuid()); !made) {
        logging::daemon_log().warn("Failed to prepare log directory path={} error={}", dir.string(),
                                   made.error().message);
      }
    }
  }

  const auto db_path = data_dir / kDatabaseFile;
  auto store = kelvarin_store::sqlite::SqliteStore::open(db_path);
  if (!store) {
    co_return std::unexpected(from_store_error(store.error())
                               .context("Failed to open database " + failure::quoted(db_path)));
  }
  logging::daemon_log().info("Store initialized db_path={}", db_path.string());
  // Everyone gets the database through the store that keeps the writes it
  // refuses (a full disk, say) and writes them later, so no usage is lost.
  // In front of it, the count of writes that tells the management API's
  // response cache when a kept answer may have changed.
  s.store_ = std::make_shared<kelvarin_store::write_count::WriteCountingStore>(
      std::make_shared<kelvarin_store::pending::PendingWritesStore>(std::move(*store)));

  if (auto started = s.store_->append_audit(audit::AuditEvent::make(audit::ServiceStarted{}));
      !started) {
    co_return std::unexpected(from_store_error(started.error()));
  }
  if (stop_requested()) co_return s;

  s.host_ = kelvarin_host_linux::adapter::LinuxHost::create(loop, pool);

  // The device controllers probe their tools and scan sysfs, so they are
  // built on the pool. They are built whatever they find; each one's own log
  // line says what that is.
  auto make_devices = [loop, pool] {
    return kelvarin_host_linux::device_controls::create_controllers(loop, pool);
  };
  auto devices = co_await kelvarin_util::runtime::run_blocking(pool, std::move(make_devices));
  s.volume_ = std::move(devices.volume);
  if (s.volume_->capabilities().available) {
    const auto& backend = s.volume_->capabilities().backend;
    logging::daemon_log().info(
        "Volume controller initialized backend={}",
        backend ? "Some(" + kelvarin_util::text::debug_quote(*backend) + ")" : "None");
  } else {
    logging::daemon_log().warn("No sound backend detected, volume control unavailable");
  }
  s.brightness_ = std::move(devices.brightness);
  if (!s.brightness_->capabilities().available) {
    logging::daemon_log().debug("No backlight detected, brightness control unavailable");
  }
  s.light_sensor_ = std::move(devices.light_sensor);
  if (stop_requested()) co_return s;

  s.engine_ = std::make_shared<kelvarin_core::engine::CoreEngine>(std::move(*policy), s.store_,
                                                                  s.host_->capabilities());
  const auto& steam = s.engine_->policy().service.steam;
  s.host_->configure_steam(steam.auto_dismiss_interstitials, steam.launch_timeout);
  s.internet_monitor_ = internet::InternetMonitor::from_policy(s.engine_->policy());
  s.input_monitor_ = input_devices::InputMonitor::from_policy(s.engine_->policy());

  // A session the previous run never settled (it crashed or was killed) is
  // stopped and recorded before any client can start another.
  co_await recovery::settle_leftover_session(*s.store_, *s.engine_, *s.host_);
  // From here on the loop never waits for the disk: the daemon's own records
  // are written behind it, in order, by the store's writer thread.
  if (auto pending = pending_writes_store(s.store_)) pending->start_writer();
  if (stop_requested()) co_return s;

  s.ipc_ = std::make_shared<kelvarin_ipc::server::IpcServer>(loop, socket_path);
  if (auto listening = s.ipc_->start(); !listening) {
    co_return std::unexpected(from_ipc_error(listening.error()));
  }
  logging::daemon_log().info("IPC server started socket_path={}", socket_path.string());

  s.rate_limiter_ = std::make_shared<kelvarin_util::rate_limit::RateLimiter>(
      kRateLimitRequests, kelvarin_util::time::Duration::from_secs(1));
  s.started_ = true;
  co_return s;
}

asio::awaitable<void> Service::stop_unstarted(Service s) {
  logging::daemon_log().info("Start-up interrupted by a stop request");
  if (s.store_) {
    // The writer (when it runs) has every earlier record written before the
    // stop is recorded behind it.
    if (auto pending = pending_writes_store(s.store_)) pending->stop_writer();
    if (auto stored = s.store_->append_audit(audit::AuditEvent::make(audit::ServiceStopped{}));
        !stored) {
      logging::daemon_log().warn("Failed to log service shutdown error={}",
                                 stored.error().message());
    }
  }
  logging::daemon_log().info("Shutdown complete");
  co_return;
}

asio::awaitable<std::expected<void, Failure>> Service::run(Service s) {
  auto loop = s.loop_;
  const auto config_path = s.config_path_;

  // A stop asked for during start-up: nothing more is started.
  if (!s.started_ || s.shutdown_.get()) {
    co_await stop_unstarted(std::move(s));
    co_return std::expected<void, Failure>{};
  }
  auto bus = kelvarin_api::channels::make_event_bus(loop);
  auto shutdown = s.shutdown_;

  s.host_->start_monitor();
  if (has_steam_entry(s.engine_->policy())) {
    logging::daemon_log().info("Steam entries detected, preloading Steam in background");
    s.engine_->set_kind_readiness(kelvarin_api::types::EntryKindTag::Steam, false);
    s.host_->preload_steam();
  }
  auto host_events = s.host_->subscribe();
  auto ipc_messages = s.ipc_->take_message_receiver();

  auto engine_lock = std::make_shared<rt::AsyncMutex>(loop);
  // Reloads from the file watch and from the management API take turns.
  auto reload_lock = std::make_shared<rt::AsyncMutex>(loop);

  // Without docking: the internal display alone.
  std::shared_ptr<kelvarin_host_api::traits::DisplayController> display =
      std::make_shared<kelvarin_host_api::traits::NoOpDisplayController>();

  // Automatic brightness needs an available light sensor; without one it is
  // off whatever the store holds.
  const auto auto_config = s.engine_->policy().service.auto_brightness;
  std::shared_ptr<kelvarin_host_api::light::LightSensor> light_sensor;
  bool auto_enabled = false;
  if (s.light_sensor_->capabilities().available) {
    light_sensor = s.light_sensor_;
    auto_enabled = auto_brightness_start_value(*s.store_, auto_config.enabled);
    logging::daemon_log().info("Automatic brightness available enabled={} poll_secs={}",
                               auto_enabled, auto_config.poll_interval.secs);
  }
  auto auto_brightness =
      std::make_shared<kelvarin_management::auto_brightness::SharedAutoBrightness>(
          loop,
          kelvarin_management::auto_brightness::AutoBrightnessState{std::nullopt, auto_enabled});

  auto ipc = s.ipc_;
  kelvarin_api::channels::EventSink sink(
      [ipc](const kelvarin_api::channels::PublishedEvent& event) { ipc->broadcast_event(event); },
      bus);

  // Docking, when enabled: the compositor's outputs, the mirroring client and
  // the default audio output follow the docking manager.
  const auto display_config = s.engine_->policy().service.display;
  const auto daemon_env = kelvarin_host_linux::process::current_environment();
  const kelvarin_host_linux::sway::Client sway_client{daemon_env,
                                                      kelvarin_host_linux::sway::kOutputTimeout};
  std::shared_ptr<display::DisplayManager> display_manager;
  if (display_config.docking_enabled) {
    display::DisplayOptions options;
    options.mirror_audio = display_config.mirror_audio;
    display_manager = std::make_shared<display::DisplayManager>(
        loop, std::make_shared<kelvarin_host_linux::sway::SwaymsgBackend>(s.pool_, sway_client),
        std::make_shared<display::WlMirrorLauncher>(loop, s.pool_, daemon_env),
        std::make_shared<kelvarin_host_linux::audio_route::PipeWireAudioRouter>(
            loop, s.pool_, daemon_env, saved_sink_memory(s.store_)),
        sink, options);
    display = display_manager;
  }

  // The HiDPI workaround, always, with or without docking; scales an earlier
  // run left lowered are put back in the background.
  auto xwayland_hidpi = std::make_shared<hidpi::XwaylandHidpi>(
      loop, std::make_shared<hidpi::SwayScaleBackend>(s.pool_, sway_client), sink, s.store_,
      display_manager);
  std::shared_ptr<kelvarin_host_api::traits::HidpiController> hidpi = xwayland_hidpi;
  rt::spawn(loop, "hidpi restore",
            [](std::shared_ptr<hidpi::XwaylandHidpi> h) -> asio::awaitable<void> {
              co_await h->restore_saved();
            }(xwayland_hidpi));

  auto management = std::make_shared<kelvarin_management::service::DefaultManagementService>(
      kelvarin_management::service::ServiceParts{
          .engine_lock = engine_lock,
          .engine = s.engine_,
          .store = s.store_,
          .host = s.host_,
          .volume = s.volume_,
          .brightness = s.brightness_,
          .light_sensor = light_sensor,
          .auto_brightness = auto_brightness,
          .event_bus = bus,
          .event_sink = sink,
          .config_path = config_path,
          .shutdown = shutdown,
          .hidpi = hidpi,
          .display = display,
          .pool = s.pool_,
          .reload_lock = reload_lock,
          .response_cache = make_response_cache(s.engine_, s.store_),
          .sync_store = sync_store_writes(pending_writes_store(s.store_))});

  // Background tasks, in start order:
  // 1. automatic brightness, with an available light sensor:
  if (light_sensor) {
    rt::spawn(loop, "auto brightness",
              kelvarin_management::auto_brightness::run_auto_brightness(
                  management, auto_config.poll_interval, shutdown.subscribe()));
  }
  // 2. the BLE server, when the configuration enables it: its claim machine
  //    is the HTTP server's administrator authority (also when the server
  //    later fails to reach the Bluetooth daemon), its task goes to the
  //    shutdown drain;
  std::shared_ptr<kelvarin_ble::claim::ClaimMachine> claim_machine;
  std::shared_ptr<kelvarin_http::auth::AuthorityChanges> authority_changes;
  std::optional<rt::TaskHandle<void>> ble;
  if (const auto& ble_config = s.engine_->policy().service.ble_management) {
    kelvarin_ble::server::BleServerConfig config{ble_config->device_name, KELVARIND_VERSION,
                                                 ble_config->admin_record_path,
                                                 ble_config->reset_sentinel_path,
                                                 ble_config->adapter};
    auto display = std::make_shared<pairing_display::SwayPairingDisplay>();
    // Files only (a pending reset, the record), so on the pool.
    auto make = [config, management, display, loop, pool = s.pool_]() -> BleCreated {
      auto made = kelvarin_ble::server::BleServer::create(config, management, display, loop, pool);
      if (!made) return {std::nullopt, made.error()};
      return {std::move(*made), {}};
    };
    auto created = co_await rt::run_blocking(s.pool_, std::move(make));
    if (!created.server) {
      logging::daemon_log().error("BLE management server failed to initialize error={}",
                                  created.error);
    } else {
      claim_machine = created.server->claim_machine();
      authority_changes = std::make_shared<kelvarin_http::auth::AuthorityChanges>(loop);
      claim_machine->on_change([authority_changes] { authority_changes->notify(); });
      ble = rt::spawn(loop, "ble", ble_task(std::move(*created.server), shutdown.subscribe()));
    }
  }
  // 3. the HTTP server, when the configuration enables it:
  std::optional<rt::TaskHandle<void>> http;
  if (const auto& api = s.engine_->policy().service.management_api) {
    auto server = kelvarin_http::HttpServer::from_config(*api, management)
                      .with_admin_authority(claim_machine)
                      .with_authority_changes(authority_changes);
    http = rt::spawn(loop, "http", http_task(std::move(server), shutdown.subscribe()));
  }
  auto [refresh_sender, refresh_rx] = rt::make_queue<config_watch::ReloadSignal>(loop);
  // 4. the internet monitor, when the policy has a target to probe:
  std::optional<internet::RecheckSender> recheck_sender;
  if (s.internet_monitor_) {
    auto [recheck_tx, recheck_rx] = rt::make_queue<internet::RecheckTrigger>(loop);
    recheck_sender = std::move(recheck_tx);
    rt::spawn(loop, "internet monitor",
              internet::InternetMonitor::run(
                  std::move(*s.internet_monitor_),
                  internet::MonitorContext{engine_lock, s.engine_, sink, s.pool_},
                  std::move(recheck_rx)));
  }
  // 5. the input monitor, when an entry requires input devices:
  if (s.input_monitor_) {
    rt::spawn(loop, "input monitor",
              input_devices::InputMonitor::run(
                  std::move(*s.input_monitor_),
                  input_devices::MonitorContext{engine_lock, s.engine_, sink, s.pool_}));
  }
  // 6. the system-event watcher, always:
  rt::spawn(loop, "system events",
            system_events::run_system_event_watcher(
                system_events::WatcherParts{sink, std::move(recheck_sender), refresh_sender}));
  // 7. the IPC accept loop:
  rt::spawn(loop, "ipc accept", ipc_accept_task(ipc));
  // 8. display start-up and 9. the hot-plug watch, with docking:
  if (display_manager) {
    rt::spawn(loop, "display start-up",
              [](std::shared_ptr<display::DisplayManager> manager) -> asio::awaitable<void> {
                co_await manager->initialize();
              }(display_manager));
    display_watch::spawn(loop, shutdown.subscribe(), display_manager,
                         display_watch::WatchOptions{.env = daemon_env});
  }

  auto [reload_tx, reload_rx] = rt::make_queue<config_watch::ReloadSignal>(loop);
  auto watcher = watch_config(loop, config_path, std::move(reload_tx));

  loop_handlers::LoopContext ctx{engine_lock, s.engine_,   s.host_, hidpi,
                                 sink,        config_path, s.pool_, reload_lock};
  loop_handlers::IpcContext ipc_ctx{ipc, s.rate_limiter_, s.store_, management};

  using HostSource = main_loop::ChannelSource<kelvarin_host_api::traits::HostEventReceiver,
                                              loop_handlers::HostEvent>;
  using SignalSource =
      main_loop::ChannelSource<config_watch::ReloadReceiver, config_watch::ReloadSignal>;
  using IpcSource = main_loop::ChannelSource<kelvarin_ipc::server::MessageReceiver,
                                             kelvarin_ipc::server::ServerMessage>;

  main_loop::FlagSource flag_source(shutdown.subscribe());
  // Kept store writes are retried from the tick (at most every 2 s).
  auto pending_writes = pending_writes_store(s.store_);
  main_loop::TickSource tick_source(loop, std::chrono::milliseconds(100), [&ctx, pending_writes]() {
    if (pending_writes) pending_writes->retry_pending(kelvarin_util::time::MonotonicInstant::now());
    return loop_handlers::handle_tick(ctx);
  });
  HostSource host_source("host events", host_events, [&ctx](loop_handlers::HostEvent event) {
    return loop_handlers::handle_host_event(ctx, std::move(event));
  });
  SignalSource refresh_source("state refresh", refresh_rx, [&ctx](config_watch::ReloadSignal) {
    return loop_handlers::handle_state_refresh(ctx);
  });
  IpcSource ipc_source("ipc", *ipc_messages,
                       [&ipc_ctx](kelvarin_ipc::server::ServerMessage message) {
                         return loop_handlers::handle_ipc_message(ipc_ctx, std::move(message));
                       });

  // Reloads run beside the main loop, one at a time: the file is parsed on
  // the pool while the loop goes on serving, and the new policy is swapped
  // in on the loop.
  auto reloads =
      rt::spawn(loop, "config reload", loop_handlers::run_config_reloads(ctx, reload_rx));

  logging::daemon_log().info("Service running");
  std::vector<main_loop::Source*> sources{&flag_source, &tick_source, &host_source, &refresh_source,
                                          &ipc_source};
  co_await main_loop::run(sources, main_loop::random_seed());
  // A reload still being parsed is not installed any more.
  reloads.cancel();

  loop_handlers::ShutdownParts shutdown_parts;
  shutdown_parts.store = s.store_;
  shutdown_parts.http_task = std::move(http);
  shutdown_parts.ble_task = std::move(ble);
  auto host = s.host_;
  shutdown_parts.stop_steam_preload = [host] { return host->stop_steam_preload(); };
  shutdown_parts.finish_store_writes = [pending_writes] {
    if (pending_writes) pending_writes->stop_writer();
  };
  co_await loop_handlers::shutdown_sequence(ctx, std::move(shutdown_parts));
  co_return std::expected<void, Failure>{};
}

}  // namespace kelvarind::service
