/*
 * Caches response text by request form, usable only while the caller's stamp still matches: stamp
 * gathers the generation callback and clock readings, find returns the kept text or nullptr on a
 * mismatch, and keep stores or replaces a form's text under a new stamp.
 */
#include "kelvarin_management/response_cache.h"

#include <utility>

#include "kelvarin_core/engine.h"

namespace kelvarin_management::response_cache {

ResponseCache::ResponseCache(std::function<std::uint64_t()> generation, std::size_t capacity)
    : generation_(std::move(generation)), capacity_(capacity == 0 ? 1 : capacity) {}

Stamp ResponseCache::stamp(kelvarin_core::engine::Clock& clock) const {
  Stamp s;
  s.generation = generation_();
  const auto wall = clock.wall_now();
  s.wall_second = wall.unix_seconds();
  s.wall_offset = wall.offset_seconds;
  s.monotonic_second = clock.monotonic_now().secs;
  return s;
}

SharedText ResponseCache::find(std::string_view form, const Stamp& stamp) const {
  auto it = kept_.find(form);
  if (it == kept_.end() || !(it->second.stamp == stamp)) return nullptr;
  return it->second.text;
}

void ResponseCache::keep(std::string_view form, const Stamp& stamp, SharedText text) {
  auto it = kept_.find(form);
  if (it != kept_.end()) {
    it->second = Kept{stamp, std::move(text)};
    return;
  }
  // A full cache is cleared entirely before a new form is added; e.g. with capacity 2 holding a
  // and b, keeping c leaves only c.
  if (kept_.size() >= capacity_) kept_.clear();
  kept_.emplace(std::string(form), Kept{stamp, std::move(text)});
}

}  // namespace kelvarin_management::response_cache
