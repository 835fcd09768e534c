#include "kelvarind/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace kelvarind::logging {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// spdlog's level names ("warning" and "err" too), in any letter case.
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto level = spdlog::level::from_str(lower);  // "off" for a name it does not know
  if (level == spdlog::level::off && lower != "off") return std::nullopt;
  return level;
}

// Level as a fixed five-column word: "TRACE", "DEBUG", "INFO ", "WARN ", "ERROR".
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kWords[] = {"TRACE", "DEBUG", "INFO ", "WARN ",
                                                  "ERROR", "FATAL", "OFF  "};
    auto word = kWords[static_cast<int>(msg.level)];
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// "[name] " for a target's logger; nothing for the default logger.
class TargetFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    if (msg.logger_name.size() == 0) return;
    dest.push_back('[');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(']');
    dest.push_back(' ');
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<TargetFlag>();
  }
};

// The message and its fields on one line: a value that spans lines (the
// TOML reader's error text with its source lines, a program's output) has
// its line breaks written as the two characters \n (\r likewise), so that
// every event is one line of the log and a reader of the log can tell where
// the next event begins. A break at the very end is dropped.
class OneLineFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    for (char c : text) {
      if (c == '\n' || c == '\r') {
        dest.push_back('\\');
        dest.push_back(c == '\n' ? 'n' : 'r');
      } else {
        dest.push_back(c);
      }
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<OneLineFlag>();
  }
};

}  // namespace

const kelvarin_util::log::Target& daemon_log() {
  static const kelvarin_util::log::Target target("kelvarind");
  return target;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    auto item = trim(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = level_named(item);
        if (!level) return std::nullopt;
        filter.global = level;
      } else {
        auto name = trim(item.substr(0, eq));
        auto level = level_named(trim(item.substr(eq + 1)));
        if (name.empty() || !level) return std::nullopt;
        filter.per_logger.emplace_back(std::string(name), *level);
      }
      any = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!any) return std::nullopt;
  return filter;
}

Choice choose_filter(const char* env_value, std::string_view log_level) {
  if (env_value != nullptr) {
    if (auto f = parse_filter(env_value)) return {std::move(*f), "SPDLOG_LEVEL"};
  }
  if (auto f = parse_filter(log_level)) return {std::move(*f), "--log-level"};
  return {Filter{spdlog::level::info, {}}, "default"};
}

void setup(std::string_view log_level) {
  auto choice = choose_filter(std::getenv("SPDLOG_LEVEL"), log_level);

  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelFlag>('*').add_flag<TargetFlag>('&').add_flag<OneLineFlag>('~');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %^%*%$ %&%~");
  sink->set_formatter(std::move(formatter));
  kelvarin_util::log::set_default_logger(std::make_shared<spdlog::logger>("", sink));
  kelvarin_util::log::set_levels(choice.filter.global.value_or(spdlog::level::info),
                                 std::move(choice.filter.per_logger));

  if (choice.source == "default") {
    daemon_log().warn("Invalid log level, using info log_level={}", log_level);
  }
}

}  // namespace kelvarind::logging
