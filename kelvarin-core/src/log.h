// Internal: log lines of the engine. One line per event through the default
// logger: "kelvarin_core::engine: <fixed message> key=value ...".
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <utility>

namespace kelvarin_core::detail {

inline constexpr const char* kEngineTarget = "kelvarin_core::engine";

template <class... Args>
void log(spdlog::level::level_enum level, const char* message, fmt::format_string<Args...> fields,
         Args&&... args) {
  if (!spdlog::should_log(level)) return;
  spdlog::log(level, "{}: {} {}", kEngineTarget, message,
              fmt::format(fields, std::forward<Args>(args)...));
}

inline void log(spdlog::level::level_enum level, const char* message) {
  if (!spdlog::should_log(level)) return;
  spdlog::log(level, "{}: {}", kEngineTarget, message);
}

}  // namespace kelvarin_core::detail
