// What crosses the host boundary about one launched session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvarin_util/ids.h"

namespace kelvarin_host_api::handle {

// Returned by HostAdapter::spawn, taken by HostAdapter::stop. Valid from the
// successful spawn until the adapter has reported the session's exit. On
// Linux the process identification is the launched process and its group.
struct HostSessionHandle {
  std::uint32_t pid = 0;
  std::uint32_t pgid = 0;
  kelvarin_util::ids::SessionId session_id;
  friend bool operator==(const HostSessionHandle&, const HostSessionHandle&) = default;
};

// What a later run of the daemon needs to find and stop a session's program
// that outlived the run that started it (the daemon crashed or was killed):
// the program's identity and the stop step of its kind.
struct LeftoverSession {
  std::uint32_t pid = 0;
  std::uint32_t pgid = 0;
  // The program's start time in clock ticks since boot (/proc/<pid>/stat,
  // field 22): a pid that names another program since is never touched.
  std::uint64_t start_ticks = 0;
  // The name a stop kills by (snap name, flatpak app id, "steam", or the
  // program), and the kind's own stop identity, as the launch recorded them.
  std::string kill_key;
  std::optional<std::string> snap_name;
  std::optional<std::string> flatpak_app_id;
  std::optional<std::uint32_t> steam_app_id;
  // The session the program ran for: whatever still carries its marker (see the host) belongs
  // to it, also when no pid was recorded (pid 0). Empty: not known.
  std::string session_id;
  // The throw-away browser profile the session's program was to wipe when it ended: wiped once
  // the program is gone. None: nothing to wipe.
  std::optional<std::string> profile_to_wipe;
  friend bool operator==(const LeftoverSession&, const LeftoverSession&) = default;
};

// What stop_leftover found and did.
struct LeftoverStop {
  // The recorded program was still running (same pid, start time and user)
  // and was stopped.
  bool was_running = false;
  friend bool operator==(const LeftoverStop&, const LeftoverStop&) = default;
};

// How a session's process ended.
struct ExitStatus {
  std::optional<std::int32_t> code;
  bool signaled = false;
  std::optional<std::int32_t> signal;

  // ExitStatus { code: Some(1), signaled: false, signal: None }
  std::string debug_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

}  // namespace kelvarin_host_api::handle
