// What a session's end leaves behind besides its usage: tokens earned by the
// gates that reward the entry or its group, the entry's and its group's own
// gates charged, and cooldowns started.
//
// Store calls in this order: the overrides of the session's subjects; per
// gate (entries' gates in entry order, then groups' in group order) its
// deposit with its cap and ratchet as one settlement, then its charge as
// another; the entry's cooldown, then the group's. Each settlement is applied
// whole or not at all and carries a key of its own (the session, the gate,
// the step), so a store that retries it later, or a later run that settles
// the same session again, never applies it twice.
// Nothing else is transactional: a failure halfway leaves the earlier writes
// in place.
#include <algorithm>

#include "engine_rules.h"
#include "kelvarin_core/engine.h"
#include "log.h"

namespace kelvarin_core::engine {

using detail::engine_log;
using kelvarin_config::policy::LimitsPolicy;
using detail::whole_secs_up;
using kelvarin_store::traits::TokenSettlement;

namespace {

struct Gate {
  LimitSubject subject;
  const TokensPolicy* policy;
};

bool contains(const std::vector<LimitSubject>& subjects, const LimitSubject& s) {
  return std::find(subjects.begin(), subjects.end(), s) != subjects.end();
}

// One settlement step; a failure logs `failure_message` with the store's
// text and settlement goes on.
void settle(Store& store, const TokenSettlement& settlement, const char* failure_message) {
  if (auto outcome = store.apply_token_settlement(settlement); !outcome) {
    engine_log().warn("{} subject={} error={}", failure_message, settlement.subject.to_string(),
                      outcome.error().message());
  }
}

}  // namespace

void CoreEngine::settle_session_end(const SessionId& session_id, const EntryId& entry_id,
                                    Duration duration, const LocalDateTime& now,
                                    const LocalDate& today) {
  const Entry* entry = policy_.get_entry(entry_id);
  if (!entry) return;  // a reload removed it: no tokens move, no cooldown starts
  const Group* group = policy_.group_of(*entry);

  std::vector<LimitSubject> session_subjects{entry->subject()};
  if (entry->group) session_subjects.push_back(LimitSubject::group(*entry->group));

  // A day an administrator forced open is not charged to the gates.
  bool charge = true;
  for (const auto& subject : session_subjects) {
    const auto found = read_override(subject, today);
    if (found && found->availability == true) {
      charge = false;
      break;
    }
  }

  std::vector<Gate> gates;
  for (const Entry& e : policy_.entries) {
    if (e.tokens) gates.push_back({e.subject(), &*e.tokens});
  }
  for (const Group& g : policy_.groups) {
    if (g.tokens) gates.push_back({g.subject(), &*g.tokens});
  }

  const std::uint64_t secs = duration.secs;  // balances move in whole seconds
  for (const Gate& gate : gates) {
    const TokensPolicy& policy = *gate.policy;
    const std::string key = session_id.to_string() + "/" + gate.subject.to_string();
    const bool rewards = std::any_of(session_subjects.begin(), session_subjects.end(),
                                     [&](const auto& s) { return contains(policy.from, s); });
    if (rewards) {
      const std::uint64_t earned = detail::earned_seconds(policy.earn_ratio, secs);
      if (earned > 0) {
        std::optional<std::int64_t> cap;
        if (policy.max_balance) cap = whole_secs_up(*policy.max_balance);
        settle(*store_,
               TokenSettlement{key + "/earn", gate.subject, today, policy.carry_over,
                               detail::positive_delta(earned), cap, whole_secs_up(policy.minimum)},
               "Failed to bank earned tokens");
      }
    }
    if (charge && contains(session_subjects, gate.subject)) {
      settle(*store_,
             TokenSettlement{key + "/charge", gate.subject, today, policy.carry_over,
                             detail::negative_delta(secs), std::nullopt, std::nullopt},
             "Failed to spend token balance");
    }
  }

  auto start_cooldown = [&](const LimitSubject& subject, const LimitsPolicy& limits) {
    if (!limits.cooldown) return;
    if (duration < limits.cooldown_min_session) {
      engine_log().info(
          "Session too short to start a cooldown subject={} duration_secs={} min_session_secs={}",
          subject.to_string(), duration.secs, limits.cooldown_min_session.secs);
      return;
    }
    const LocalDateTime until = session::saturating_wall_add(now, *limits.cooldown);
    (void)store_->set_cooldown_until(subject, until);
  };
  start_cooldown(entry->subject(), entry->limits);
  if (group) start_cooldown(group->subject(), group->limits);
}

}  // namespace kelvarin_core::engine
