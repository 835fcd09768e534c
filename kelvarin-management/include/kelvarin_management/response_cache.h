// The answers of the read methods kept as shared texts.
//
// A read answer (the state snapshot, the lists of entries and groups, one
// entry, the current session) is built by the engine and written to JSON
// text; with many clients asking at once, building it again for each of
// them was most of the loop thread's work. The cache keeps each answer's
// text, shared and never changed, for as long as nothing that feeds it has
// changed:
// - the generation: the engine's state generation (policy, environment
//   facts, the session slot) plus the store's write count (every write of
//   the store in front of the database, kelvarin_store::write_count); both
//   are raised where the state changes, so no caller has to remember to;
// - the clock: the wall clock's whole second and zone offset (availability
//   windows, the day, and what is left of a window are whole seconds; the
//   window boundaries lie on whole minutes), and the monotonic clock's
//   whole second (a running session's time left).
// So an answer is built at most once per second while nothing changes. The
// values shown to the nanosecond (a running session's time left, a
// cooldown's end compared with the clock) are those of the first read in
// that second.
//
// Keys: the method and its params value as given (their compact text), so
// a read at an explicit time and one at the default time are kept apart.
// Only answers written as text are kept; errors never are.
//
// Threading: loop thread only (the dispatcher's). The texts handed out may
// be read on any thread and outlive the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvarin_core::engine {
class Clock;
}

namespace kelvarin_management::response_cache {

// One answer's compact JSON text, valid UTF-8; never changed once shared.
using SharedText = std::shared_ptr<const std::string>;

// What a kept text is valid for.
struct Stamp {
  std::uint64_t generation = 0;
  std::int64_t wall_second = 0;
  std::int32_t wall_offset = 0;
  std::int64_t monotonic_second = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

class ResponseCache {
 public:
  // `generation` answers the current generation (see above); it must only
  // grow while the state it stands for changes. At most `capacity` answers
  // are kept; a new one beyond them starts the cache afresh.
  explicit ResponseCache(std::function<std::uint64_t()> generation, std::size_t capacity = 64);

  // The stamp of an answer built now, by the readings of `clock`.
  Stamp stamp(kelvarin_core::engine::Clock& clock) const;
  std::uint64_t generation() const { return generation_(); }

  // The text kept for `form` (method and params, see form_of) with exactly
  // this stamp; nullptr when there is none.
  SharedText find(std::string_view form, const Stamp& stamp) const;
  // Keeps `text` for `form` with `stamp`, replacing an older one.
  void keep(std::string_view form, const Stamp& stamp, SharedText text);

  // How many answers are kept (tests).
  std::size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    Stamp stamp;
    SharedText text;
  };
  // Looks a form up without making a string of it.
  struct FormHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view form) const {
      return std::hash<std::string_view>{}(form);
    }
  };
  std::function<std::uint64_t()> generation_;
  std::size_t capacity_;
  std::unordered_map<std::string, Kept, FormHash, std::equal_to<>> kept_;
};

}  // namespace kelvarin_management::response_cache
