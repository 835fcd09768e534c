// Logging set-up for the daemon process: one spdlog sink on standard output,
// one line per event:
//
//   2025-06-01T18:30:05.482+02:00 INFO  [kelvarind] Configuration loaded config_path=…
//   entry_count=3
//
// time stamp, level, target (the emitting module), the fixed message, then
// the fields as name=value pairs. A line break inside the message or a
// value is written as the two characters \n, so every event stays one line. Every module logs through
// kelvarin_util::log, a logger named after its target, which the sink
// prints in brackets.
//
// The filter: SPDLOG_LEVEL when it is set and valid, else --log-level. A
// filter is a comma-separated list of items, each a level name (trace,
// debug, info, warn, error, critical, off; "warning" and "err" too, any
// letter case) for every logger, or logger=level for one named logger.
//
// Call `setup` once, first thing in main, before any other thread exists.
#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_util/log.h"

namespace kelvarind::logging {

// The daemon's own lines, target "kelvarind".
const kelvarin_util::log::Target& daemon_log();

struct Filter {
  std::optional<spdlog::level::level_enum> global;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> per_logger;
  bool operator==(const Filter&) const = default;
};

// nullopt when `text` is not a valid filter (empty, an unknown level name, an
// item without a level).
std::optional<Filter> parse_filter(std::string_view text);

// Which filter applies: the environment's value when it parses, else the
// command line's; when neither parses, "info" (source "default").
struct Choice {
  Filter filter;
  std::string source;  // "SPDLOG_LEVEL", "--log-level" or "default"
};
Choice choose_filter(const char* env_value, std::string_view log_level);

// Installs the standard-output sink and the filter chosen from SPDLOG_LEVEL
// and `log_level` for every target. When neither was valid, logs a warning
// saying so.
void setup(std::string_view log_level);

}  // namespace kelvarind::logging
