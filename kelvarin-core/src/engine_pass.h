// Internal: one pass of evaluations over the policy.
//
// A pass lives for one call of the engine (a tick, a state snapshot, a list
// of entries or groups, one entry's evaluation). The group-level values that
// every member's evaluation needs - the group's override, cooldown, balance
// and the day's usage of its members - are read from the store the first
// time a pass needs them and then kept for the rest of that pass. Every
// call of the engine starts a new pass, so nothing outlives the call: the
// engine still reads the store again at every tick. Within a call the engine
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

  struct GroupReads {
    std::optional<std::optional<kelvarin_api::types::DailyOverride>> override_today;
    // The cooldown end; a failed read counts as none.
    std::optional<std::optional<LocalDateTime>> cooldown_until;
    std::optional<TokenState> tokens;
  };

  std::unordered_map<const Group*, GroupReads> groups;
  // The day's usage summed per group over its current members, from one
  // read of the day's usage for the whole pass; empty when that read failed.
  std::optional<std::unordered_map<GroupId, Duration>> group_usage_today;
};

}  // namespace kelvarin_core::engine
