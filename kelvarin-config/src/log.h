// Internal: the loggers of this component, one per module, named after the
// module (the log line's target).
#pragma once

#include <spdlog/spdlog.h>

#include <string>

namespace kelvarin_config::detail {

// The logger named `target`, created on first use with the default logger's
// sinks and level. Looked up at every call, so a test can register its own
// logger under the name.
spdlog::logger& logger(const std::string& target);

inline spdlog::logger& policy_log() {
  return logger("kelvarin_config::policy");
}
inline spdlog::logger& icon_log() {
  return logger("kelvarin_config::icon");
}

}  // namespace kelvarin_config::detail
