#pragma once
// The clock a process's start time is read on: /proc/<pid>/stat gives it in clock ticks since
// boot (boot time, so suspend counts). Tests that need a process to start in a later tick than
// another wait on this clock instead of sleeping a guessed while.

#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace kelvarin_host_linux::tests {

// Clock ticks since boot now, rounded down as the kernel rounds a start time.
inline uint64_t boot_ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  const uint64_t nanoseconds_per_tick = 1'000'000'000 / hz;
  return static_cast<uint64_t>(now.tv_sec) * hz +
         static_cast<uint64_t>(now.tv_nsec) / nanoseconds_per_tick;
}

}  // namespace kelvarin_host_linux::tests
