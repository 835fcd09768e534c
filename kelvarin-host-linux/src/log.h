#pragma once
// Internal: log lines of this component. Each goes to the process-wide default logger (so the
// daemon's set-up and level apply, and tests can capture it) as "[target] message key=value".

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>
#include <utility>

namespace kelvarin_host_linux::detail {

class ModuleLog {
 public:
  explicit constexpr ModuleLog(std::string_view target) : target_(target) {}

  template <typename... Args>
  void debug(spdlog::format_string_t<Args...> format, Args&&... args) const {
    write(spdlog::level::debug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(spdlog::format_string_t<Args...> format, Args&&... args) const {
    write(spdlog::level::info, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(spdlog::format_string_t<Args...> format, Args&&... args) const {
    write(spdlog::level::warn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(spdlog::format_string_t<Args...> format, Args&&... args) const {
    write(spdlog::level::err, format, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void write(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format,
             Args&&... args) const {
    auto* logger = spdlog::default_logger_raw();
    if (!logger->should_log(level)) return;
    logger->log(level, "[{}] {}", target_, fmt::format(format, std::forward<Args>(args)...));
  }

  std::string_view target_;
};

inline const ModuleLog& process_log() {
  static constexpr ModuleLog log("kelvarin_host_linux::process");
  return log;
}

inline const ModuleLog& adapter_log() {
  static constexpr ModuleLog log("kelvarin_host_linux::adapter");
  return log;
}

}  // namespace kelvarin_host_linux::detail
