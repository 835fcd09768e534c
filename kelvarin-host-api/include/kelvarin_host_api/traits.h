// The boundary between the policy side and the platform that starts and
// supervises programs (HostAdapter), and the display and HiDPI controllers.
//
// Threading: the whole daemon runs on one io_context thread. Adapters and
// controllers are held through std::shared_ptr and may be called from any
// task on that loop while other calls are in flight; implementations protect
// their own tables. Asynchronous operations are awaitables on the loop; an
// operation abandoned by its caller is abandoned at its current suspension
// point. No operation throws: failures come back as HostError.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "kelvarin_api/types.h"
#include "kelvarin_host_api/capabilities.h"
#include "kelvarin_host_api/handle.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/kind_error.h"
#include "kelvarin_util/runtime/queue.h"
#include "kelvarin_util/time.h"

namespace kelvarin_host_api::traits {

using capabilities::HostCapabilities;
using handle::ExitStatus;
using handle::HostSessionHandle;
using kelvarin_api::types::DisplayMode;
using kelvarin_api::types::DisplayState;
using kelvarin_api::types::EntryKind;
using kelvarin_api::types::EntryKindTag;
using kelvarin_api::types::WindowAction;
using kelvarin_api::types::WindowInfo;
using kelvarin_util::ids::SessionId;

template <class T>
using Awaitable = boost::asio::awaitable<T>;

enum class HostErrorKind : std::uint8_t {
  SpawnFailed,
  StopFailed,
  UnsupportedKind,
  SessionNotFound,
  PermissionDenied,
  Io,
  Internal,
};
inline constexpr std::string_view kHostErrorMessages[] = {
    "Spawn failed: {}",      "Stop failed: {}", "Unsupported entry kind", "Session not found",
    "Permission denied: {}", "IO error: {}",    "Internal error: {}"};

// The error of every fallible host operation. detail() is the carried text
// (empty for kinds without one; the OS error text for Io); message() the
// display text, e.g. "Spawn failed: no such file".
class HostError : public kelvarin_util::kind_error::KindError<HostErrorKind, kHostErrorMessages> {
 public:
  using Kind = HostErrorKind;

  static HostError spawn_failed(std::string text) { return {Kind::SpawnFailed, std::move(text)}; }
  static HostError stop_failed(std::string text) { return {Kind::StopFailed, std::move(text)}; }
  static HostError unsupported_kind() { return {Kind::UnsupportedKind, {}}; }
  static HostError session_not_found() { return {Kind::SessionNotFound, {}}; }
  static HostError permission_denied(std::string text) {
    return {Kind::PermissionDenied, std::move(text)};
  }
  static HostError io(std::error_code ec);
  static HostError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

  // The system's code of Io; empty for the other kinds.
  std::error_code io_error() const { return os_error(); }

 private:
  using KindError::KindError;
};

template <class T>
using HostResult = std::expected<T, HostError>;

// How stop ends a session: ask and wait up to the timeout, then force; or
// force at once.
struct HostStopMode {
  struct Graceful {
    kelvarin_util::time::Duration timeout;
    friend bool operator==(const Graceful&, const Graceful&) = default;
  };
  struct Force {
    friend bool operator==(Force, Force) = default;
  };
  std::variant<Graceful, Force> value;

  static HostStopMode graceful(kelvarin_util::time::Duration timeout) {
    return {Graceful{timeout}};
  }
  static HostStopMode force() { return {Force{}}; }
  bool is_force() const { return std::holds_alternative<Force>(value); }
  friend bool operator==(const HostStopMode&, const HostStopMode&) = default;
};

// How long every graceful stop of a session waits before it forces: at
// expiry, at shutdown and on an administrator's stop.
inline constexpr kelvarin_util::time::Duration kStopGrace =
    kelvarin_util::time::Duration::from_secs(5);

// What the adapter reports on its queue.
namespace host_event {
// A session's process has ended (also when a launch was given up).
struct Exited {
  HostSessionHandle handle;
  ExitStatus status;
  friend bool operator==(const Exited&, const Exited&) = default;
};
// A session's window appeared (not sent by the Linux adapter).
struct WindowReady {
  HostSessionHandle handle;
  friend bool operator==(const WindowReady&, const WindowReady&) = default;
};
// A launching back end (the Steam client) became ready or stopped being so.
struct KindReadinessChanged {
  EntryKindTag kind;
  bool ready;
  friend bool operator==(const KindReadinessChanged&, const KindReadinessChanged&) = default;
};
// A launch failed after spawn returned (not sent by the Linux adapter).
struct SpawnFailed {
  SessionId session_id;
  std::string error;
  friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
};
}  // namespace host_event

using HostEvent = std::variant<host_event::Exited, host_event::WindowReady,
                               host_event::KindReadinessChanged, host_event::SpawnFailed>;

// An entry's network filter.
struct FirewallSpec {
  std::vector<std::string> allow;  // IP or CIDR texts
  std::vector<std::string> deny;
  bool default_allow = false;  // traffic no rule names is allowed
  bool default_deny() const { return !default_allow; }
  friend bool operator==(const FirewallSpec&, const FirewallSpec&) = default;
};

// An entry's browser policy.
struct BrowserSpec {
  std::string entry_id;  // the launched entry; names the policy file
  std::string profile_id;
  std::vector<std::string> url_allowlist;
  std::vector<std::string> url_blocklist;
  std::optional<std::string> start_url;
  kelvarin_api::types::BrowserMode mode = kelvarin_api::types::BrowserMode::Kiosk;
  bool disable_dev_tools = false;
  bool disable_incognito = false;
  bool disable_extensions = false;
  bool wipe_on_exit = false;
  // The policy file's id: the entry id.
  const std::string& policy_id() const { return entry_id; }
  friend bool operator==(const BrowserSpec&, const BrowserSpec&) = default;
};

// Everything besides the entry kind that a launch needs.
struct SpawnOptions {
  std::vector<kelvarin_api::types::InputCompatMode> input_compat;
  std::optional<std::filesystem::path> log_path;  // absent: output not kept
  std::optional<FirewallSpec> firewall;
  std::optional<BrowserSpec> browser;
  kelvarin_api::types::InputCompatOptions input_compat_options;
  friend bool operator==(const SpawnOptions&, const SpawnOptions&) = default;
};

using HostEventReceiver = kelvarin_util::runtime::QueueReceiver<HostEvent>;

using handle::LeftoverSession;
using handle::LeftoverStop;

// The host platform. One implementation per platform (LinuxHost); the daemon
// creates it at start-up and shares it.
class HostAdapter {
 public:
  virtual ~HostAdapter() = default;

  // What spawn can launch; fixed for the adapter's life.
  virtual const HostCapabilities& capabilities() const = 0;
  // Why this entry must not start at all, asked before a session is begun
  // (an entry the adapter could only run with less protection than its
  // options demand); none when spawn may be tried. Cheap and non-blocking:
  // the caller may hold the engine lock. Default: none.
  virtual std::optional<HostError> launch_refusal(const EntryKind& kind,
                                                  const SpawnOptions& options) const;
  // The directory spawn would wipe when the program ends (a throw-away browser
  // profile), so that the daemon can record it with the session before the
  // spawn and a later run can wipe it after a crash. Cheap and non-blocking.
  // Default: none.
  virtual std::optional<std::string> profile_to_wipe(const EntryKind& kind,
                                                     const SpawnOptions& options) const;
  // Starts the entry for the session. The caller holds no lock while
  // awaiting it.
  virtual Awaitable<HostResult<HostSessionHandle>> spawn(SessionId session_id,
                                                         const EntryKind& kind,
                                                         SpawnOptions options) = 0;
  virtual Awaitable<HostResult<void>> stop(const HostSessionHandle& handle, HostStopMode mode) = 0;
  // The one receiving side of the adapter's unbounded event queue; events
  // sent before this call wait in the queue. Calling it twice is a
  // programming error (an adapter may abort).
  virtual HostEventReceiver subscribe() = 0;
  // Default: fails with HostError::internal("Not supported").
  virtual Awaitable<HostResult<void>> set_foreground();
  // Default: fails with HostError::internal("Not supported").
  virtual Awaitable<HostResult<void>> set_fullscreen();
  // Ends the user's desktop session.
  virtual Awaitable<HostResult<void>> logout() = 0;
  virtual Awaitable<HostResult<std::vector<WindowInfo>>> list_windows() = 0;
  virtual Awaitable<HostResult<void>> act_on_window(std::uint64_t window_id,
                                                    WindowAction action) = 0;
  // Default: succeeds and does nothing.
  virtual Awaitable<HostResult<void>> ensure_shell_visible();
  virtual bool is_healthy() const = 0;

  // -- programs that outlive a crash of the daemon --
  // The identity of the running program of a session this adapter started,
  // for the daemon's durable snapshot; none when the adapter does not track
  // it (any more). Default: none.
  virtual std::optional<LeftoverSession> leftover_identity(const HostSessionHandle& handle) const;
  // Stops what an earlier run of the daemon left running: when the recorded
  // program is still the same process (pid, start time, this user), its
  // group and descendants as a normal stop does (SIGTERM, up to
  // `graceful_timeout`, then SIGKILL); then, in any case, the kind's stop step
  // on the recorded identity (snap or flatpak scope, Steam game processes,
  // or the name kill for programs started at or after the recorded start).
  // Returns once the signals were sent and the program was seen gone or
  // killed. Default: does nothing, was_running false.
  virtual Awaitable<HostResult<LeftoverStop>> stop_leftover(
      const LeftoverSession& leftover, kelvarin_util::time::Duration graceful_timeout);
};

// The arrangement of internal and external displays. Neither operation
// fails: a mode that cannot be applied leaves things as they are, and the
// answer shows it.
class DisplayController {
 public:
  virtual ~DisplayController() = default;
  virtual Awaitable<DisplayState> state() = 0;
  virtual Awaitable<DisplayState> set_mode(DisplayMode mode) = 0;
};

// Stands in when docking is switched off: always the internal display alone,
// with no output names; set_mode ignores the mode.
class NoOpDisplayController final : public DisplayController {
 public:
  Awaitable<DisplayState> state() override;
  Awaitable<DisplayState> set_mode(DisplayMode mode) override;
};

// The HiDPI workaround for programs that run through XWayland. None of the
// operations fails.
class HidpiController {
 public:
  virtual ~HidpiController() = default;
  // Switches the workaround on before an entry that asks for it starts.
  virtual Awaitable<void> apply() = 0;
  // Switches it off after that session ended, its launch failed or it was
  // stopped.
  virtual Awaitable<void> restore() = 0;
  // How much the shell scales its overlay; 1.0 while not applied.
  virtual Awaitable<double> factor() = 0;
};

// Stands in where no workaround exists: does nothing, factor 1.0.
class NoOpHidpiController final : public HidpiController {
 public:
  Awaitable<void> apply() override;
  Awaitable<void> restore() override;
  Awaitable<double> factor() override;
};

}  // namespace kelvarin_host_api::traits
