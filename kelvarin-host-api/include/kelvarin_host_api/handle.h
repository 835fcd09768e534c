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
