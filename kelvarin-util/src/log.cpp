#include "kelvarin_util/log.h"

#include <map>
#include <mutex>

namespace kelvarin_util::log {

namespace {

// Held while a logger is made, the default one replaced or the levels set,
// so that no logger is made from sinks or levels that are being changed.
std::mutex& change_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The levels `set_levels` gave by name.
std::map<std::string, spdlog::level::level_enum>& target_levels() {
  static std::map<std::string, spdlog::level::level_enum> levels;
  return levels;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  std::lock_guard lock(change_mutex());
  if (auto existing = spdlog::get(target)) return existing;
  // The default logger's sinks, level, flush level and error handler.
  auto created = spdlog::default_logger()->clone(target);
  if (auto it = target_levels().find(target); it != target_levels().end()) {
    created->set_level(it->second);
  }
  spdlog::register_logger(created);
  return created;
}

void set_default_logger(std::shared_ptr<spdlog::logger> default_logger) {
  std::lock_guard lock(change_mutex());
  const std::string kept = default_logger->name();
  spdlog::set_default_logger(std::move(default_logger));
  std::vector<std::string> names;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    if (l->name() != kept) names.push_back(l->name());
  });
  for (const auto& name : names) spdlog::drop(name);
}

void set_levels(spdlog::level::level_enum global,
                std::vector<std::pair<std::string, spdlog::level::level_enum>> per_target) {
  std::lock_guard lock(change_mutex());
  auto& levels = target_levels();
  levels = {per_target.begin(), per_target.end()};
  const std::string default_name = spdlog::default_logger()->name();
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    auto it = l->name() == default_name ? levels.end() : levels.find(l->name());
    l->set_level(it != levels.end() ? it->second : global);
  });
}

}  // namespace kelvarin_util::log
