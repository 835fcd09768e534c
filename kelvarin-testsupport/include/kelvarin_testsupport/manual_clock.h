#pragma once

// `ManualClock`: a clock for the core engine that tests move by hand. Both
// readings start where the test puts them and change only through `set` and
// `advance`. Use from one thread (the engine's caller).

#include "kelvarin_core/engine.h"

namespace kelvarin_testsupport {

class ManualClock final : public kelvarin_core::engine::Clock {
 public:
  ManualClock(kelvarin_util::time::MonotonicInstant mono, kelvarin_util::time::LocalDateTime wall)
      : mono_(mono), wall_(wall) {}

  kelvarin_util::time::MonotonicInstant monotonic_now() override { return mono_; }
  kelvarin_util::time::LocalDateTime wall_now() override { return wall_; }

  void set(kelvarin_util::time::MonotonicInstant mono, kelvarin_util::time::LocalDateTime wall) {
    mono_ = mono;
    wall_ = wall;
  }
  // Moves both readings forward by `d`.
  void advance(kelvarin_util::time::Duration d) {
    mono_ = mono_.add(d);
    wall_ = wall_.add(d);
  }

 private:
  kelvarin_util::time::MonotonicInstant mono_;
  kelvarin_util::time::LocalDateTime wall_;
};

}  // namespace kelvarin_testsupport
