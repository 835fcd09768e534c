#pragma once

// LoopThreadCheck: state that only the loop thread may touch, unguarded,
// says so at run time.
//
// The first thread that calls `check` owns the state from then on (the loop
// thread, in the daemon: the state's first touch happens there). A later
// call from any other thread is a programming error: it is logged under the
// given log target as "<state> touched off the loop thread operation=<op>",
// written to stderr, and the process aborts rather than race.
//
// The check runs in builds with thread checks (NDEBUG unset, or
// KELVARIN_THREAD_CHECKS defined, which the build's option of that name does
// by default); elsewhere `check` does nothing. It costs one atomic load.
// `check` itself may be called from any thread.

#include <atomic>
#include <thread>

namespace kelvarin_util::runtime {

// True when this build runs the checks (for tests that provoke one).
bool thread_checks_enabled();

class LoopThreadCheck {
 public:
  // `state` names what is guarded ("Supervisor tables"), `log_target` the
  // log target of its component; both must outlive the check (literals).
  LoopThreadCheck(const char* state, const char* log_target)
      : state_(state), log_target_(log_target) {}
  LoopThreadCheck(const LoopThreadCheck&) = delete;
  LoopThreadCheck& operator=(const LoopThreadCheck&) = delete;

  void check(const char* operation) const;

 private:
  const char* state_;
  const char* log_target_;
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace kelvarin_util::runtime
