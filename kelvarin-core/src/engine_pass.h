// Internal: one pass of evaluations over the policy.
//
// A pass lives for one call of the engine (a tick, a state snapshot, a list
// of entries or groups, one entry's evaluation). The day's overrides, the
// day's usage and every subject's cooldown are read once for the whole pass
// (one query each instead of one per entry), and the group-level values that
// every member's evaluation needs - the group's cooldown and balance - the
// first time the pass needs them; all are kept for the rest of that pass. Every
// call of the engine starts a new pass, so nothing read outlives the call (a
// tick keeps only the set of available entries it worked out, and reads
// again whenever that set may have changed; see CoreEngine::tick). Within a call the engine
// lock is held and nothing is written, so the kept values are the ones a
// fresh read would give. The reads of a pass also share one read of the
// database (Store::read_batch) instead of taking it for each of them.
#pragma once

#include <optional>
#include <unordered_map>

#include "kelvarin_core/engine.h"
#include "kelvarin_util/ids.h"

namespace kelvarin_core::engine {

using kelvarin_util::ids::GroupId;

struct CoreEngine::Pass {
  // The pass's reads share one read of the database.
  explicit Pass(Store& store) : batch(store.read_batch()) {}

  kelvarin_store::traits::ReadBatch batch;
  // Set when a read of the pass failed: what it gave stands for this pass
  // only (a tick then keeps nothing for the next one).
  bool read_failed = false;

  // A value read at most once in the pass; `value` is none when the read
  // failed.
  template <class T>
  struct Once {
    bool read = false;
    std::optional<T> value;
  };

  struct GroupReads {
    // The cooldown end (from `cooldowns`).
    std::optional<std::optional<LocalDateTime>> cooldown_until;
    std::optional<TokenState> tokens;
  };

  // The day's overrides and usage, each listed with one query; `value` is
  // none when the listing failed.
  Once<std::unordered_map<LimitSubject, kelvarin_api::types::DailyOverride>> overrides_today;
  Once<std::unordered_map<EntryId, Duration>> usage_today;
  // When a listing failed (one damaged row fails the whole list), each
  // subject's override and each entry's usage is read on its own instead, so
  // that one damaged row costs only its own value, as with single reads.
  // The inner value is none when that read failed too.
  std::unordered_map<LimitSubject, std::optional<kelvarin_api::types::DailyOverride>>
      override_each;
  std::unordered_map<EntryId, std::optional<Duration>> usage_each;
  // Every subject's cooldown end, ended or not, listed with one query;
  // `value` is none when the listing failed. Then each subject's end is read
  // on its own (`cooldown_each`), and a failed read counts as none.
  Once<std::unordered_map<LimitSubject, LocalDateTime>> cooldowns;
  std::unordered_map<LimitSubject, std::optional<LocalDateTime>> cooldown_each;
  std::unordered_map<const Group*, GroupReads> groups;
  // The day's usage summed per group over its current members; empty when
  // the day's usage could not be read.
  std::optional<std::unordered_map<GroupId, Duration>> group_usage_today;
};

}  // namespace kelvarin_core::engine
