#pragma once
// Internal: the logger of this component's service module (the log lines' target).

#include <spdlog/spdlog.h>

namespace kelvarin_management::detail {

// "kelvarin_management::service", created on first use with the default
// logger's sinks and level.
spdlog::logger& service_log();

}  // namespace kelvarin_management::detail
