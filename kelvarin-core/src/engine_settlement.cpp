// What a session's end leaves behind besides its usage: tokens earned by the
// gates that reward the entry or its group, the entry's and its group's own
// gates charged, and cooldowns started.
//
// Store calls in this order: the overrides of the session's subjects; per
// gate (entries' gates in entry order, then groups' in group order) its
// deposit, cap and ratchet, then its charge; the entry's cooldown, then the
// group's. Nothing here is transactional: a failure halfway leaves the
// earlier writes in place.
#include <algorithm>

#include "engine_rules.h"
#include "kelvarin_core/engine.h"
#include "log.h"

namespace kelvarin_core::engine {

using detail::engine_log;
using kelvarin_config::policy::LimitsPolicy;

namespace {

struct Gate {
  LimitSubject subject;
  const TokensPolicy* policy;
};

bool contains(const std::vector<LimitSubject>& subjects, const LimitSubject& s) {
  return std::find(subjects.begin(), subjects.end(), s) != subjects.end();
}

}  // namespace

TokenState CoreEngine::cap_and_ratchet(const LimitSubject& subject, const TokensPolicy& gate,
                                       const LocalDate& day, TokenState balance) const {
  if (gate.max_balance && balance.balance > *gate.max_balance) {
    const Duration excess = balance.balance - *gate.max_balance;
    if (auto capped =
            adjust_balance(subject, day, gate.carry_over, detail::negative_delta(excess.secs),
                           "Failed to cap token balance")) {
      balance = *capped;
    }
  }
  if (balance.balance >= gate.minimum) {
    if (auto set = store_->set_token_ratchet(subject, day, gate.carry_over); !set) {
      engine_log().warn("Failed to record token gate unlock subject={} error={}",
                        subject.to_string(), set.error().message());
    }
  }
  return balance;
}

void CoreEngine::settle_session_end(const EntryId& entry_id, Duration duration,
                                    const LocalDateTime& now, const LocalDate& today) {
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
    const bool rewards = std::any_of(session_subjects.begin(), session_subjects.end(),
                                     [&](const auto& s) { return contains(policy.from, s); });
    if (rewards) {
      const std::uint64_t earned = detail::earned_seconds(policy.earn_ratio, secs);
      if (earned > 0) {
        if (auto banked =
                adjust_balance(gate.subject, today, policy.carry_over,
                               detail::positive_delta(earned), "Failed to bank earned tokens")) {
          cap_and_ratchet(gate.subject, policy, today, *banked);
        }
      }
    }
    if (charge && contains(session_subjects, gate.subject)) {
      adjust_balance(gate.subject, today, policy.carry_over, detail::negative_delta(secs),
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
