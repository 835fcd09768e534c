/*
 * Turns an entry kind into a command line and runs it as a supervised session on Linux, with the
 * extras a launch may ask for: a Chrome browser policy, firewall filtering (by wrapping the
 * command in a helper or by filtering the scope a snap or flatpak makes), input sidecars and, for
 * Steam, a launch watchdog. `create` builds the host and its supervisor, whose exit callback
 * reaches `on_exit` through a weak pointer. `spawn` records per-pid state (sidecars, profiles to
 * wipe, wrapped pids) just before the supervisor tracks the program; `on_exit` and `stop` drain it
 * again. Blocking work (probes, file writes, kills, swaymsg) always goes to the pool executor,
 * while state and events stay on the loop. Steam also gets a background preload and a readiness
 * watcher that gates Steam entries until the client has loaded.
 */
#include "kelvarin_host_linux/adapter.h"

#include <pwd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "kelvarin_util/os_error.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/runtime/task.h"
#include "kelvarin_util/text.h"
#include "kelvarin_host_linux/browser.h"
#include "kelvarin_host_linux/command.h"
#include "kelvarin_host_linux/process/leftover.h"
#include "kelvarin_host_linux/steam_interstitial.h"
#include "kelvarin_host_linux/sway.h"
#include "log.h"

namespace kelvarin_host_linux::adapter {
namespace {

namespace asio = boost::asio;
namespace types = kelvarin_api::types;
using detail::adapter_log;
using detail::process_log;
using kelvarin_util::runtime::run_blocking;

// The end of a Steam launch whose game never started: exit code 75.
constexpr int kSteamLaunchTimedOutCode = 75;

// The wait goes through `as_tuple`, so a cancelled timer hands back its error as a value instead
// of throwing, and the coroutine simply carries on.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The variables keep the map's key order, which is ascending by name.
process::Environment to_environment(const std::map<std::string, std::string>& env) {
  return process::Environment(env.begin(), env.end());
}

// A JSON string is passed bare, without its quotes; any other value is written in compact form,
// with invalid UTF-8 replaced rather than thrown on. For example "fast" gives fast, 4 gives 4,
// true gives true and {"a":1} gives {"a":1}.
std::string json_argument(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A job for the pool that ends each sidecar in order (about half a second for one that ignores
// SIGTERM). The list is shared so that the job stays copyable.
auto end_sidecars_job(std::vector<sidecar::Sidecar> sidecars) {
  auto list = std::make_shared<std::vector<sidecar::Sidecar>>(std::move(sidecars));
  return [list] {
    // The sidecars are ended one after another on the calling thread, each moved out of the shared
    // list.
    for (auto& child : *list) sidecar::terminate_sidecar(std::move(child), sidecar::kLabel);
    // Drops the moved-from entries, so the shared list is empty once the job has run.
    list->clear();
  };
}

// Both gamepad modes, and any value that no case matches, fall through to the gamepad text after
// the switch.
std::string_view sidecar_failure_message(types::InputCompatMode mode) {
  switch (mode) {
    case types::InputCompatMode::TouchToMouse:
      return "Failed to spawn touch-to-mouse bridge; continuing without it";
    case types::InputCompatMode::TabletToTouch:
      return "Failed to spawn tablet-to-touch bridge; continuing without it";
    case types::InputCompatMode::DisableTouch:
      return "Failed to spawn touchscreen-disable grab; continuing without it";
    case types::InputCompatMode::GamepadProductivity:
    case types::InputCompatMode::GamepadGpd:
      break;
  }
  return "Failed to spawn gamepad bridge; continuing without it";
}

// One sidecar per input mode, in order; a failed start is logged and skipped. Blocking.
std::vector<sidecar::Sidecar> start_sidecars(const std::vector<types::InputCompatMode>& modes,
                                             const types::InputCompatOptions& tuning,
                                             const sidecar::Context& context) {
  std::vector<sidecar::Sidecar> started;
  for (auto mode : modes) {
    // Set only for the gamepad modes, so that their failure line can also name the preset.
    std::optional<sidecar::GamepadPreset> preset;
    // Starts as a failure, so a mode that no case handles is logged and skipped rather than
    // counted as started.
    sidecar::StartResult result = std::unexpected(std::error_code());
    switch (mode) {
      case types::InputCompatMode::TouchToMouse:
        result = sidecar::spawn_touch_bridge(context);
        break;
      case types::InputCompatMode::TabletToTouch:
        result = sidecar::spawn_tablet_bridge(context);
        break;
      case types::InputCompatMode::DisableTouch:
        result = sidecar::spawn_disable_touch(context);
        break;
      case types::InputCompatMode::GamepadProductivity:
        preset = sidecar::GamepadPreset::Productivity;
        result = sidecar::spawn_gamepad_bridge(*preset, tuning, context);
        break;
      case types::InputCompatMode::GamepadGpd:
        preset = sidecar::GamepadPreset::Gpd;
        result = sidecar::spawn_gamepad_bridge(*preset, tuning, context);
        break;
    }
    if (result) {
      started.push_back(std::move(*result));
    } else if (preset) {
      adapter_log().warn("{} error={} preset={}", sidecar_failure_message(mode),
                         kelvarin_util::os_error::text(result.error()),
                         sidecar::preset_name(*preset));
    } else {
      adapter_log().warn("{} error={}", sidecar_failure_message(mode),
                         kelvarin_util::os_error::text(result.error()));
    }
  }
  return started;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command lines

std::optional<std::string> home_dir() {
  // HOME wins when it is set and non-empty; otherwise the password entry of the real user id is
  // used; when neither gives a directory the result is none.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return std::string(entry->pw_dir);
  return std::nullopt;
}

// Only "~" on its own and a leading "~/" are expanded; "~user/x" or "a/~/b" stay as they are, as
// does everything when no home is known. With home "/home/a", "~/games" becomes "/home/a" +
// "/games" because substr(1) keeps the slash.
std::string expand_tilde(std::string_view text, const std::optional<std::string>& home) {
  if (!home) return std::string(text);
  if (text == "~") return *home;
  if (text.starts_with("~/")) return *home + std::string(text.substr(1));
  return std::string(text);
}

std::vector<std::string> expand_args(const std::vector<std::string>& args,
                                     const std::optional<std::string>& home) {
  std::vector<std::string> expanded;
  expanded.reserve(args.size());
  for (const auto& arg : args) expanded.push_back(expand_tilde(arg, home));
  return expanded;
}

// Each kind gives an argv whose element 0 is the program, plus environment, working directory and
// the ids used later to find and kill its processes. Every branch puts at least one element into
// `args`, which the kill key at the end relies on.
std::expected<supervisor::LaunchPlan, host::HostError> build_launch_plan(
    const EntryKind& kind, const std::optional<std::string>& home) {
  supervisor::LaunchPlan plan;
  auto append = [&plan](const std::vector<std::string>& more) {
    plan.args.insert(plan.args.end(), more.begin(), more.end());
  };
  // A plain process: the command, its arguments and its working directory are tilde-expanded; the
  // environment is copied unchanged.
  if (const auto* entry = std::get_if<types::ProcessKind>(&kind.value)) {
    plan.args = {expand_tilde(entry->command, home)};
    append(expand_args(entry->args, home));
    plan.env = to_environment(entry->env);
    if (entry->cwd) plan.cwd = expand_tilde(entry->cwd->string(), home);
  } else if (const auto* snap = std::get_if<types::SnapKind>(&kind.value)) {
    plan.args = {"snap", "run", snap->snap_name};
    // The command is added only when it names something other than the snap itself: snap "foo"
    // with command "foo" runs as "snap run foo", with command "bar" as "snap run foo bar".
    if (snap->command && *snap->command != snap->snap_name) plan.args.push_back(*snap->command);
    append(expand_args(snap->args, home));
    plan.env = to_environment(snap->env);
    plan.snap_name = snap->snap_name;
  } else if (const auto* steam = std::get_if<types::SteamKind>(&kind.value)) {
    plan.args = {"snap", "run", "steam", "steam://rungameid/" + std::to_string(steam->app_id)};
    append(expand_args(steam->args, home));
    plan.env = to_environment(steam->env);
    plan.steam_app_id = steam->app_id;
  } else if (const auto* flatpak = std::get_if<types::FlatpakKind>(&kind.value)) {
    // The flatpak argv is "flatpak run", the --env pairs, the app id, then the entry's arguments.
    plan.args = {"flatpak", "run"};
    // The variables go into the sandbox as --env arguments (names in ascending byte order)
    // and into flatpak's own environment as well.
    for (const auto& [name, value] : flatpak->env)
      plan.args.push_back("--env=" + name + "=" + value);
    plan.args.push_back(flatpak->app_id);
    append(expand_args(flatpak->args, home));
    plan.env = to_environment(flatpak->env);
    plan.flatpak_app_id = flatpak->app_id;
  } else if (const auto* vm = std::get_if<types::VmKind>(&kind.value)) {
    // A VM entry is the driver followed by one "--key value" pair per argument, in the order the
    // container iterates; values go through `json_argument`, with no tilde expansion and no
    // environment.
    plan.args = {vm->driver};
    for (const auto& [key, value] : vm->args) {
      plan.args.push_back("--" + key);
      plan.args.push_back(json_argument(value));
    }
  } else if (const auto* media = std::get_if<types::MediaKind>(&kind.value)) {
    // A media entry is handed to xdg-open with its tilde-expanded library id.
    plan.args = {"xdg-open", expand_tilde(media->library_id, home)};
  } else {
    // Any other alternative of the kind is refused before anything is started.
    return std::unexpected(host::HostError::unsupported_kind());
  }

  // The kill key names what a later kill looks for: the snap name, "steam" for every Steam game,
  // the flatpak app id, or else the program as written in argv (the VM driver, xdg-open or the
  // expanded command).
  if (plan.snap_name)
    plan.kill_key = *plan.snap_name;
  else if (plan.steam_app_id)
    plan.kill_key = "steam";
  else if (plan.flatpak_app_id)
    plan.kill_key = *plan.flatpak_app_id;
  else
    plan.kill_key = plan.args.front();
  return plan;
}

// ---------------------------------------------------------------------------------------------
// Construction and small operations

std::shared_ptr<LinuxHost> LinuxHost::create(asio::any_io_executor loop, asio::any_io_executor pool,
                                             LinuxHostOptions options) {
  // The constructor is private, so the object is made with new. The supervisor's settings are read
  // from the finished host, whose constructor has already resolved the slice directory and home.
  std::shared_ptr<LinuxHost> host(new LinuxHost(loop, pool, std::move(options)));
  supervisor::Settings settings;
  settings.daemon_env = host->options_.daemon_env;
  settings.scopes.app_slice_dir = host->app_slice_dir_;
  settings.scopes.command_env = host->daemon_env();
  settings.scopes.command_timeout = host->options_.command_timeout;
  // The exit callback holds only a weak pointer, so the supervisor never keeps the host alive; an
  // exit that arrives after the host is gone is dropped.
  std::weak_ptr<LinuxHost> weak = host;
  host->supervisor_ = supervisor::Supervisor::create(loop, pool, std::move(settings),
                                                     [weak](const supervisor::Exit& exit) {
                                                       if (auto alive = weak.lock())
                                                         alive->on_exit(exit);
                                                     });
  return host;
}

LinuxHost::LinuxHost(asio::any_io_executor loop, asio::any_io_executor pool,
                     LinuxHostOptions options)
    : loop_(loop),
      pool_(std::move(pool)),
      options_(std::move(options)),
      capabilities_(host::HostCapabilities::linux_full()),
      home_(options_.home ? options_.home : home_dir()) {
  // Both halves of the event queue are stored; the receiving half is handed out once by
  // `subscribe`.
  auto [tx, rx] = kelvarin_util::runtime::make_queue<host::HostEvent>(loop);
  event_tx_.emplace(std::move(tx));
  event_rx_.emplace(std::move(rx));

  const auto env = daemon_env();
  // Slice directory precedence: the option, then the test variable in the daemon's environment,
  // then the default.
  if (options_.app_slice_dir)
    app_slice_dir_ = *options_.app_slice_dir;
  else if (auto dir = env.find("KELVARIN_TEST_APP_SLICE_DIR"); dir != env.end())
    app_slice_dir_ = dir->second;
  else
    app_slice_dir_ = process::default_app_slice_dir();

  // The test limit replaces the configured readiness limit only when the whole value parses as an
  // unsigned number: "1500" gives 1.5 s, while "", "15x" or "-1" leave the configured limit in
  // place.
  if (auto limit = env.find("KELVARIN_TEST_STEAM_READINESS_LIMIT_MS"); limit != env.end()) {
    std::uint64_t ms = 0;
    const std::string& text = limit->second;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (error == std::errc() && end == text.data() + text.size())
      options_.steam.readiness_limit = std::chrono::milliseconds(ms);
  }

  // An explicit browser root wins over home; with neither, the root stays empty, which turns off
  // browser policies and profile wipes further on.
  if (auto root = env.find("KELVARIN_BROWSER_ROOT"); root != env.end())
    browser_root_ = root->second;
  else if (home_)
    browser_root_ = *home_;
}

void LinuxHost::announce_start_up() const {
  // The first use of the firewall status in this process runs its probe (at most the command
  // time limit).
  process_log().info("Process management initialized");
  if (const auto& status = firewall_status(); status.available())
    process_log().info("Per-entry firewall enforcement is available");
  else
    process_log().warn(
        "Per-entry firewall enforcement is NOT available; entries with [entries.firewall] "
        "configured will not be launched reason={}",
        *status.unavailable_reason);
}

// Without an override the process's environment is read afresh at each call.
process::Environment LinuxHost::daemon_env() const {
  return options_.daemon_env ? *options_.daemon_env : process::current_environment();
}

const host::HostCapabilities& LinuxHost::capabilities() const {
  return capabilities_;
}

// The status is computed once per cell, either the one given in the options or the process-wide
// one; later calls return the stored result without probing again.
const firewall::EnforcementStatus& LinuxHost::firewall_status() const {
  firewall::StatusCell& cell =
      options_.firewall_status ? *options_.firewall_status : firewall::process_cell();
  return cell.get([this] {
    return firewall::probe(daemon_env(), firewall::runner_with_limit(options_.command_timeout),
                           ::getpid(), firewall::read_cgroup2_mounts());
  });
}

// Gives a profile only for the Chrome flatpak with a browser policy that asks for a wipe on exit
// and a known browser root, the same conditions under which `spawn` records one.
std::optional<std::string> LinuxHost::profile_to_wipe(const EntryKind& kind,
                                                      const host::SpawnOptions& options) const {
  const auto* flatpak = std::get_if<types::FlatpakKind>(&kind.value);
  if (!options.browser || !options.browser->wipe_on_exit || flatpak == nullptr ||
      flatpak->app_id != browser::kChromeFlatpakId || browser_root_.empty())
    return std::nullopt;
  return browser::user_data_dir(browser_root_, *options.browser).string();
}

// Entries without firewall settings are never refused. With firewall settings, a Steam entry is
// always refused; any other entry is refused only when enforcement is unavailable, and the reason
// is passed on.
std::optional<host::HostError> LinuxHost::launch_refusal(const EntryKind& kind,
                                                         const host::SpawnOptions& options) const {
  if (!options.firewall) return std::nullopt;
  auto& log = process_log();
  // A parent who filters an entry expects it never to run unfiltered.
  if (std::holds_alternative<types::SteamKind>(kind.value)) {
    log.warn("Firewall is not supported for Steam entries; refusing the launch");
    return host::HostError::internal("Firewall is not supported for Steam entries");
  }
  const auto& status = firewall_status();
  if (status.available()) return std::nullopt;
  // The plan is built here only so the log line can name the command.
  auto plan = build_launch_plan(kind, home_);
  if (!plan) return std::nullopt;  // spawn refuses the kind itself
  log.warn("Firewall configured but cannot be enforced; refusing the launch command={} reason={}",
           plan->args.front(), *status.unavailable_reason);
  return host::HostError::internal("Firewall configured but cannot be enforced: " +
                                   *status.unavailable_reason);
}

// Only one receiver may exist; a second call aborts the process.
host::HostEventReceiver LinuxHost::subscribe() {
  if (!event_rx_) {
    // A programming error: say so where a crash report is read, then stop.
    adapter_log().error("subscribe() can only be called once");
    std::fputs("subscribe() can only be called once\n", stderr);
    std::abort();
  }
  host::HostEventReceiver receiver = std::move(*event_rx_);
  event_rx_.reset();
  return receiver;
}

// These settings are copied by each `spawn`, so they affect only launches that start afterwards.
void LinuxHost::configure_steam(std::set<InterstitialKind> interstitials,
                                kelvarin_util::time::Duration launch_timeout) {
  steam_interstitials_ = std::move(interstitials);
  steam_launch_timeout_ms_ = launch_timeout.as_millis();
}

void LinuxHost::start_monitor() {
  supervisor_->start_monitor();
}

// Steam entries are marked not ready first; the watcher marks them ready again later. The preload
// creates the CEF flag file only when interstitial kinds are configured, because only the watchdog
// uses that endpoint.
void LinuxHost::preload_steam() {
  // A failed send (no receiver) changes nothing here.
  event_tx_->send(host::host_event::KindReadinessChanged{types::EntryKindTag::Steam, false});
  kelvarin_util::runtime::spawn(loop_, "steam readiness watcher",
                                steam_readiness_watcher(*event_tx_, pool_, options_.steam));
  kelvarin_util::runtime::spawn(
      loop_, "steam preload", start_steam_preload(weak_from_this(), !steam_interstitials_.empty()));
}

// Each round sleeps first and then checks the pool for steamwebhelper, so the first check comes
// one period after the start. Past the deadline, after a failed check, the loop gives up. Both
// ways out send ready=true, so Steam entries are never gated for good. With a 1 s period and a 60
// s limit, Steam is let through about 61 s after the start at the latest, give or take the time
// the checks take.
asio::awaitable<void> LinuxHost::steam_readiness_watcher(
    kelvarin_util::runtime::QueueSender<host::HostEvent> events, asio::any_io_executor pool,
    SteamTimings timings) {
  auto& log = adapter_log();
  const auto deadline = std::chrono::steady_clock::now() + timings.readiness_limit;
  for (;;) {
    co_await sleep_for(timings.readiness_period);
    auto look = [] { return process::steam_webhelper_running(); };
    if (co_await run_blocking(pool, std::move(look))) {
      log.info("Steam finished initial load (steamwebhelper detected)");
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log.warn("Steam readiness not detected within {}s; un-gating Steam anyway",
               std::chrono::duration_cast<std::chrono::seconds>(timings.readiness_limit).count());
      break;
    }
  }
  events.send(host::host_event::KindReadinessChanged{types::EntryKindTag::Steam, true});
}

// Only the supervisor, the pool and home are copied out while the host is locked. The coroutine
// then holds no strong reference to the host, which may be destroyed while it waits; if it is
// already gone, nothing starts.
asio::awaitable<void> LinuxHost::start_steam_preload(std::weak_ptr<LinuxHost> weak,
                                                     bool flag_file) {
  std::shared_ptr<supervisor::Supervisor> sessions;
  asio::any_io_executor pool;
  std::optional<std::filesystem::path> home;
  {
    auto self = weak.lock();
    if (!self) co_return;
    sessions = self->supervisor_;
    pool = self->pool_;
    if (self->home_) home = *self->home_;
  }
  // The flag file has to be there before the Steam client starts, or it opens no endpoint.
  if (flag_file) {
    auto job = [home] { steam_interstitial::ensure_cef_debug_enabled(home); };
    co_await run_blocking(pool, std::move(job));
  }
  // "-silent" starts the client in the background with no game.
  std::vector<std::string> argv = {"snap", "run", "steam", "-silent"};
  auto started = co_await sessions->start_steam_preload(std::move(argv));
  if (!started) {
    adapter_log().warn("Failed to preload Steam error={}", started.error().message);
    co_return;
  }
  adapter_log().info("Steam preloaded in background pid={}", started->pid);
}

// Does nothing unless the supervisor still had preload pids to hand over;
// `take_steam_preload_pids` also clears them, so a second call does nothing.
asio::awaitable<void> LinuxHost::stop_steam_preload() {
  if (supervisor_->take_steam_preload_pids().empty()) co_return;
  adapter_log().info("Stopping preloaded Steam");
  process::ScopeKillSettings scopes;
  scopes.app_slice_dir = app_slice_dir_;
  scopes.command_env = daemon_env();
  scopes.command_timeout = options_.command_timeout;
  // Every scope of the Steam snap, the client and whatever it started.
  auto kill = [scopes = std::move(scopes)] {
    // The whole Steam snap's cgroup gets SIGKILL, which covers the client and whatever it started.
    process::kill_snap_cgroup("steam", process::kSigkill, scopes);
  };
  co_await run_blocking(pool_, std::move(kill));
}

// Polls until the game's processes appear or the launch ends. Each round also tries to dismiss a
// known interstitial dialog, and at the deadline kills the game and ends the launch with exit code
// 75. Since the deadline is tested only after the dismissal attempt, the last round still gets
// one.
asio::awaitable<void> LinuxHost::steam_launch_watchdog(
    std::shared_ptr<supervisor::Supervisor> sessions, asio::any_io_executor pool,
    host::HostSessionHandle handle, std::uint32_t app_id, std::set<InterstitialKind> interstitials,
    std::chrono::milliseconds launch_timeout, SteamTimings timings) {
  auto& log = adapter_log();
  const auto deadline = std::chrono::steady_clock::now() + launch_timeout;
  const uint32_t launcher = handle.pid;
  log.debug("Steam launch watchdog started app_id={} pid={} timeout_ms={}", app_id, launcher,
            launch_timeout.count());
  for (;;) {
    co_await sleep_for(timings.watchdog_period);
    auto look = [app_id] { return !process::find_steam_game_pids(app_id).empty(); };
    // A running game, found on the pool by app id, ends the watchdog.
    if (co_await run_blocking(pool, std::move(look))) {
      // The exit monitor follows the game from here.
      log.debug("Steam launch watchdog ended: the game runs app_id={} pid={}", app_id, launcher);
      co_return;
    }
    if (!sessions->steam_session(launcher)) {
      log.debug("Steam launch watchdog ended: the launch has ended app_id={} pid={}", app_id,
                launcher);
      co_return;
    }

    // The result has three layers: none means the attempt ran out of time, an error means the
    // check failed, and a value holds the dismissed kind, or none when there was nothing to
    // dismiss.
    auto attempt = co_await steam_interstitial::try_dismiss_within(
        interstitials, timings.debug_port, timings.dismissal_limit);
    if (!attempt) {
      log.debug("Steam CEF interstitial check timed out");
    } else if (!*attempt) {
      log.debug("Steam CEF interstitial check failed error={}", attempt->error().display());
    } else if (const auto& kind = **attempt) {
      log.info("Dismissed Steam launch interstitial app_id={} kind={}", app_id, types::name(*kind));
    }
    if (std::chrono::steady_clock::now() < deadline) continue;

    log.warn("Steam game did not launch within timeout; ending session with error app_id={} pid={}",
             app_id, launcher);
    auto kill = [app_id] { return process::kill_steam_game_processes(app_id, process::kSigkill); };
    co_await run_blocking(pool, std::move(kill));
    // Only when this task removed the launch is its end reported here: a launch that the
    // monitor (or a stop) ended meanwhile has had its one end already.
    process::WaitStatus timed_out{kSteamLaunchTimedOutCode << 8};
    sessions->end_steam_launch(launcher, timed_out);
    co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// Spawn

host::Awaitable<host::HostResult<host::HostSessionHandle>> LinuxHost::spawn(
    host::SessionId session_id, const EntryKind& kind, host::SpawnOptions options) {
  auto& log = adapter_log();
  // Unsupported kinds fail here, before the firewall check and before any side effect.
  auto built = build_launch_plan(kind, home_);
  if (!built) co_return std::unexpected(built.error());
  // The daemon asks before it begins a session; a caller that did not is refused here, before
  // anything starts.
  if (auto refusal = launch_refusal(kind, options)) co_return std::unexpected(*refusal);
  supervisor::LaunchPlan plan = std::move(*built);
  // Born with its session's marker, so a later run finds the program (and what it starts) even
  // if this run dies before it has recorded the pid. Not for Steam: its launch may start the
  // Steam client itself, which must never be stopped with the game.
  if (!plan.steam_app_id)
    plan.env.insert_or_assign(std::string(process::kSessionMarkerVariable),
                              session_id.to_string());
  // Snap and flatpak make their own scope for the program. A Steam plan has no snap name, so it is
  // not counted here even though it runs through snap.
  const bool scope_owner = plan.snap_name.has_value() || plan.flatpak_app_id.has_value();

  // Browser policy: only the Chrome flatpak takes one. The browser never starts without the
  // policy it was given: a policy that cannot be written refuses the launch.
  std::optional<std::filesystem::path> profile_to_wipe;
  if (options.browser) {
    const auto* flatpak = std::get_if<types::FlatpakKind>(&kind.value);
    if (flatpak == nullptr || flatpak->app_id != browser::kChromeFlatpakId) {
      log.warn("Browser policy is only supported for the {} flatpak; ignoring",
               browser::kChromeFlatpakId);
    } else if (browser_root_.empty()) {
      log.warn("Browser policy set but no home directory resolved; ignoring");
    } else {
      // Root and spec are copied into the job, which runs on the pool.
      auto write = [root = browser_root_, spec = *options.browser] {
        return browser::write_policy_file(root, spec);
      };
      auto written = co_await run_blocking(pool_, std::move(write));
      if (!written) {
        log.warn("Failed to write browser policy; refusing the launch error={}",
                 kelvarin_util::os_error::text(written.error()));
        co_return std::unexpected(host::HostError::io(written.error()));
      }
      const auto profile = browser::user_data_dir(browser_root_, *options.browser);
      auto browser_args = browser::chrome_flags(*options.browser, profile);
      const auto entry_args = expand_args(flatpak->args, home_);
      browser_args.insert(browser_args.end(), entry_args.begin(), entry_args.end());
      // Replaces the whole argv that `build_launch_plan` made; the entry's arguments come after
      // the browser flags.
      plan.args = browser::chrome_flatpak_argv(flatpak->app_id, *written, plan.env, browser_args);
      log.info("Materialized Chrome browser policy policy={}", written->string());
      if (options.browser->wipe_on_exit) profile_to_wipe = profile;
    }
  }

  // Firewall for an ordinary entry: the helper starts it inside a filtered scope. The pkexec
  // process stands for the entry (pid, group, exit, output log); the kill key stays the wrapped
  // program. The argv carries the environment, so it is never logged.
  const process::Environment env = daemon_env();
  // Wrapping applies only to entries that make no scope of their own; a Steam entry with firewall
  // settings was already refused by `launch_refusal`.
  if (options.firewall && !plan.steam_app_id && !scope_owner) {
    const std::string scope = firewall::scope_name(session_id.to_string());
    std::optional<std::string> cwd;
    if (plan.cwd) cwd = plan.cwd->string();
    auto prefix = firewall::apply_process_prefix(firewall::helper_path(env), *options.firewall,
                                                 scope, ::getuid(), ::getgid(),
                                                 process::build_inherited_env(plan.env, env), cwd);
    plan.args.insert(plan.args.begin(), prefix.begin(), prefix.end());
    process_log().info("Starting the entry inside a filtered scope scope={} command={}", scope,
                       plan.kill_key);
  }

  // Input sidecars start before the entry's own process; one that fails is skipped.
  std::vector<sidecar::Sidecar> sidecars;
  if (!options.input_compat.empty()) {
    // Started on the pool with the daemon's environment; failures are logged and skipped inside
    // `start_sidecars`.
    auto start = [modes = options.input_compat, tuning = options.input_compat_options,
                  context = sidecar::Context{env, std::nullopt}] {
      return start_sidecars(modes, tuning, context);
    };
    sidecars = co_await run_blocking(pool_, std::move(start));
  }

  const bool steam = plan.steam_app_id.has_value();
  const std::uint32_t steam_app_id = plan.steam_app_id.value_or(0);
  // Firewall for a runtime's own scope (snap, flatpak): once the program runs, before it is
  // tracked, a task waits for the scope the runtime makes and filters it. (A filtered Steam game
  // was refused above.)
  std::optional<firewall::ScopeTask> scope_task;
  if (options.firewall && scope_owner && !steam)
    scope_task =
        firewall::ScopeTask{app_slice_dir_,
                            plan.snap_name ? process::snap_scope_prefix(*plan.snap_name)
                                           : process::flatpak_scope_prefix(*plan.flatpak_app_id),
                            *options.firewall,
                            firewall::helper_path(env),
                            {}};
  // The same condition as for the helper prefix above: these are the pids whose exit status comes
  // from the helper.
  const bool wrapped = options.firewall && !steam && !scope_owner;
  // Runs with the new pid before the supervisor tracks it. It captures locals of this coroutine
  // frame by reference, which stay alive while `start` is awaited.
  auto before_tracking = [this, session_id, wrapped, &scope_task, &sidecars,
                          &profile_to_wipe](const supervisor::Started& started) {
    // Recorded before the program is tracked, so its exit always finds them.
    if (!sidecars.empty()) sidecars_[started.pid] = std::move(sidecars);
    if (profile_to_wipe) browser_profiles_[started.pid] = *profile_to_wipe;
    if (wrapped) wrapped_pids_.insert(started.pid);
    if (!scope_task) return;
    // The scope of this launch: the one the launched program (or a descendant) runs in, never
    // an older instance's scope of the same app.
    scope_task->look = [pid = started.pid, slice = scope_task->slice_dir,
                        prefix = scope_task->prefix]() -> std::optional<std::string> {
      return firewall::launched_scope(pid, firewall::read_cgroup2_mounts(), slice, prefix);
    };
    // The filtering task holds only a weak pointer to the host and stops the session if filtering
    // fails.
    kelvarin_util::runtime::spawn(
        loop_, "firewall scope",
        filter_runtime_scope(weak_from_this(), session_id, started.pid, std::move(*scope_task)));
  };
  auto started = co_await supervisor_->start(session_id, std::move(plan), options.log_path,
                                             std::move(before_tracking));
  if (!started) {
    // The sidecars started for a launch that failed are ended on the pool before the error is
    // returned.
    if (!sidecars.empty()) {
      auto end = end_sidecars_job(std::move(sidecars));
      co_await run_blocking(pool_, std::move(end));
    }
    co_return std::unexpected(host::HostError::spawn_failed(started.error().message));
  }

  // The Steam launch watchdog (dialog dismissal and launch timeout), with the dialog kinds and
  // the timeout as they are now: a later configuration applies to later launches.
  if (steam && !steam_interstitials_.empty())
    kelvarin_util::runtime::spawn(
        loop_, "steam launch watchdog",
        steam_launch_watchdog(supervisor_, pool_,
                              host::HostSessionHandle{started->pid, started->pgid, session_id},
                              steam_app_id, steam_interstitials_,
                              std::chrono::milliseconds(steam_launch_timeout_ms_), options_.steam));

  log.info("Spawned process pid={} pgid={}", started->pid, started->pgid);
  co_return host::HostSessionHandle{started->pid, started->pgid, session_id};
}

// ---------------------------------------------------------------------------------------------
// Stop and exits

host::Awaitable<host::HostResult<void>> LinuxHost::stop(const host::HostSessionHandle& handle,
                                                        host::HostStopMode mode) {
  // A forced stop unless the mode is graceful.
  supervisor::StopMode how = supervisor::StopMode::forced();
  if (const auto* graceful = std::get_if<host::HostStopMode::Graceful>(&mode.value)) {
    // Saturates far beyond any real timeout.
    const uint64_t ms = std::min<uint64_t>(graceful->timeout.as_millis(), (1ull << 40) * 1000);
    how = supervisor::StopMode::graceful(std::chrono::milliseconds(ms));
  }
  // Copied before the first suspension, so the caller's handle need not outlive the call.
  const host::HostSessionHandle copy = handle;
  const bool found = co_await supervisor_->stop(copy.session_id, copy.pid, how);
  // An unknown session leaves its sidecars alone.
  if (!found) co_return std::unexpected(host::HostError::session_not_found());
  // The session's input sidecars (unless its exit has ended them already), one after the other.
  if (auto it = sidecars_.find(copy.pid); it != sidecars_.end()) {
    auto end = end_sidecars_job(std::move(it->second));
    sidecars_.erase(it);
    co_await run_blocking(pool_, std::move(end));
  }
  co_return host::HostResult<void>();
}

std::optional<host::LeftoverSession> LinuxHost::leftover_identity(
    const host::HostSessionHandle& handle) const {
  return supervisor_->leftover_identity(handle.session_id, handle.pid);
}

host::Awaitable<host::HostResult<host::LeftoverStop>> LinuxHost::stop_leftover(
    const host::LeftoverSession& leftover, kelvarin_util::time::Duration graceful_timeout) {
  // Saturates far beyond any real timeout.
  const uint64_t ms = std::min<uint64_t>(graceful_timeout.as_millis(), (1ull << 40) * 1000);
  // Copied for the same reason as in `stop`: the caller's object may be gone after the suspension.
  const host::LeftoverSession copy = leftover;
  const bool was_running =
      co_await supervisor_->stop_leftover(copy, std::chrono::milliseconds(ms));
  // The wipe itself refuses a directory that is not below the browser root.
  if (copy.profile_to_wipe && !browser_root_.empty()) {
    auto wipe = [root = browser_root_, profile = std::filesystem::path(*copy.profile_to_wipe)] {
      browser::wipe_profile_dir(root, profile);
    };
    co_await run_blocking(pool_, std::move(wipe));
  }
  co_return host::LeftoverStop{was_running};
}

// Waits on the pool for the runtime's scope and filters it. On failure it turns the failure into a
// reason text and force-stops the session, unless the host or the session has already ended.
asio::awaitable<void> LinuxHost::filter_runtime_scope(std::weak_ptr<LinuxHost> weak,
                                                      host::SessionId session_id, uint32_t pid,
                                                      firewall::ScopeTask task) {
  auto& log = process_log();
  asio::any_io_executor pool;
  firewall::CommandRunner run;
  process::Environment env;
  {
    auto self = weak.lock();
    // Only the pool, a command runner and the environment are copied out, so the host is not kept
    // alive across the wait.
    if (!self) co_return;
    pool = self->pool_;
    run = firewall::runner_with_limit(self->options_.command_timeout);
    env = self->daemon_env();
  }
  // Taken before `task` is moved away, for the reason texts below.
  const std::string prefix = task.prefix;
  const auto allowed = task.allowed;
  auto applied =
      co_await firewall::apply_to_existing_scope(std::move(task), pool, std::move(run), env);
  if (applied) co_return;

  std::string reason;
  switch (applied.error().kind) {
    case firewall::ScopeFailure::Kind::not_found:
      reason = "the launched program did not enter a scope " + prefix + "*.scope within " +
               std::to_string(allowed.count()) + " ms";
      break;
    case firewall::ScopeFailure::Kind::not_started:
      reason = "could not run pkexec: " + applied.error().detail;
      break;
    case firewall::ScopeFailure::Kind::helper_failed:
      // Helper output is cut to 1024 characters before it goes into the log.
      reason = "helper apply-cgroup failed: " +
               kelvarin_util::text::cut_for_log(applied.error().detail, 1024);
      break;
  }
  auto self = weak.lock();
  // A session that ended on its own meanwhile gets only an info line: there is nothing left to
  // stop.
  if (!self || !self->supervisor_->is_tracking(pid)) {
    log.info("Entry ended before its runtime scope was filtered session_id={} pid={} reason={}",
             session_id.to_string(), pid, reason);
    co_return;
  }
  // Fail closed: the entry must not go on unfiltered.
  log.warn(
      "Firewall could not be applied to runtime scope; stopping the session session_id={} "
      "pid={} reason={}",
      session_id.to_string(), pid, reason);
  co_await self->supervisor_->stop(session_id, pid, supervisor::StopMode::forced());
}

// Reports one exit as an Exited event, after ending the session's sidecars and translating a
// wrapped status into its command's.
void LinuxHost::on_exit(const supervisor::Exit& exit) {
  reap_sidecars(exit.pid);
  // A wrapped entry's process is the helper, whose status stands for its command's.
  const bool wrapped = wrapped_pids_.erase(exit.pid) > 0;
  host::HostEvent exited = host::host_event::Exited{
      host::HostSessionHandle{exit.pid, exit.pgid, exit.session_id},
      wrapped ? firewall::wrapped_exit_status(exit.status) : process::to_exit_status(exit.status)};
  auto profile = browser_profiles_.extract(exit.pid);
  // Without a profile to wipe the event goes out at once; otherwise it is sent only after the
  // wipe.
  if (profile.empty()) {
    event_tx_->send(std::move(exited));
    return;
  }
  // The wipe may take a while (a profile holds thousands of files); the event waits for it.
  kelvarin_util::runtime::spawn(loop_, "browser profile wipe",
                                wipe_then_report(pool_, *event_tx_, browser_root_,
                                                 std::move(profile.mapped()), std::move(exited)));
}

// `on_exit` is not a coroutine, so the job is posted to the pool and never awaited; a pid with no
// sidecars does nothing.
void LinuxHost::reap_sidecars(uint32_t pid) {
  auto node = sidecars_.extract(pid);
  if (node.empty()) return;
  asio::post(pool_, end_sidecars_job(std::move(node.mapped())));
}

// Sends the exit event only once the wipe on the pool has returned.
asio::awaitable<void> LinuxHost::wipe_then_report(
    asio::any_io_executor pool, kelvarin_util::runtime::QueueSender<host::HostEvent> events,
    std::filesystem::path root, std::filesystem::path profile, host::HostEvent exited) {
  auto wipe = [root, profile] { browser::wipe_profile_dir(root, profile); };
  co_await run_blocking(pool, std::move(wipe));
  events.send(std::move(exited));
}

// ---------------------------------------------------------------------------------------------
// Desktop session and windows

host::Awaitable<host::HostResult<void>> LinuxHost::logout() {
  auto env = daemon_env();
  const auto limit = options_.command_timeout;
  // Runs "swaymsg exit" on the pool with the daemon's environment and the command time limit.
  auto job = [env = std::move(env), limit] {
    return command::run({"swaymsg", "exit"}, env, limit);
  };
  auto result = co_await run_blocking(pool_, std::move(job));
  // Only a swaymsg that could not start is an error; a timeout or non-zero exit still counts as
  // success.
  if (!result && result.error().kind == command::CommandError::Kind::start_failed)
    co_return std::unexpected(
        host::HostError::internal("swaymsg exit failed: " + result.error().message));
  // The session is ending; how swaymsg itself ended does not matter.
  co_return host::HostResult<void>();
}

host::Awaitable<host::HostResult<std::vector<host::WindowInfo>>> LinuxHost::list_windows() {
  // The client carries the daemon's environment and the general command timeout;
  // `sway::list_windows` blocks, so it runs on the pool.
  auto job = [client = sway::Client{daemon_env(), options_.command_timeout}] {
    return sway::list_windows(client);
  };
  co_return co_await run_blocking(pool_, std::move(job));
}

host::Awaitable<host::HostResult<void>> LinuxHost::act_on_window(std::uint64_t window_id,
                                                                 host::WindowAction action) {
  // Id and action are captured by value; `sway::act_on_window` blocks, so it runs on the pool.
  auto job = [client = sway::Client{daemon_env(), options_.command_timeout}, window_id, action] {
    return sway::act_on_window(client, window_id, action);
  };
  co_return co_await run_blocking(pool_, std::move(job));
}

}  // namespace kelvarin_host_linux::adapter
