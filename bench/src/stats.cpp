/*
 * Summarises benchmark samples. summarize sorts its own copy and takes the nearest-rank p50 and
 * p99, the max and the mean. describe prints p50, p99 and max with three decimals.
 */
#include "kelvarin_bench/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kelvarin_bench::stats {

// Nearest rank: rank = ceil(p/100 × n), clamped to 1..n. With n = 100 and p = 99 the rank is 99,
// so sorted[98]. The input must be sorted and non-empty; summarize checks for empty input.
double percentile(const std::vector<double>& sorted, double p) {
  const auto n = static_cast<double>(sorted.size());
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * n));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

Summary summarize(std::vector<double> samples) {
  Summary s;
  // Empty input gives a default Summary whose count is 0.
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.count = samples.size();
  s.p50 = percentile(samples, 50);
  s.p99 = percentile(samples, 99);
  s.max = samples.back();
  // The initial value 0.0 makes the sum in double.
  s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(s.count);
  return s;
}

// count and mean are not printed.
std::string describe(const Summary& s) {
  return fmt::format("p50 {:.3f}  p99 {:.3f}  max {:.3f}", s.p50, s.p99, s.max);
}

}  // namespace kelvarin_bench::stats
