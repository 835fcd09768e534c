#include "kelvarind/service.h"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "kelvarin_util/runtime/loop_thread_check.h"
#include "kelvarin_util/runtime/task.h"
#include "kelvarin_util/text.h"
#include "kelvarind/config_watch.h"
#include "kelvarind/data_lock.h"
#include "kelvarin_devices/display.h"
#include "kelvarin_devices/display_watch.h"
#include "kelvarin_devices/hidpi.h"
#include "kelvarind/logging.h"
#include "kelvarind/loop_handlers.h"
#include "kelvarin_devices/pairing_display.h"
#include "kelvarind/main_loop.h"
#include "kelvarind/state_dir.h"
#include "kelvarin_devices/system_bus.h"
#include "kelvarin_devices/system_events.h"

namespace kelvarind::service {

namespace asio = boost::asio;
namespace rt = kelvarin_util::runtime;
namespace display = kelvarin_devices::display;
namespace display_watch = kelvarin_devices::display_watch;
namespace hidpi = kelvarin_devices::hidpi;
namespace input_devices = kelvarin_devices::input_devices;
namespace internet = kelvarin_devices::internet;
namespace pairing_display = kelvarin_devices::pairing_display;
namespace system_events = kelvarin_devices::system_events;
namespace audit = kelvarin_store::audit;
using failure::Failure;

namespace {


// The read answers are kept until the engine's state or the store's content
// changes (or the clock's second turns, see response_cache.h).
std::shared_ptr<kelvarin_management::response_cache::ResponseCache> make_response_cache(
    std::shared_ptr<kelvarin_core::engine::CoreEngine> engine,
    std::shared_ptr<const kelvarin_store::write_count::WriteCount> writes) {
  if (!writes) return nullptr;  // writes that cannot be seen: nothing is kept
  return std::make_shared<kelvarin_management::response_cache::ResponseCache>(
      [engine = std::move(engine), writes = std::move(writes)] {
        return engine->state_generation() + writes->generation();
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

// ---- Service::run, step by step ----

// What the running daemon is made of: what start-up built, then what each step of
// Service::run adds, in the order the steps build it.
struct Running {
  asio::any_io_executor loop;
  asio::any_io_executor pool;
  std::filesystem::path config_path;
  kelvarin_api::channels::ShutdownFlag shutdown;
  std::shared_ptr<kelvarin_core::engine::CoreEngine> engine;
  std::shared_ptr<kelvarin_host_linux::adapter::LinuxHost> host;
  std::shared_ptr<kelvarin_host_api::volume::VolumeController> volume;
  std::shared_ptr<kelvarin_host_api::brightness::BrightnessController> brightness;
  std::shared_ptr<kelvarin_host_api::light::LightSensor> light_sensor;
  std::shared_ptr<kelvarin_ipc::server::IpcServer> ipc;
  std::shared_ptr<kelvarin_store::traits::Store> store;
  // The store's pending writes (their writer) and the count of its writes.
  std::shared_ptr<kelvarin_store::pending::PendingWritesStore> pending;
  std::shared_ptr<const kelvarin_store::write_count::WriteCount> store_writes;
  std::shared_ptr<kelvarin_util::rate_limit::RateLimiter> rate_limiter;
  std::optional<internet::InternetMonitor> internet_monitor;
  std::optional<input_devices::InputMonitor> input_monitor;
  kelvarin_api::channels::EventBus bus;
  std::shared_ptr<rt::AsyncMutex> engine_lock;
  std::shared_ptr<rt::AsyncMutex> reload_lock;

  // start_host
  std::optional<kelvarin_host_api::traits::HostEventReceiver> host_events{};
  std::optional<kelvarin_ipc::server::MessageReceiver> ipc_messages{};
  // prepare_auto_brightness: the sensor in use (none without an available one)
  kelvarin_config::policy::AutoBrightnessConfig auto_config{};
  std::shared_ptr<kelvarin_host_api::light::LightSensor> auto_light_sensor{};
  std::shared_ptr<kelvarin_management::auto_brightness::SharedAutoBrightness> auto_brightness{};
  // make_event_sink
  std::optional<kelvarin_api::channels::EventSink> sink{};
  // build_display
  std::shared_ptr<kelvarin_host_api::traits::DisplayController> display{};
  std::shared_ptr<display::DisplayManager> display_manager{};
  std::shared_ptr<kelvarin_host_api::traits::HidpiController> hidpi{};
  kelvarin_host_linux::process::Environment daemon_env{};
  // build_management
  std::shared_ptr<kelvarin_management::service::DefaultManagementService> management{};
  // start_background_tasks
  std::optional<rt::TaskHandle<void>> ble{};
  std::optional<rt::TaskHandle<void>> http{};
  std::optional<system_events::StateRefreshReceiver> refresh_rx{};
};

// The host's monitor, and the Steam preload when an entry needs Steam; the host's events and
// the IPC server's messages are taken for the main loop.
void start_host(Running& r) {
  r.host->start_monitor();
  if (has_steam_entry(r.engine->policy())) {
    logging::daemon_log().info("Steam entries detected, preloading Steam in background");
    r.engine->set_kind_readiness(kelvarin_api::types::EntryKindTag::Steam, false);
    r.host->preload_steam();
  }
  r.host_events = r.host->subscribe();
  r.ipc_messages = r.ipc->take_message_receiver();
}

// Automatic brightness needs an available light sensor; without one it is off whatever the
// store holds.
void prepare_auto_brightness(Running& r) {
  r.auto_config = r.engine->policy().service.auto_brightness;
  bool auto_enabled = false;
  if (r.light_sensor->capabilities().available) {
    r.auto_light_sensor = r.light_sensor;
    auto_enabled = auto_brightness_start_value(*r.store, r.auto_config.enabled);
    logging::daemon_log().info("Automatic brightness available enabled={} poll_secs={}",
                               auto_enabled, r.auto_config.poll_interval.secs);
  }
  r.auto_brightness = std::make_shared<kelvarin_management::auto_brightness::SharedAutoBrightness>(
      r.loop,
      kelvarin_management::auto_brightness::AutoBrightnessState{std::nullopt, auto_enabled});
}

// Every event goes to the socket's subscribers and to the event bus.
void make_event_sink(Running& r) {
  r.sink.emplace(
      [ipc = r.ipc](const kelvarin_api::channels::PublishedEvent& event) {
        ipc->broadcast_event(event);
      },
      r.bus);
}

// Docking, when enabled: the compositor's outputs, the mirroring client and the default audio
// output follow the docking manager; without it, the internal display alone. The HiDPI
// workaround always, with or without docking; scales an earlier run left lowered are put back
// in the background.
void build_display(Running& r) {
  r.display = std::make_shared<kelvarin_host_api::traits::NoOpDisplayController>();
  const auto display_config = r.engine->policy().service.display;
  r.daemon_env = kelvarin_host_linux::process::current_environment();
  const kelvarin_host_linux::sway::Client sway_client{r.daemon_env,
                                                      kelvarin_host_linux::sway::kOutputTimeout};
  if (display_config.docking_enabled) {
    display::DisplayOptions options;
    options.mirror_audio = display_config.mirror_audio;
    r.display_manager = std::make_shared<display::DisplayManager>(
        r.loop, std::make_shared<kelvarin_host_linux::sway::SwaymsgBackend>(r.pool, sway_client),
        std::make_shared<display::WlMirrorLauncher>(r.loop, r.pool, r.daemon_env),
        std::make_shared<kelvarin_host_linux::audio_route::PipeWireAudioRouter>(
            r.loop, r.pool, r.daemon_env, saved_sink_memory(r.store)),
        *r.sink, options);
    r.display = r.display_manager;
  }

  auto xwayland_hidpi = std::make_shared<hidpi::XwaylandHidpi>(
      r.loop, std::make_shared<hidpi::SwayScaleBackend>(r.pool, sway_client), *r.sink, r.store,
      r.display_manager, r.pool);
  r.hidpi = xwayland_hidpi;
  rt::spawn(r.loop, "hidpi restore",
            [](std::shared_ptr<hidpi::XwaylandHidpi> h) -> asio::awaitable<void> {
              co_await h->restore_saved();
            }(xwayland_hidpi));
}

void build_management(Running& r) {
  r.management = std::make_shared<kelvarin_management::service::DefaultManagementService>(
      kelvarin_management::service::ServiceParts{
          .engine_lock = r.engine_lock,
          .engine = r.engine,
          .store = r.store,
          .host = r.host,
          .volume = r.volume,
          .brightness = r.brightness,
          .light_sensor = r.auto_light_sensor,
          .auto_brightness = r.auto_brightness,
          .event_bus = r.bus,
          .event_sink = *r.sink,
          .config_path = r.config_path,
          .shutdown = r.shutdown,
          .hidpi = r.hidpi,
          .display = r.display,
          .pool = r.pool,
          .reload_lock = r.reload_lock,
          .response_cache = make_response_cache(r.engine, r.store_writes),
          .sync_store = sync_store_writes(r.pending)});
}

// The BLE server, when the configuration enables it: its claim machine is the HTTP server's
// administrator authority (also when the server later fails to reach the Bluetooth daemon),
// its task goes to the shutdown drain. Built on the pool (files only: a pending reset, the
// record).
struct BleStarted {
  std::shared_ptr<kelvarin_ble::claim::ClaimMachine> claim_machine;
  std::shared_ptr<kelvarin_http::auth::AuthorityChanges> authority_changes;
};

asio::awaitable<BleStarted> start_ble(
    Running& r, std::shared_ptr<kelvarin_devices::system_bus::SystemBus> system_bus) {
  BleStarted started;
  const auto& ble_config = r.engine->policy().service.ble_management;
  if (!ble_config) co_return started;
  kelvarin_ble::server::BleServerConfig config{ble_config->device_name, KELVARIND_VERSION,
                                               ble_config->admin_record_path,
                                               ble_config->reset_sentinel_path,
                                               ble_config->adapter};
  auto display = std::make_shared<pairing_display::SwayPairingDisplay>();
  auto make = [config, management = r.management, display, loop = r.loop,
               pool = r.pool]() -> BleCreated {
    auto made = kelvarin_ble::server::BleServer::create(config, management, display, loop, pool);
    if (!made) return {std::nullopt, made.error()};
    return {std::move(*made), {}};
  };
  auto created = co_await rt::run_blocking(r.pool, std::move(make));
  if (!created.server) {
    logging::daemon_log().error("BLE management server failed to initialize error={}",
                                created.error);
    co_return started;
  }
  created.server->set_system_bus(std::move(system_bus));
  started.claim_machine = created.server->claim_machine();
  started.authority_changes = std::make_shared<kelvarin_http::auth::AuthorityChanges>(r.loop);
  started.claim_machine->on_change([changes = started.authority_changes] { changes->notify(); });
  r.ble = rt::spawn(r.loop, "ble", ble_task(std::move(*created.server), r.shutdown.subscribe()));
  co_return started;
}

// Background tasks, in start order.
asio::awaitable<void> start_background_tasks(Running& r) {
  // The one system-bus connection, shared by the BLE server and the
  // system-event watcher (connected on the pool when first asked for).
  auto system_bus = std::make_shared<kelvarin_devices::system_bus::SystemBus>(r.loop, r.pool);

  // 1. automatic brightness, with an available light sensor:
  if (r.auto_light_sensor) {
    rt::spawn(r.loop, "auto brightness",
              kelvarin_management::auto_brightness::run_auto_brightness(
                  r.management, r.auto_config.poll_interval, r.shutdown.subscribe()));
  }
  // 2. the BLE server, when the configuration enables it;
  const auto ble = co_await start_ble(r, system_bus);
  // 3. the HTTP server, when the configuration enables it:
  if (const auto& api = r.engine->policy().service.management_api) {
    auto server = kelvarin_http::HttpServer::from_config(*api, r.management)
                      .with_admin_authority(ble.claim_machine)
                      .with_authority_changes(ble.authority_changes);
    r.http = rt::spawn(r.loop, "http", http_task(std::move(server), r.shutdown.subscribe()));
  }
  auto [refresh_sender, refresh_rx] = rt::make_queue<system_events::StateRefresh>(r.loop);
  r.refresh_rx.emplace(std::move(refresh_rx));
  // 4. the internet monitor, when the policy has a target to probe:
  std::optional<internet::RecheckSender> recheck_sender;
  if (r.internet_monitor) {
    auto [recheck_tx, recheck_rx] = rt::make_queue<internet::RecheckTrigger>(r.loop);
    recheck_sender = std::move(recheck_tx);
    rt::spawn(r.loop, "internet monitor",
              internet::InternetMonitor::run(
                  std::move(*r.internet_monitor),
                  internet::MonitorContext{r.engine_lock, r.engine, *r.sink, r.pool},
                  std::move(recheck_rx)));
  }
  // 5. the input monitor, when an entry requires input devices:
  if (r.input_monitor) {
    rt::spawn(r.loop, "input monitor",
              input_devices::InputMonitor::run(
                  std::move(*r.input_monitor),
                  input_devices::MonitorContext{r.engine_lock, r.engine, *r.sink, r.pool}));
  }
  // 6. the system-event watcher, always:
  rt::spawn(r.loop, "system events",
            system_events::run_system_event_watcher(system_events::WatcherParts{
                *r.sink, std::move(recheck_sender), refresh_sender, system_bus}));
  // 7. the IPC accept loop:
  rt::spawn(r.loop, "ipc accept", ipc_accept_task(r.ipc));
  // 8. display start-up and 9. the hot-plug watch, with docking:
  if (r.display_manager) {
    rt::spawn(r.loop, "display start-up",
              [](std::shared_ptr<display::DisplayManager> manager) -> asio::awaitable<void> {
                co_await manager->initialize();
              }(r.display_manager));
    display_watch::spawn(r.loop, r.shutdown.subscribe(), r.display_manager,
                         display_watch::WatchOptions{.env = r.daemon_env});
  }
}

// What the loop's handlers and the shutdown work with.
loop_handlers::LoopContext loop_context(Running& r) {
  return {r.engine_lock, r.engine, r.host, r.hidpi, *r.sink, r.config_path, r.pool, r.reload_lock};
}

// The configuration watch, reloads beside the loop, and the main loop until the shutdown flag
// is set.
asio::awaitable<void> run_main_loop(Running& r) {
  auto [reload_tx, reload_rx] = rt::make_queue<config_watch::ReloadSignal>(r.loop);
  auto watcher = watch_config(r.loop, r.config_path, std::move(reload_tx));

  loop_handlers::LoopContext ctx = loop_context(r);
  loop_handlers::IpcContext ipc_ctx{r.ipc, r.rate_limiter, r.store, r.management};

  using HostSource = main_loop::ChannelSource<kelvarin_host_api::traits::HostEventReceiver,
                                              loop_handlers::HostEvent>;
  using RefreshSource = main_loop::ChannelSource<system_events::StateRefreshReceiver,
                                                 system_events::StateRefresh>;
  using IpcSource = main_loop::ChannelSource<kelvarin_ipc::server::MessageReceiver,
                                             kelvarin_ipc::server::ServerMessage>;

  main_loop::FlagSource flag_source(r.shutdown.subscribe());
  // Kept store writes are retried from the tick (at most every 2 s).
  auto pending_writes = r.pending;
  main_loop::TickSource tick_source(r.loop, std::chrono::milliseconds(100),
                                    [&ctx, pending_writes]() {
                                      if (pending_writes) {
                                        pending_writes->retry_pending(
                                            kelvarin_util::time::MonotonicInstant::now());
                                      }
                                      return loop_handlers::handle_tick(ctx);
                                    });
  HostSource host_source("host events", *r.host_events, [&ctx](loop_handlers::HostEvent event) {
    return loop_handlers::handle_host_event(ctx, std::move(event));
  });
  RefreshSource refresh_source("state refresh", *r.refresh_rx,
                               [&ctx](system_events::StateRefresh) {
                                 return loop_handlers::handle_state_refresh(ctx);
                               });
  IpcSource ipc_source("ipc", *r.ipc_messages,
                       [&ipc_ctx](kelvarin_ipc::server::ServerMessage message) {
                         return loop_handlers::handle_ipc_message(ipc_ctx, std::move(message));
                       });

  // Reloads run beside the main loop, one at a time: the file is parsed on
  // the pool while the loop goes on serving, and the new policy is swapped
  // in on the loop.
  auto reloads =
      rt::spawn(r.loop, "config reload", loop_handlers::run_config_reloads(ctx, reload_rx));

  logging::daemon_log().info("Service running");
  std::vector<main_loop::Source*> sources{&flag_source, &tick_source, &host_source, &refresh_source,
                                          &ipc_source};
  co_await main_loop::run(sources, main_loop::random_seed());
  // A reload still being parsed is not installed any more.
  reloads.cancel();
}

// The shutdown sequence (loop_handlers.h) with the server tasks and the store's writer.
asio::awaitable<void> shut_down(Running r) {
  loop_handlers::LoopContext ctx = loop_context(r);
  auto pending_writes = r.pending;
  loop_handlers::ShutdownParts shutdown_parts;
  shutdown_parts.store = r.store;
  shutdown_parts.http_task = std::move(r.http);
  shutdown_parts.ble_task = std::move(r.ble);
  shutdown_parts.stop_steam_preload = [host = r.host] { return host->stop_steam_preload(); };
  shutdown_parts.finish_store_writes = [pending_writes] {
    if (pending_writes) pending_writes->stop_writer();
  };
  co_await loop_handlers::shutdown_sequence(ctx, std::move(shutdown_parts));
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
  auto stack = kelvarin_store::stack::daemon_store(std::move(*store));
  s.store_ = std::move(stack.store);
  s.pending_ = std::move(stack.pending);
  s.store_writes_ = std::move(stack.writes);

  if (auto started = s.store_->append_audit(audit::AuditEvent::make(audit::ServiceStarted{}));
      !started) {
    co_return std::unexpected(from_store_error(started.error()));
  }
  if (stop_requested()) co_return s;

  s.host_ = kelvarin_host_linux::adapter::LinuxHost::create(loop, pool);

  // The device controllers probe their tools and scan sysfs, so they are
  // built on the pool. They are built whatever they find; each one's own log
  // line says what that is. Beside them, on the pool too, the host's
  // firewall check (pkcheck).
  auto make_devices = [loop, pool] {
    return kelvarin_host_linux::device_controls::create_controllers(loop, pool);
  };
  auto announce_host = [host = s.host_] { host->announce_start_up(); };
  using namespace asio::experimental::awaitable_operators;
  auto devices =
      co_await (kelvarin_util::runtime::run_blocking(pool, std::move(make_devices)) &&
                kelvarin_util::runtime::run_blocking(pool, std::move(announce_host)));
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

  s.engine_ = std::make_shared<kelvarin_core::engine::CoreEngine>(
      std::move(*policy), s.store_, s.host_->capabilities(), nullptr, s.store_writes_);
  const auto& steam = s.engine_->policy().service.steam;
  s.host_->configure_steam(steam.auto_dismiss_interstitials, steam.launch_timeout);
  s.internet_monitor_ = internet::InternetMonitor::from_policy(s.engine_->policy());
  s.input_monitor_ = input_devices::InputMonitor::from_policy(s.engine_->policy());

  // A session the previous run never settled (it crashed or was killed) is
  // stopped and recorded before any client can start another.
  co_await recovery::settle_leftover_session(*s.store_, *s.engine_, *s.host_);
  // From here on the loop never waits for the disk: the daemon's own records
  // are written behind it, in order, by the store's writer thread, and what
  // must wait for the store runs on the pool (run marks the loop thread, so
  // that the store's waits check it).
  s.pending_->start_writer();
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
    // Recorded behind every earlier record; the writer (when it runs) then
    // writes them all and stops, on the pool, as it waits for the disk.
    if (auto stored = s.store_->append_audit(audit::AuditEvent::make(audit::ServiceStopped{}));
        !stored) {
      logging::daemon_log().warn("Failed to log service shutdown error={}",
                                 stored.error().message());
    }
    auto stop = [pending = s.pending_] { pending->stop_writer(); };
    co_await rt::run_blocking(s.pool_, std::move(stop));
  }
  logging::daemon_log().info("Shutdown complete");
  co_return;
}

asio::awaitable<std::expected<void, Failure>> Service::run(Service s) {
  // A stop asked for during start-up: nothing more is started.
  if (!s.started_ || s.shutdown_.get()) {
    co_await stop_unstarted(std::move(s));
    co_return std::expected<void, Failure>{};
  }
  Running r{.loop = s.loop_,
            .pool = s.pool_,
            .config_path = s.config_path_,
            .shutdown = s.shutdown_,
            .engine = s.engine_,
            .host = s.host_,
            .volume = s.volume_,
            .brightness = s.brightness_,
            .light_sensor = s.light_sensor_,
            .ipc = s.ipc_,
            .store = s.store_,
            .pending = s.pending_,
            .store_writes = s.store_writes_,
            .rate_limiter = s.rate_limiter_,
            .internet_monitor = std::move(s.internet_monitor_),
            .input_monitor = std::move(s.input_monitor_),
            .bus = kelvarin_api::channels::make_event_bus(s.loop_),
            .engine_lock = std::make_shared<rt::AsyncMutex>(s.loop_),
            // Reloads from the file watch and from the management API take turns.
            .reload_lock = std::make_shared<rt::AsyncMutex>(s.loop_)};

  // Until the shutdown stops the store's writer, nothing on this thread
  // waits for the disk: the store's waits check it. The mark goes with this
  // frame, also when a step fails.
  const rt::LoopThreadMark loop_thread;
  start_host(r);
  prepare_auto_brightness(r);
  make_event_sink(r);
  build_display(r);
  build_management(r);
  co_await start_background_tasks(r);
  co_await run_main_loop(r);
  co_await shut_down(std::move(r));
  co_return std::expected<void, Failure>{};
}

}  // namespace kelvarind::service
