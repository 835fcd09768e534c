/*
 * Returns the spdlog logger named `target`, cloning and registering the default logger on first
 * use, under a mutex so two threads cannot both create it.
 */
#include "log.h"

#include <mutex>

namespace kelvarin_config::detail {

spdlog::logger& logger(const std::string& target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(target)) return *existing;
  auto created = spdlog::default_logger()->clone(target);
  spdlog::register_logger(created);
  return *created;
}

}  // namespace kelvarin_config::detail
