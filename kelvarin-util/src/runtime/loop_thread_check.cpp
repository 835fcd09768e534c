#include "kelvarin_util/runtime/loop_thread_check.h"

#include <cstdio>
#include <cstdlib>

#include "kelvarin_util/log.h"

namespace kelvarin_util::runtime {

namespace {
thread_local bool loop_thread_mark = false;
}  // namespace

void mark_loop_thread(bool marked) {
  loop_thread_mark = marked;
}

void check_off_loop(const char* what, const char* log_target) {
#if !defined(NDEBUG) || defined(KELVARIN_THREAD_CHECKS)
  if (!loop_thread_mark) return;
  // A programming error: the loop would stall here; say so, then stop.
  log::logger(log_target)->error("{} called on the loop thread", what);
  std::fprintf(stderr, "%s called on the loop thread\n", what);
  std::abort();
#else
  (void)what;
  (void)log_target;
#endif
}

bool thread_checks_enabled() {
#if !defined(NDEBUG) || defined(KELVARIN_THREAD_CHECKS)
  return true;
#else
  return false;
#endif
}

void LoopThreadCheck::check(const char* operation) const {
#if !defined(NDEBUG) || defined(KELVARIN_THREAD_CHECKS)
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id owner = owner_.load(std::memory_order_relaxed);
  if (owner == self) return;
  if (owner == std::thread::id() && owner_.compare_exchange_strong(owner, self)) return;
  // A programming error: say so where a crash report is read, then stop.
  log::logger(log_target_)->error("{} touched off the loop thread operation={}", state_, operation);
  std::fprintf(stderr, "%s touched off the loop thread operation=%s\n", state_, operation);
  std::abort();
#else
  (void)operation;
#endif
}

}  // namespace kelvarin_util::runtime
