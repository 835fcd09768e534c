#pragma once

// Log lines of the SQLite store: "[kelvarin_store::sqlite] Message k=v k=v"
// on the process-wide default logger.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string_view>

namespace kelvarin_store::sqlite::detail {

inline constexpr std::string_view kLogTarget = "kelvarin_store::sqlite";

template <typename... Args>
void log_debug(std::string_view message, fmt::format_string<Args...> fields, Args&&... args) {
  if (!spdlog::should_log(spdlog::level::debug)) return;
  spdlog::debug("[{}] {} {}", kLogTarget, message,
                fmt::format(fields, std::forward<Args>(args)...));
}

inline void log_debug(std::string_view message) {
  spdlog::debug("[{}] {}", kLogTarget, message);
}

inline void log_warn(std::string_view message) {
  spdlog::warn("[{}] {}", kLogTarget, message);
}

}  // namespace kelvarin_store::sqlite::detail
