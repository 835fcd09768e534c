// Readers of the kernel's per-process text files under /proc, as pure
// functions of the text so that their corner cases can be tested.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvarin_bench::proc_text {

// utime + stime (clock ticks) of a /proc/<pid>/stat or
// /proc/<pid>/task/<tid>/stat line. The command name in parentheses may
// hold spaces and parentheses of its own; none when the line is cut short.
std::optional<std::uint64_t> cpu_ticks(std::string_view stat);

// Time on a CPU (ns), the first field of a schedstat line.
std::optional<std::uint64_t> run_nanos(std::string_view schedstat);

// voluntary_ctxt_switches of a status file: every time the task gave up
// its CPU to wait, that is every wake-up of a task that sleeps (being
// preempted is an involuntary switch, not a wake-up). None when the line is
// missing.
std::optional<std::uint64_t> voluntary_switches(std::string_view status);

}  // namespace kelvarin_bench::proc_text
