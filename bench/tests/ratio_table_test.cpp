/*
 * Checks the ratio table's verdicts at the edges of each bound, and its exact Markdown output. row
 * builds rows that differ only in their figures and goal.
 */
#include "kelvarin_bench/ratio_table.h"

#include <gtest/gtest.h>

namespace kelvarin_bench::ratio_table {
namespace {

Row row(double daemon, double reference, Goal goal) {
  return Row{"m", daemon, reference, "u", goal, 1};
}

TEST(RatioTable, GoalsBoundTheRatioOrTheDaemonsFigure) {
  struct Case {
    double daemon, reference;
    Goal goal;
    bool met;
  };
  // The cases sit on the boundaries. 800/1000 = 0.8 meets at-least 0.8, so that bound is
  // inclusive. 30/20 = 1.5 meets at-most 1.5, but 31/20 = 1.55 does not. Below is strict, so 100
  // is not below 100.
  const Case cases[] = {
      // Throughput: the daemon's share of the reference's.
      {800, 1000, {Basis::kRatio, Bound::kAtLeast, 0.8}, true},
      {790, 1000, {Basis::kRatio, Bound::kAtLeast, 0.8}, false},
      // Latency and cost: how many times the reference's.
      {30, 20, {Basis::kRatio, Bound::kAtMost, 1.5}, true},
      {31, 20, {Basis::kRatio, Bound::kAtMost, 1.5}, false},
      // Absolute: the reference plays no part.
      {99.9, 1, {Basis::kDaemon, Bound::kBelow, 100}, true},
      {100, 1, {Basis::kDaemon, Bound::kBelow, 100}, false},
      {10, 0, {Basis::kDaemon, Bound::kAtMost, 10}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(met(row(c.daemon, c.reference, c.goal)), c.met)
        << c.daemon << " vs " << c.reference << " goal " << c.goal.value;
  }
  // No ratio without a reference figure, so no verdict on it.
  EXPECT_EQ(ratio(row(5, 0, {})), std::nullopt);
  // A goal on the ratio gets no verdict when the reference is 0, while a goal on the daemon's own
  // figure is still judged, as in the last case.
  EXPECT_EQ(met(row(5, 0, {Basis::kRatio, Bound::kAtMost, 2})), std::nullopt);
}

TEST(RatioTable, RendersOneLinePerRowWithRatioAndVerdict) {
  const std::vector<Row> rows = {
      Row{"HTTP", 470, 10000, "req/s", {Basis::kRatio, Bound::kAtLeast, 0.8}, 0},
      Row{"start-up", 150.25, 2.5, "ms", {Basis::kDaemon, Bound::kBelow, 100}, 1},
      Row{"idle", 0.5, 0, "%", {Basis::kRatio, Bound::kAtMost, 2}, 3},
  };
  // Ratios are daemon over reference: 470/10000 = 0.047 and 150.25/2.5 = 60.10. Each row's last
  // field matches the decimals shown: 0 gives 470, 1 gives 150.2, 3 gives 0.500. A zero reference
  // shows "-" for both ratio and verdict.
  EXPECT_EQ(render(rows),
            "| measure | daemon | reference | ratio | goal | met? |\n"
            "| --- | ---: | ---: | ---: | --- | --- |\n"
            "| HTTP | 470 req/s | 10000 req/s | 0.047 | ratio >= 0.8 | **no** |\n"
            "| start-up | 150.2 ms | 2.5 ms | 60.10 | < 100 ms | **no** |\n"
            "| idle | 0.500 % | 0.000 % | - | ratio <= 2 | - |\n");
}

}  // namespace
}  // namespace kelvarin_bench::ratio_table
