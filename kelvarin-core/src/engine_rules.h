// Internal: the small arithmetic rules the engine's operations share.
// Everything here saturates instead of overflowing.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "kelvarin_config/policy.h"
#include "kelvarin_store/traits.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

namespace kelvarin_core::detail {

using kelvarin_util::time::Duration;

// A gate is open when its balance is above zero and it is either ratcheted
// or holds at least the minimum. A zero balance always closes it.
inline bool gate_open(const kelvarin_store::traits::TokenState& state,
                      const kelvarin_config::policy::TokensPolicy& gate) {
  if (state.balance.is_zero()) return false;
  return state.ratcheted || state.balance >= gate.minimum;
}

// The day's quota after an override's delta: a positive delta adds
// (saturating), a negative one takes away down to zero; zero (also for no
// override) changes nothing.
inline Duration apply_quota_delta(Duration quota, std::int64_t delta) {
  if (delta == 0) return quota;
  if (delta > 0)
    return quota.saturating_add(Duration::from_secs(static_cast<std::uint64_t>(delta)));
  // |delta| without overflow at INT64_MIN.
  const std::uint64_t cut = static_cast<std::uint64_t>(-(delta + 1)) + 1;
  if (quota.secs < cut) return Duration::zero();
  return Duration{quota.secs - cut, quota.nanos};
}

// The smaller of a running minimum and a new optional term.
inline void take_min(std::optional<Duration>& smallest, std::optional<Duration> term) {
  if (!term) return;
  if (!smallest || *term < *smallest) smallest = term;
}

// Whole seconds as a positive store delta, saturating at INT64_MAX.
inline std::int64_t positive_delta(std::uint64_t secs) {
  return secs > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(secs);
}
// Whole seconds as a negative store delta, saturating at -INT64_MAX.
inline std::int64_t negative_delta(std::uint64_t secs) {
  return -positive_delta(secs);
}

// A policy duration as the whole seconds a balance compares with: a
// balance of whole seconds is above 90.5 s exactly when it is above 91 s.
inline std::int64_t whole_secs_up(Duration d) {
  return positive_delta(d.nanos > 0 ? d.secs + (d.secs < UINT64_MAX ? 1 : 0) : d.secs);
}

// floor(ratio x secs) as unsigned seconds; negative and NaN give zero,
// values beyond the range the largest value.
inline std::uint64_t earned_seconds(double ratio, std::uint64_t secs) {
  const double product = std::floor(ratio * static_cast<double>(secs));
  if (!(product > 0.0)) return 0;
  if (product >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(product);
}

// {"a", "b"}: a set of ids for log lines.
inline std::string format_ids(const std::set<kelvarin_util::ids::EntryId>& ids) {
  std::string out = "{";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += id.value;
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace kelvarin_core::detail
