#pragma once
// Internal: how the process layer's log lines name the two stop signals.

#include <string>

#include "kelvarin_host_linux/process/signals.h"

namespace kelvarin_host_linux::process::detail {

// "KILL" for SIGKILL, "TERM" for anything else.
inline std::string signal_word(int signal) {
  return signal == kSigkill ? "KILL" : "TERM";
}

}  // namespace kelvarin_host_linux::process::detail
