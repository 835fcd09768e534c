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
//
// The other side: work that waits (for the disk, a lock held elsewhere, a
// thread) must never run on the loop thread. The daemon marks its loop
// thread (`mark_loop_thread`) from the moment it promises that; such work
// calls `check_off_loop`, which in builds with thread checks logs
// "<what> called on the loop thread", writes it to stderr and aborts when
// the calling thread carries the mark. Threads that never were marked (the
// pool, the store's writer, tests that run no daemon loop) pass.

#include <atomic>
#include <thread>

namespace kelvarin_util::runtime {

// True when this build runs the checks (for tests that provoke one).
bool thread_checks_enabled();

// Marks (or unmarks) the calling thread as the loop thread; a thread-local
// mark, so it holds for this thread only.
void mark_loop_thread(bool marked = true);
// Marks the calling thread as the loop thread for its own lifetime: the
// mark goes when it goes, also when an exception leaves the scope.
class LoopThreadMark {
 public:
  LoopThreadMark() { mark_loop_thread(true); }
  ~LoopThreadMark() { mark_loop_thread(false); }
  LoopThreadMark(const LoopThreadMark&) = delete;
  LoopThreadMark& operator=(const LoopThreadMark&) = delete;
};
// Aborts, in builds with thread checks, when called on the marked loop
// thread: `what` names the waiting work ("PendingWritesStore::flush"),
// `log_target` the component's log target (a literal).
void check_off_loop(const char* what, const char* log_target);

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
