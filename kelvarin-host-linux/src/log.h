#pragma once
// Internal: one spdlog logger per module, named after the module (the log line's target).

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace kelvarin_host_linux::detail {

// The logger named `target`, created on first use with the default logger's sinks and level.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

inline spdlog::logger& process_log() {
  static const std::shared_ptr<spdlog::logger> log = logger("kelvarin_host_linux::process");
  return *log;
}

inline spdlog::logger& adapter_log() {
  static const std::shared_ptr<spdlog::logger> log = logger("kelvarin_host_linux::adapter");
  return *log;
}

}  // namespace kelvarin_host_linux::detail
