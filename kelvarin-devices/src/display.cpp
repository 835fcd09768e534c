/*
 * Decides how the built-in panel and one external output are arranged (panel only, mirrored, or
 * external only) and applies that through sway. DisplayManager records the primary output (the
 * first eDP, LVDS or DSI output, else the first output) and its mode in initialize(). After that,
 * reconcile(), set_mode() and reassert() each take apply_lock_, read a snapshot of inner_, and
 * drive the OutputBackend, the MirrorLauncher and the audio router; apply() ends in commit(),
 * which updates inner_ and publishes DisplayModeChanged. WlMirrorLauncher runs at most one
 * wl-mirror child, spawned on the blocking pool under its own lock. Until a primary is recorded,
 * every arrangement call returns without acting.
 */
#include "kelvarin_devices/display.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelvarin_api/events.h"
#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/blocking.h"

namespace kelvarin_devices::display {
namespace {

const kelvarin_util::log::Target& display_log() {
  static const kelvarin_util::log::Target target("kelvarind::display");
  return target;
}

// Renders an optional name the way log lines show it: "HDMI-A-1" becomes Some("HDMI-A-1"), and an
// empty optional becomes None.
std::string debug_text(const std::optional<std::string>& text) {
  return text ? "Some(\"" + *text + "\")" : "None";
}

// Returns a copy of the first output with exactly this name, or nothing when that name is not in
// this query's list.
std::optional<DisplayInfo> find(const std::vector<DisplayInfo>& outputs, std::string_view name) {
  for (const auto& output : outputs)
    if (output.name == name) return output;
  return std::nullopt;
}

}  // namespace

// Sway criteria matching every window with this app_id, whoever owns it; initialize() uses it to
// sweep leftover windows. App id abc gives app_id="abc".
std::string mirror_criteria(std::string_view app_id) {
  return "app_id=\"" + std::string(app_id) + "\"";
}

// Narrows the criteria to one process, so the pin moves only the window of the client just
// started. App id abc with pid 42 gives app_id="abc" pid=42.
std::string mirror_window_criteria(std::string_view app_id, std::uint32_t pid) {
  return mirror_criteria(app_id) + " pid=" + std::to_string(pid);
}

// Returns the index of the first output whose name has a built-in panel prefix; with none, output
// 0 is used, and an empty list gives nothing. ["HDMI-A-1", "eDP-1"] gives 1, and ["DP-1",
// "HDMI-A-1"] gives 0.
std::optional<std::size_t> primary_index(const std::vector<DisplayInfo>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string_view name = outputs[i].name;
    if (name.starts_with("eDP") || name.starts_with("LVDS") || name.starts_with("DSI")) return i;
  }
  if (outputs.empty()) return std::nullopt;
  return 0;
}

// No external output means panel only; an external output other than the recorded one starts in
// mirror; the same one keeps the previous mode, so a mode chosen through set_mode survives
// rescans. With HDMI-A-1 recorded in ExternalOnly, a rescan finding HDMI-A-1 gives ExternalOnly,
// and one finding DP-2 gives Mirror.
DisplayMode next_arrangement(const std::optional<std::string>& external,
                             const std::optional<std::string>& previous_secondary,
                             DisplayMode previous_mode) {
  if (!external) return DisplayMode::SingleInternal;
  if (previous_secondary != external) return DisplayMode::Mirror;
  return previous_mode;
}

// lock_ runs on the loop executor and serialises start, stop and child_pid, so two overlapping
// starts cannot each leave a child running.
WlMirrorLauncher::WlMirrorLauncher(boost::asio::any_io_executor loop,
                                   boost::asio::any_io_executor pool,
                                   kelvarin_host_linux::process::Environment env)
    : pool_(std::move(pool)), env_(std::move(env)), lock_(std::move(loop)) {}

WlMirrorLauncher::~WlMirrorLauncher() {
  // The record reaps the child once it is gone.
  if (child_) child_->kill();
}

// The caller must hold lock_. child_ is emptied before the kill and the wait, so it is empty
// afterwards whatever the wait does.
Awaitable<void> WlMirrorLauncher::stop_locked() {
  auto child = std::exchange(child_, std::nullopt);
  if (!child) co_return;
  child->kill();
  co_await child->async_wait();
}

// Replaces any running mirror with one showing `output`. Returns the new child's pid, which is
// used to match its window, or nothing when the spawn fails.
Awaitable<std::optional<std::uint32_t>> WlMirrorLauncher::start(std::string output) {
  auto guard = co_await lock_.lock();
  co_await stop_locked();
  struct Started {
    std::optional<kelvarin_host_linux::process::ManagedProcess> child;
    std::string error;
  };
  // Spawning is blocking work, so it runs on pool_; the job captures copies of env_ and output,
  // not the launcher.
  auto job = [env = env_, output]() -> Started {
    kelvarin_host_linux::process::SpawnRequest request;
    request.args = {"wl-mirror", output};
    request.log_path = "/dev/null";
    request.daemon_env = env;
    // A mirror left behind by a dead daemon would stay fullscreen on the external output.
    request.tied = true;
    auto spawned = kelvarin_host_linux::process::ManagedProcess::spawn(std::move(request));
    if (!spawned) return {std::nullopt, spawned.error().message};
    return {std::move(*spawned), {}};
  };
  auto started = co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
  // A failed start leaves child_ empty, because stop_locked has already cleared it.
  if (!started.child) {
    display_log().warn("Failed to start wl-mirror (is it installed?) error={}", started.error);
    co_return std::nullopt;
  }
  child_ = std::move(started.child);
  display_log().info("Started wl-mirror source={}", output);
  co_return child_->pid();
}

// Logs only when a child was actually stopped, so the stops in the panel-only and external-only
// paths stay quiet when no mirror runs.
Awaitable<void> WlMirrorLauncher::stop() {
  auto guard = co_await lock_.lock();
  if (!child_) co_return;
  co_await stop_locked();
  display_log().info("Stopped wl-mirror");
}

Awaitable<std::optional<std::uint32_t>> WlMirrorLauncher::child_pid() {
  auto guard = co_await lock_.lock();
  co_return child_ ? std::optional<std::uint32_t>(child_->pid()) : std::nullopt;
}

// apply_lock_ serialises whole arrangement changes across their many awaits. inner_lock_ guards
// only short reads and writes of inner_, so state() can answer while an arrangement is in
// progress.
DisplayManager::DisplayManager(boost::asio::any_io_executor loop,
                               std::shared_ptr<OutputBackend> backend,
                               std::shared_ptr<MirrorLauncher> mirror,
                               std::shared_ptr<kelvarin_host_linux::audio_route::AudioRouter> audio,
                               kelvarin_api::channels::EventSink events, DisplayOptions options)
    : loop_(loop),
      backend_(std::move(backend)),
      mirror_(std::move(mirror)),
      audio_(std::move(audio)),
      events_(std::move(events)),
      options_(std::move(options)),
      apply_lock_(loop),
      inner_lock_(loop) {}

// Returns a copy, so callers never hold inner_lock_ across backend calls.
Awaitable<DisplayManager::Inner> DisplayManager::snapshot() {
  auto guard = co_await inner_lock_.lock();
  co_return inner_;
}

// When this query fails, no primary is recorded, and every later reconcile, set_mode and reassert
// returns at once.
Awaitable<void> DisplayManager::initialize() {
  auto outputs = co_await backend_->get_displays();
  if (!outputs) {
    display_log().warn("Failed to query displays at startup; docking disabled error={}",
                       outputs.error().message());
    co_return;
  }
  std::optional<std::string> primary;
  std::optional<VideoMode> mode;
  // The primary's mode at startup is kept as its native mode, which restore_primary_native puts
  // back after mirroring may have changed it.
  if (auto index = primary_index(*outputs)) {
    primary = (*outputs)[*index].name;
    mode = (*outputs)[*index].current_mode;
  }
  {
    auto guard = co_await inner_lock_.lock();
    inner_.primary = primary;
    inner_.primary_mode = mode;
  }
  if (primary) {
    display_log().info("Captured primary display primary={} mode={}", *primary,
                       kelvarin_api::types::debug_string(mode));
  }
  // No client of ours runs yet: a mirroring window in the tree is an orphan (of a daemon
  // that was killed), and would otherwise stay over the external output or be taken for
  // ours. None there is the usual case.
  if (auto closed = co_await backend_->close_windows(mirror_criteria(options_.mirror_app_id));
      closed) {
    display_log().info("Closed mirroring windows left by an earlier run");
  }
  // force makes the first pass apply even when the computed arrangement equals inner_'s starting
  // values, so startup always sets the outputs.
  co_await reconcile(std::move(*outputs), true);
}

// Only the first non-primary output that has modes or is active counts as external; any further
// outputs are ignored.
Awaitable<void> DisplayManager::reconcile(std::vector<DisplayInfo> outputs, bool force) {
  auto apply_guard = co_await apply_lock_.lock();
  const Inner before = co_await snapshot();
  if (!before.primary) co_return;
  std::optional<std::string> external;
  for (const auto& output : outputs) {
    if (output.name == *before.primary) continue;
    if (!output.modes.empty() || output.active) {
      external = output.name;
      break;
    }
  }
  const DisplayMode mode = next_arrangement(external, before.secondary, before.mode);
  // Without force, an unchanged mode and external output means no backend calls and no event.
  if (!force && mode == before.mode && external == before.secondary) co_return;
  // A single_internal that the administrator chose keeps its recorded external output.
  std::optional<std::string> secondary = external;
  if (mode == DisplayMode::SingleInternal && !(external && external == before.secondary))
    secondary.reset();
  co_await apply(outputs, *before.primary, mode, std::move(secondary));
}

// Hotplug entry. A failed query leaves the current arrangement untouched.
Awaitable<void> DisplayManager::on_output_changed() {
  auto outputs = co_await backend_->get_displays();
  if (!outputs) {
    display_log().warn("Failed to query displays on hotplug error={}", outputs.error().message());
    co_return;
  }
  co_await reconcile(std::move(*outputs), false);
}

// Callers hold apply_lock_. For ExternalOnly and Mirror, external must be set: reconcile yields
// those modes only with an external output, and set_mode checks the recorded one first. Either
// info may be empty if its name is no longer listed.
Awaitable<void> DisplayManager::apply(const std::vector<DisplayInfo>& outputs,
                                      std::string primary, DisplayMode mode,
                                      std::optional<std::string> external) {
  auto primary_info = find(outputs, primary);
  std::optional<DisplayInfo> external_info;
  if (external) external_info = find(outputs, *external);

  switch (mode) {
    case DisplayMode::SingleInternal: {
      co_await mirror_->stop();
      if (auto enabled = co_await backend_->enable_output(primary); !enabled)
        display_log().warn("Failed to enable primary output error={}", enabled.error().message());
      co_await restore_primary_native(primary);
      // "*" maps the pointer to all outputs again, undoing the mirror's mapping to the primary.
      co_await backend_->map_pointer_to_output("*");
      co_await audio_->restore();
      co_await commit(primary, DisplayMode::SingleInternal, std::move(external));
      co_return;
    }
    case DisplayMode::ExternalOnly: {
      co_await mirror_->stop();
      co_await backend_->map_pointer_to_output("*");
      co_await apply_external_only(primary, *external, external_info);
      co_await commit(primary, DisplayMode::ExternalOnly, std::move(external));
      co_return;
    }
    case DisplayMode::Mirror:
      break;
  }
  // Failures to enable either output are not checked here; establish_mirror's result decides the
  // outcome.
  co_await backend_->enable_output(primary);
  co_await backend_->enable_output(*external);
  if (co_await establish_mirror(primary, *external, primary_info, external_info, true)) {
    co_await route_audio_external();
    co_await commit(primary, DisplayMode::Mirror, std::move(external));
    co_return;
  }
  // The fallback is committed as ExternalOnly, so the recorded and published mode matches the
  // outputs, and a rescan finding the same output keeps it.
  display_log().warn("Mirroring unavailable; falling back to external-only");
  co_await backend_->map_pointer_to_output("*");
  co_await apply_external_only(primary, *external, external_info);
  co_await commit(primary, DisplayMode::ExternalOnly, std::move(external));
}

// When both infos are known, the primary is first switched to the mode pick_mirror_mode returns; a
// failed switch is only logged and mirroring goes ahead. stop_unpinned=false leaves a client
// running whose window could not be pinned.
Awaitable<bool> DisplayManager::establish_mirror(std::string primary, std::string external,
                                                 std::optional<DisplayInfo> primary_info,
                                                 std::optional<DisplayInfo> external_info,
                                                 bool stop_unpinned) {
  if (primary_info && external_info) {
    if (auto mode = kelvarin_host_linux::sway::pick_mirror_mode(*primary_info, *external_info)) {
      if (auto set = co_await backend_->set_output_mode(primary, *mode); !set)
        display_log().warn("Failed to set primary mirror mode error={}", set.error().message());
    }
  }
  const auto pid = co_await mirror_->start(primary);
  if (!pid) co_return false;
  if (!co_await pin_mirror(*pid, external)) {
    // A window that never shows up would leave a tiled mirror on the panel, so the client is
    // stopped and the caller falls back.
    if (stop_unpinned) co_await mirror_->stop();
    co_return false;
  }
  // Pointer input goes to the primary, the output the mirror copies.
  co_await backend_->map_pointer_to_output(primary);
  co_return true;
}

// Attempts continue until the next one would start after the deadline. With a 2 s deadline and a
// 500 ms retry, tries happen at about 0, 0.5, 1, 1.5 and 2 s; after the 2 s failure, 2.5 s is past
// the deadline and the last error is logged.
Awaitable<bool> DisplayManager::pin_mirror(std::uint32_t pid, std::string external) {
  // The window appears some time after the start (longer on a loaded machine): the pin is
  // retried until it finds the window.
  const auto deadline = std::chrono::steady_clock::now() + options_.pin_deadline;
  const std::string criteria = mirror_window_criteria(options_.mirror_app_id, pid);
  for (;;) {
    auto pinned = co_await backend_->move_to_output_fullscreen(criteria, external);
    if (pinned) co_return true;
    if (std::chrono::steady_clock::now() + options_.pin_retry > deadline) {
      display_log().warn("Failed to pin wl-mirror to external output error={}",
                         pinned.error().message());
      co_return false;
    }
    boost::asio::steady_timer timer(loop_, options_.pin_retry);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// The external output is enabled and given a mode (its current one, else its highest) before the
// primary is disabled, so the primary is turned off only after the other output has been asked to
// light. The enable and mode results are not checked.
Awaitable<void> DisplayManager::apply_external_only(std::string primary, std::string external,
                                                    std::optional<DisplayInfo> external_info) {
  co_await backend_->enable_output(external);
  if (external_info) {
    auto mode =
        external_info->current_mode ? external_info->current_mode : highest_mode(*external_info);
    if (mode) co_await backend_->set_output_mode(external, *mode);
  }
  if (auto disabled = co_await backend_->disable_output(primary); !disabled)
    display_log().warn("Failed to disable primary output for external-only mode error={}",
                       disabled.error().message());
  co_await route_audio_external();
}

// Uses the mode captured by initialize(); without one, the primary's mode is left as it is.
Awaitable<void> DisplayManager::restore_primary_native(std::string primary) {
  const auto mode = (co_await snapshot()).primary_mode;
  if (!mode) co_return;
  if (auto set = co_await backend_->set_output_mode(primary, *mode); !set)
    display_log().warn("Failed to restore primary native mode error={}", set.error().message());
}

// Both mirror and external-only call this; audio moves only when options_.mirror_audio is set.
Awaitable<void> DisplayManager::route_audio_external() {
  if (options_.mirror_audio) co_await audio_->route_to_external();
}

// inner_ is updated and copied under inner_lock_; the log line and DisplayModeChanged event are
// sent after the lock is released.
Awaitable<void> DisplayManager::commit(std::string primary, DisplayMode mode,
                                       std::optional<std::string> secondary) {
  DisplayState state;
  {
    auto guard = co_await inner_lock_.lock();
    inner_.primary = std::move(primary);
    inner_.secondary = std::move(secondary);
    inner_.mode = mode;
    state = DisplayState{inner_.mode, inner_.primary, inner_.secondary};
  }
  display_log().info("Applied display arrangement mode={} secondary={}",
                     kelvarin_api::types::debug_name(mode), debug_text(state.secondary));
  events_(kelvarin_api::events::Event::create(
      kelvarin_api::events::payload::DisplayModeChanged{std::move(state)}));
}

// Queries no outputs; it reports the last committed arrangement.
Awaitable<DisplayState> DisplayManager::state() {
  const Inner inner = co_await snapshot();
  co_return DisplayState{inner.mode, inner.primary, inner.secondary};
}

// Holds apply_lock_, so it cannot interleave with a hotplug reconcile. Every refusal returns the
// unchanged state, and the result can differ from `mode` when a Mirror that cannot pin is
// committed as ExternalOnly.
Awaitable<DisplayState> DisplayManager::set_mode(DisplayMode mode) {
  auto apply_guard = co_await apply_lock_.lock();
  auto outputs = co_await backend_->get_displays();
  if (!outputs) {
    display_log().warn("Failed to query displays for set_mode error={}",
                       outputs.error().message());
    co_return co_await state();
  }
  const Inner inner = co_await snapshot();
  if (!inner.primary) co_return co_await state();
  if (mode != DisplayMode::SingleInternal) {
    // Never darken the only screen: the external output must still be there.
    if (!inner.secondary || !find(*outputs, *inner.secondary)) co_return co_await state();
  }
  co_await apply(*outputs, *inner.primary, mode, inner.secondary);
  co_return co_await state();
}

// Re-applies the committed arrangement to the outputs without committing or publishing anything;
// mirror or external-only without a recorded secondary does nothing.
Awaitable<void> DisplayManager::reassert() {
  auto apply_guard = co_await apply_lock_.lock();
  const Inner inner = co_await snapshot();
  if (!inner.primary) co_return;
  auto outputs = co_await backend_->get_displays();
  if (!outputs) {
    display_log().warn("reassert: failed to query displays error={}", outputs.error().message());
    co_return;
  }
  const std::string& primary = *inner.primary;
  switch (inner.mode) {
    case DisplayMode::SingleInternal:
      co_await restore_primary_native(primary);
      co_await backend_->map_pointer_to_output("*");
      co_return;
    case DisplayMode::Mirror: {
      if (!inner.secondary) co_return;
      co_await backend_->enable_output(primary);
      co_await backend_->enable_output(*inner.secondary);
      // With stop_unpinned false, a failed pin leaves the mirror client running, and inner_.mode
      // stays Mirror either way.
      if (!co_await establish_mirror(primary, *inner.secondary, find(*outputs, primary),
                                     find(*outputs, *inner.secondary), false))
        display_log().warn("reassert: failed to re-establish mirror");
      co_return;
    }
    case DisplayMode::ExternalOnly:
      if (!inner.secondary) co_return;
      co_await backend_->map_pointer_to_output("*");
      co_await apply_external_only(primary, *inner.secondary, find(*outputs, *inner.secondary));
      co_return;
  }
}

}  // namespace kelvarin_devices::display
