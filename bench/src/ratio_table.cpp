/*
 * Turns measured rows into a Markdown table, each row setting the daemon's figure beside a
 * reference figure. `ratio` divides daemon by reference, `met` checks the chosen figure, the ratio
 * or the daemon's own value, against the row's goal, and `render` writes one table line per row
 * from these two and the formatting helpers.
 */
#include "kelvarin_bench/ratio_table.h"

#include <fmt/format.h>

namespace kelvarin_bench::ratio_table {
namespace {

// Formats with the row's own number of decimals, e.g. 12.345 with 1 decimal and unit "us" gives
// "12.3 us"; an empty unit adds no trailing space.
std::string figure(double value, const Row& row) {
  std::string out = fmt::format("{:.{}f}", value, row.decimals);
  if (!row.unit.empty()) out += " " + row.unit;
  return out;
}

// Small ratios keep two significant digits: 0.047, not 0.05.
std::string ratio_text(double value) {
  if (value < 0.1) return fmt::format("{:.3f}", value);
  return fmt::format("{:.2f}", value);
}

// The trailing "?" covers a value outside the three enumerators, which the switch leaves without a
// return.
const char* bound_text(Bound bound) {
  switch (bound) {
    case Bound::kAtLeast:
      return ">=";
    case Bound::kAtMost:
      return "<=";
    case Bound::kBelow:
      return "<";
  }
  return "?";
}

}  // namespace

// No ratio for a reference that is zero, negative or NaN: the negated test catches NaN, which
// `reference <= 0` would let through.
std::optional<double> ratio(const Row& row) {
  if (!(row.reference > 0)) return std::nullopt;
  return row.daemon / row.reference;
}

// With a ratio goal and no ratio, the answer is empty, so `render` shows "-" rather than yes or
// no.
std::optional<bool> met(const Row& row) {
  std::optional<double> value =
      row.goal.basis == Basis::kRatio ? ratio(row) : std::optional<double>(row.daemon);
  if (!value) return std::nullopt;
  switch (row.goal.bound) {
    case Bound::kAtLeast:
      return *value >= row.goal.value;
    case Bound::kAtMost:
      return *value <= row.goal.value;
    case Bound::kBelow:
      return *value < row.goal.value;
  }
  return std::nullopt;
}

std::string describe(const Row& row) {
  if (row.goal.basis == Basis::kRatio) {
    return fmt::format("ratio {} {}", bound_text(row.goal.bound), row.goal.value);
  }
  std::string out = fmt::format("{} {}", bound_text(row.goal.bound), row.goal.value);
  if (!row.unit.empty()) out += " " + row.unit;
  return out;
}

// A missing ratio or verdict prints "-"; a goal not met is bolded.
std::string render(const std::vector<Row>& rows) {
  std::string out =
      "| measure | daemon | reference | ratio | goal | met? |\n"
      "| --- | ---: | ---: | ---: | --- | --- |\n";
  for (const auto& row : rows) {
    const auto r = ratio(row);
    const auto m = met(row);
    out += fmt::format("| {} | {} | {} | {} | {} | {} |\n", row.measure, figure(row.daemon, row),
                       figure(row.reference, row), r ? ratio_text(*r) : "-", describe(row),
                       m ? (*m ? "yes" : "**no**") : "-");
  }
  return out;
}

}  // namespace kelvarin_bench::ratio_table
