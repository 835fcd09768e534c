/*
 * Polls a condition every 10 ms until it holds or a steady-clock deadline passes.
 */
#include "kelvarin_testsupport/wait.h"

#include <thread>

namespace kelvarin_testsupport {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so a zero timeout still tests once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kelvarin_testsupport
