/*
 * Gives one process-wide logger named kelvarin_management::service, built on first call by reusing
 * a registered logger of that name or registering a clone of the default one.
 */
#include "log.h"

#include <memory>
#include <mutex>
#include <string>

namespace kelvarin_management::detail {

spdlog::logger& service_log() {
  static const std::shared_ptr<spdlog::logger> log = [] {
    const std::string target = "kelvarin_management::service";
    if (auto existing = spdlog::get(target)) return existing;
    auto created = spdlog::default_logger()->clone(target);
    spdlog::register_logger(created);
    return created;
  }();
  return *log;
}

}  // namespace kelvarin_management::detail
