// The table of the ratio benchmark: each measure of the daemon beside the
// same measure of a reference that does the least the same work can cost,
// their ratio, and whether the goal is met.
//
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvarin_bench::ratio_table {

// What a goal bounds and how.
enum class Basis {
  kRatio,   // daemon / reference
  kDaemon,  // the daemon's own figure
};
enum class Bound {
  kAtLeast,  // >=
  kAtMost,   // <=
  kBelow,    // <
};
struct Goal {
  Basis basis = Basis::kRatio;
  Bound bound = Bound::kAtMost;
  double value = 0;
};

struct Row {
  std::string measure;
  double daemon = 0;
  double reference = 0;
  std::string unit;  // of the daemon and reference figures, e.g. "req/s"
  Goal goal;
  int decimals = 1;  // of the daemon and reference figures
};

// daemon / reference; none when the reference figure is not positive.
std::optional<double> ratio(const Row& row);

// Whether the row meets its goal; none when its basis cannot be computed.
std::optional<bool> met(const Row& row);

// The goal as the table shows it: ">= 0.8", "<= 1.5x", "< 100 ms".
std::string describe(const Row& row);

// The whole Markdown table: measure | daemon | reference | ratio | goal |
// met?, one line per row.
std::string render(const std::vector<Row>& rows);

}  // namespace kelvarin_bench::ratio_table
