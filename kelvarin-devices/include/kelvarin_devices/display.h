#pragma once
// The docking manager: keeps the compositor's outputs in one of three arrangements - the
// internal panel alone (single_internal), the panel mirrored onto one external output
// (mirror), or the external output alone (external_only) - following hot-plug
// (`reconcile`), administrator requests (`set_mode`) and scale changes (`reassert`).
//
// The primary output is captured once, at `initialize`: the first eDP, LVDS or DSI output the
// compositor lists, else the first one. At most one external output is used: the first other
// output that is active or offers a mode.
//
// Threading: loop thread only. Every re-arrangement holds the apply lock from start to end,
// across every compositor command, mirroring-client start and stop and audio operation; the
// committed state has a lock of its own, taken after the apply lock and only briefly, so
// `state` answers at once with the last committed arrangement. No operation fails: a failed
// step is logged (warn, field `error`) or dropped and the sequence goes on. Each committed
// arrangement is announced once as "display_mode_changed"; `reassert` never commits.
// Log target "kelvarind::display".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_api/channels.h"
#include "kelvarin_host_api/traits.h"
#include "kelvarin_host_linux/audio_route.h"
#include "kelvarin_host_linux/process/managed_process.h"
#include "kelvarin_host_linux/sway.h"
#include "kelvarin_util/runtime/async_mutex.h"
#include "kelvarin_devices/display_watch.h"
#include "kelvarin_devices/hidpi.h"

namespace kelvarin_devices::display {

using kelvarin_api::types::DisplayMode;
using kelvarin_api::types::DisplayState;
using kelvarin_api::types::VideoMode;
using kelvarin_host_linux::sway::DisplayInfo;
using kelvarin_host_linux::sway::highest_mode;
using kelvarin_host_linux::sway::OutputBackend;

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// Starts and stops the mirroring client, which shows the named output in a window of its own.
class MirrorLauncher {
 public:
  virtual ~MirrorLauncher() = default;
  // The started client's pid (a running one is replaced); none when it could not start.
  virtual Awaitable<std::optional<std::uint32_t>> start(std::string output) = 0;
  virtual Awaitable<void> stop() = 0;
};

// The mirroring client "wl-mirror" (found through the PATH of `env`), run with the output
// name as its one argument, standard input and output on /dev/null. At most one runs; a new
// `start` kills and reaps the old one first. The child is not watched: one that ended by
// itself is reaped by the next `start` or `stop`. Destroying the launcher kills the child, and
// the child is tied to the daemon (SIGKILL when the daemon ends, however it ends).
class WlMirrorLauncher final : public MirrorLauncher {
 public:
  WlMirrorLauncher(boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
                   kelvarin_host_linux::process::Environment env);
  ~WlMirrorLauncher() override;
  Awaitable<std::optional<std::uint32_t>> start(std::string output) override;
  Awaitable<void> stop() override;
  // The running child's pid, if any (for checks and tests).
  Awaitable<std::optional<std::uint32_t>> child_pid();

 private:
  Awaitable<void> stop_locked();

  boost::asio::any_io_executor pool_;
  kelvarin_host_linux::process::Environment env_;
  kelvarin_util::runtime::AsyncMutex lock_;
  std::optional<kelvarin_host_linux::process::ManagedProcess> child_;
};

struct DisplayOptions {
  // Route the default audio to the external display in mirror and external_only.
  bool mirror_audio = true;
  // The app id under which the mirroring client maps its window.
  std::string mirror_app_id = "at.yrlf.wl_mirror";
  // The mirroring window is pinned once it is in the tree: the pin command is retried every
  // `pin_retry` until it succeeds or `pin_deadline` has passed.
  std::chrono::milliseconds pin_deadline{5'000};
  std::chrono::milliseconds pin_retry{100};
};

// `app_id="…"`: the criteria of every mirroring window, without brackets.
std::string mirror_criteria(std::string_view app_id);
// `app_id="…" pid=N`: the criteria of the window of the client we started, never another
// client's window with the same app id.
std::string mirror_window_criteria(std::string_view app_id, std::uint32_t pid);

// Index of the primary output in `outputs`: the first eDP/LVDS/DSI output, else the first.
std::optional<std::size_t> primary_index(const std::vector<DisplayInfo>& outputs);

// The arrangement after a hot-plug: `external` is the external output now (none when absent).
// An administrator's single_internal holds while the same external output stays.
DisplayMode next_arrangement(const std::optional<std::string>& external,
                             const std::optional<std::string>& previous_secondary,
                             DisplayMode previous_mode);

class DisplayManager final : public kelvarin_host_api::traits::DisplayController,
                             public hidpi::Reasserter,
                             public display_watch::OutputChanges {
 public:
  DisplayManager(boost::asio::any_io_executor loop, std::shared_ptr<OutputBackend> backend,
                 std::shared_ptr<MirrorLauncher> mirror,
                 std::shared_ptr<kelvarin_host_linux::audio_route::AudioRouter> audio,
                 kelvarin_api::channels::EventSink events, DisplayOptions options = {});

  // Captures the primary output and applies the arrangement for the outputs present (once,
  // at start-up). A failed query leaves the manager inert for good. Mirroring windows that
  // are already there belong to no client of ours (one an earlier run left, say) and are
  // closed first.
  Awaitable<void> initialize();
  // Re-arranges for `outputs` after a hot-plug; unless `force`, an unchanged arrangement with
  // the same external output is skipped (no command, no event).
  Awaitable<void> reconcile(std::vector<DisplayInfo> outputs, bool force);
  // After an output event: the outputs afresh, then `reconcile` without force.
  Awaitable<void> on_output_changed() override;

  Awaitable<DisplayState> state() override;
  // Applies the requested arrangement in full (also when it is the current one). mirror and
  // external_only need the recorded external output in the fresh list; otherwise, and when
  // the query fails, the state comes back unchanged.
  Awaitable<DisplayState> set_mode(DisplayMode mode) override;
  // Sends the committed arrangement to the compositor again (after scale changes); never
  // commits, announces, stops the mirroring client or falls back.
  Awaitable<void> reassert() override;

 private:
  struct Inner {
    std::optional<std::string> primary;
    std::optional<std::string> secondary;
    std::optional<VideoMode> primary_mode;
    DisplayMode mode = DisplayMode::SingleInternal;
  };

  Awaitable<void> apply(const std::vector<DisplayInfo>& outputs, std::string primary,
                        DisplayMode mode, std::optional<std::string> external);
  // With `stop_unpinned`, a client whose window never shows up is stopped (the caller falls
  // back); `reassert` leaves it running.
  Awaitable<bool> establish_mirror(std::string primary, std::string external,
                                   std::optional<DisplayInfo> primary_info,
                                   std::optional<DisplayInfo> external_info, bool stop_unpinned);
  // The pin of the started client's window on `external`, retried until the window is in
  // the tree or the pin deadline has passed.
  Awaitable<bool> pin_mirror(std::uint32_t pid, std::string external);
  Awaitable<void> apply_external_only(std::string primary, std::string external,
                                      std::optional<DisplayInfo> external_info);
  Awaitable<void> restore_primary_native(std::string primary);
  Awaitable<void> route_audio_external();
  Awaitable<void> commit(std::string primary, DisplayMode mode,
                         std::optional<std::string> secondary);
  Awaitable<Inner> snapshot();

  boost::asio::any_io_executor loop_;
  std::shared_ptr<OutputBackend> backend_;
  std::shared_ptr<MirrorLauncher> mirror_;
  std::shared_ptr<kelvarin_host_linux::audio_route::AudioRouter> audio_;
  kelvarin_api::channels::EventSink events_;
  DisplayOptions options_;
  kelvarin_util::runtime::AsyncMutex apply_lock_;
  kelvarin_util::runtime::AsyncMutex inner_lock_;
  Inner inner_;
};

}  // namespace kelvarin_devices::display
