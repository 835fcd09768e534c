// The one way every component logs. A line goes through the spdlog logger
// named after its target (the emitting module, e.g. "kelvarin_store::sqlite"),
// one line per event: the fixed message, then the fields as key=value:
//
//   namespace { const kelvarin_util::log::Target& sqlite_log() {
//     static const kelvarin_util::log::Target target("kelvarin_store::sqlite");
//     return target; } }
//   sqlite_log().debug("Usage added entry_id={} day={}", id, day);
//
// The sinks print the target in brackets before the message
// ("[kelvarin_store::sqlite] Usage added entry_id=paint day=2024-03-02"), so
// every line reads the same, and spdlog's per-logger levels (the daemon's
// "name=level" filter items) apply to every target. Never log a token,
// passkey or secret.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvarin_util::log {

// The logger of `target`: the one spdlog holds under that name, else one
// made now (and registered with spdlog) that writes to the default logger's
// sinks, at the level `set_levels` gave the name or else at the default
// logger's level. Any thread may call it.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

// Makes `default_logger` spdlog's default logger and drops every other
// logger spdlog holds, so that each target's logger is made again, with the
// new sinks and level, on its next line. For the daemon's set-up and for
// tests that capture lines; any thread may call it.
void set_default_logger(std::shared_ptr<spdlog::logger> default_logger);

// The level of each target named in `per_target`, and `global` for the
// default logger and every other target; for the loggers made so far and
// those made later. Any thread may call it.
void set_levels(spdlog::level::level_enum global,
                std::vector<std::pair<std::string, spdlog::level::level_enum>> per_target);

// One target's lines. Cheap to keep in a function-local static; its logger is
// looked up at every line, so a new default logger takes effect at once.
class Target {
 public:
  explicit Target(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  bool should_log(spdlog::level::level_enum level) const {
    return logger(name_)->should_log(level);
  }

  template <typename... Args>
  void log(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format,
           Args&&... args) const {
    logger(name_)->log(level, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void trace(spdlog::format_string_t<Args...> format, Args&&... args) const {
    log(spdlog::level::trace, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(spdlog::format_string_t<Args...> format, Args&&... args) const {
    log(spdlog::level::debug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(spdlog::format_string_t<Args...> format, Args&&... args) const {
    log(spdlog::level::info, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(spdlog::format_string_t<Args...> format, Args&&... args) const {
    log(spdlog::level::warn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(spdlog::format_string_t<Args...> format, Args&&... args) const {
    log(spdlog::level::err, format, std::forward<Args>(args)...);
  }

 private:
  std::string name_;
};

}  // namespace kelvarin_util::log
