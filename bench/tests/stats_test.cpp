/*
 * Checks nearest-rank percentiles, the mean, and very small and empty sample sets.
 */
#include "kelvarin_bench/stats.h"

#include <gtest/gtest.h>

namespace kelvarin_bench::stats {
namespace {

TEST(Stats, NearestRankPercentiles) {
  std::vector<double> samples;
  // Given in descending order to show that summarize sorts.
  for (int i = 100; i >= 1; --i) samples.push_back(i);  // unsorted on purpose
  const auto s = summarize(samples);
  EXPECT_EQ(s.count, 100u);
  // n = 100: p50 is rank 50, so 50, and p99 is rank 99, so 99; the mean is 5050/100 = 50.5.
  EXPECT_DOUBLE_EQ(s.p50, 50);
  EXPECT_DOUBLE_EQ(s.p99, 99);
  EXPECT_DOUBLE_EQ(s.max, 100);
  EXPECT_DOUBLE_EQ(s.mean, 50.5);
}

TEST(Stats, SmallAndEmptySamples) {
  EXPECT_DOUBLE_EQ(summarize({3.0}).p99, 3.0);
  const auto two = summarize({1.0, 9.0});
  // n = 2: p50 is rank ceil(1.0) = 1, so 1.0; p99 is rank ceil(1.98) = 2, so 9.0.
  EXPECT_DOUBLE_EQ(two.p50, 1.0);
  EXPECT_DOUBLE_EQ(two.p99, 9.0);
  // Empty input returns early with count 0, before any indexing.
  EXPECT_EQ(summarize({}).count, 0u);
}

}  // namespace
}  // namespace kelvarin_bench::stats
