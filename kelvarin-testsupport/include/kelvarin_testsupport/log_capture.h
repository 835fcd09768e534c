#pragma once

// Captures every log line while it lives: the default logger is swapped
// (through kelvarin_util::log, so every target's logger follows it) for one
// that writes every level from `level` (trace by default) up into memory,
// and the previous logger and level come back on destruction. Use from one
// test at a time (the default logger is global).

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_testsupport {

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, each "level [target] message" (e.g.
  // "debug [kelvarin_x::y] Text a=1"; "level message" for the default logger).
  std::vector<std::string> lines() const;
  // Number of lines that contain `text`.
  std::size_t count(std::string_view text) const;
  bool contains(std::string_view text) const { return count(text) > 0; }
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace kelvarin_testsupport
