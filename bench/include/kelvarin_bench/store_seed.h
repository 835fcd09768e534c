// The stored history the engine benchmarks evaluate against: usage for every
// third entry, a cooldown for one in ten, token balances where an entry has
// tokens, and an override for one in 25, all dated today.
#pragma once

#include "kelvarin_config/policy.h"
#include "kelvarin_store/traits.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

namespace kelvarin_bench {

inline void seed_store(kelvarin_store::traits::Store& store,
                       const kelvarin_config::policy::Policy& policy) {
  using kelvarin_util::ids::LimitSubject;
  using kelvarin_util::time::Duration;
  const auto now = kelvarin_util::time::now();
  std::size_t i = 0;
  for (const auto& entry : policy.entries) {
    const auto subject = LimitSubject::entry(entry.id);
    if (i % 3 == 0) (void)store.add_usage(entry.id, now.date, Duration::from_secs(600 + i));
    if (i % 10 == 5) (void)store.set_cooldown_until(subject, now.add_seconds(900));
    if (entry.tokens) (void)store.adjust_token_balance(subject, now.date, false, 400);
    if (i % 25 == 1) (void)store.upsert_daily_override(subject, now.date, true, 600);
    ++i;
  }
}

}  // namespace kelvarin_bench
