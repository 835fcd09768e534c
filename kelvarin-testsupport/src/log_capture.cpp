#include "kelvarin_testsupport/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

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
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    captured.push_back(std::string(level.data(), level.size()) + " " +
                       std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
  spdlog::set_default_logger(previous_);
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->snapshot();
}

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
