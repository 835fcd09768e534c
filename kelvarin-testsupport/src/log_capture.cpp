/*
 * Captures log output in memory for tests. Constructing a LogCapture swaps the process default
 * logger for one that writes into a private sink, and destroying it restores the previous logger,
 * so nested captures must end in reverse order. Each record becomes one string, read back through
 * lines() or count() and emptied by clear(). The sink's mutex guards the vector.
 */
#include "kelvarin_testsupport/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "kelvarin_util/log.h"

namespace kelvarin_testsupport {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> captured;

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return captured;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    captured.clear();
  }

 protected:
  // Formats each record as "<level> [<logger>] <payload>", e.g. "info [net] retrying"; the bracket
  // part is left out for unnamed loggers such as the one the constructor makes. base_sink already
  // holds mutex_ while calling this, so no lock is taken here.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    std::string line(level.data(), level.size());
    line += ' ';
    if (msg.logger_name.size() > 0) {
      line += '[';
      line.append(msg.logger_name.data(), msg.logger_name.size());
      line += "] ";
    }
    line.append(msg.payload.data(), msg.payload.size());
    captured.push_back(std::move(line));
  }
  void flush_() override {}
};

LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("", sink_);
  logger->set_level(level);
  kelvarin_util::log::set_default_logger(logger);
}

LogCapture::~LogCapture() {
  kelvarin_util::log::set_default_logger(previous_);
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->snapshot();
}

// Counts matching lines, not occurrences: a line holding the text twice adds one.
std::size_t LogCapture::count(std::string_view text) const {
  std::size_t n = 0;
  for (const std::string& line : sink_->snapshot()) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::clear() {
  sink_->reset();
}

}  // namespace kelvarin_testsupport
