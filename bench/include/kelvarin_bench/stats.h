// Summaries of measured samples: percentiles by the nearest-rank rule.
//
// Plain values; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelvarin_bench::stats {

struct Summary {
  std::size_t count = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
  double mean = 0;
};

// The nearest-rank percentile `p` (0 < p <= 100) of `sorted` (ascending,
// not empty).
double percentile(const std::vector<double>& sorted, double p);

// All zero for no samples.
Summary summarize(std::vector<double> samples);

// "p50 0.123  p99 0.456  max 1.234" in the samples' unit, three decimals.
std::string describe(const Summary& s);

}  // namespace kelvarin_bench::stats
