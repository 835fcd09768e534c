#include "kelvarin_bench/proc_text.h"

#include <gtest/gtest.h>

namespace kelvarin_bench::proc_text {
namespace {

TEST(ProcText, CpuTicksAreUtimePlusStimeAfterTheCommand) {
  // A command with blanks and parentheses of its own shifts every field
  // for a reader that splits the whole line on blanks.
  const std::string stat =
      "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 1000 0 0 0 17 5 0 0 20 0 3 0 100 1000000 200";
  EXPECT_EQ(cpu_ticks(stat), 22u);
  EXPECT_EQ(cpu_ticks("7 (kelvarind) R 1 7 7 0 -1 0 0 0 0 0 123456789012 1 0 0"), 123456789013u);
  EXPECT_EQ(cpu_ticks("7 (kelvarind) R 1 7 7 0 -1 0 0 0 0 0 17"), std::nullopt);  // cut short
  EXPECT_EQ(cpu_ticks(""), std::nullopt);
}

TEST(ProcText, RunNanosIsTheFirstSchedstatField) {
  EXPECT_EQ(run_nanos("123456789 2000 17\n"), 123456789u);
  EXPECT_EQ(run_nanos(""), std::nullopt);
}

TEST(ProcText, VoluntarySwitchesOnly) {
  // The kernel lists the nonvoluntary count last; a reader that matches the
  // key anywhere in a line takes it for the voluntary one.
  EXPECT_EQ(voluntary_switches("Name:\tkelvarind\n"
                               "Threads:\t4\n"
                               "voluntary_ctxt_switches:\t150\n"
                               "nonvoluntary_ctxt_switches:\t7\n"),
            150u);
  EXPECT_EQ(voluntary_switches("nonvoluntary_ctxt_switches:\t7\n"
                               "voluntary_ctxt_switches:\t150"),
            150u);
  EXPECT_EQ(voluntary_switches("nonvoluntary_ctxt_switches:\t7\n"), std::nullopt);
}

}  // namespace
}  // namespace kelvarin_bench::proc_text
