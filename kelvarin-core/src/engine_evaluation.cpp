// Entry evaluation: may an entry start now, why not, and for how long.
//
// Reasons come in a fixed order: the group's (wrapped), disabled,
// unsupported kind, not ready, outside the window, internet, inputs, a
// running session, cooldown, and - unless an administrator forced the entry
// or its group open for the day - quota and tokens.
#include <algorithm>

#include "engine_rules.h"
#include "kelvarin_core/engine.h"

namespace kelvarin_core::engine {

namespace reason = kelvarin_api::types::reason;
using detail::apply_quota_delta;
using detail::gate_open;
using detail::take_min;

namespace {

ReasonCode wrap_group(const Group& group, ReasonCode inner) {
  return reason::GroupRestricted{group.id, group.label, std::move(inner)};
}

}  // namespace

EntryView CoreEngine::evaluate_entry(const Entry& entry, const LocalDateTime& now) const {
  return evaluate(entry, now, clock_->monotonic_now());
}

std::optional<ReasonCode> CoreEngine::internet_reason(const Entry& entry) const {
  if (!entry.internet.required) return std::nullopt;
  const auto& target = entry.internet.check ? entry.internet.check : policy_.service.internet.check;
  if (!target) return reason::InternetUnavailable{std::nullopt};
  if (internet_available(*target)) return std::nullopt;
  return reason::InternetUnavailable{target->raw};
}

EntryView CoreEngine::evaluate(const Entry& entry, const LocalDateTime& now,
                               MonotonicInstant mono_now) const {
  const LocalDate today = now.date;
  const Group* group = policy_.group_of(entry);
  const LimitSubject subject = entry.subject();

  EntryView view;
  view.entry_id = entry.id;
  view.label = entry.label;
  view.icon_ref = entry.icon;
  view.kind_tag = entry.kind.tag();
  if (entry.group) view.group = *entry.group;
  // The entry's own gate is shown on every path, read once more at the end.
  auto finish = [&]() -> EntryView {
    if (entry.tokens) view.tokens = token_status(subject, *entry.tokens, today);
    return std::move(view);
  };

  const auto entry_override = read_override(subject, today);
  std::optional<kelvarin_api::types::DailyOverride> group_override;
  if (group) group_override = read_override(group->subject(), today);

  // Manual switches come first and stand alone.
  if (entry_override && entry_override->availability == false) {
    view.reasons.push_back(reason::ManuallyDisabled{today});
    return finish();
  }
  if (group && group_override && group_override->availability == false) {
    view.reasons.push_back(wrap_group(*group, reason::ManuallyDisabled{today}));
    return finish();
  }
  const bool forced = (entry_override && entry_override->availability == true) ||
                      (group_override && group_override->availability == true);
  // A missing delta adds nothing, just like a zero one.
  const std::int64_t entry_delta =
      entry_override ? entry_override->quota_delta_seconds.value_or(0) : 0;
  const std::optional<std::int64_t> group_delta =
      group_override ? group_override->quota_delta_seconds : std::nullopt;

  auto& reasons = view.reasons;
  if (group) {
    for (auto& r : group_reasons(*group, now, forced, group_delta)) {
      reasons.push_back(wrap_group(*group, std::move(r)));
    }
  }
  if (!forced && entry.disabled) reasons.push_back(reason::Disabled{entry.disabled_reason});
  const auto kind = entry.kind.tag();
  if (!capabilities_.supports_kind(kind)) reasons.push_back(reason::UnsupportedKind{kind});
  if (auto it = kind_readiness_.find(kind); it != kind_readiness_.end() && !it->second) {
    reasons.push_back(reason::NotReady{kind});
  }
  if (!forced && !entry.availability.is_available(now)) {
    reasons.push_back(reason::OutsideTimeWindow{std::nullopt});
  }
  if (auto r = internet_reason(entry)) reasons.push_back(std::move(*r));
  if (connected_inputs_) {
    std::vector<InputDeviceType> missing;
    for (auto device : entry.requires_input) {
      if (!connected_inputs_->contains(device)) missing.push_back(device);
    }
    if (!missing.empty()) reasons.push_back(reason::RequiredInputUnavailable{std::move(missing)});
  }
  if (current_session_) {
    reasons.push_back(reason::SessionActive{current_session_->plan.entry_id,
                                            current_session_->remaining(mono_now)});
  }
  if (auto until = store_->get_cooldown_until(subject); until && *until && **until > now) {
    reasons.push_back(reason::CooldownActive{**until});
  }
  if (!forced) {
    if (entry.limits.daily_quota) {
      if (auto used = store_->get_usage(entry.id, today)) {
        const Duration quota = apply_quota_delta(*entry.limits.daily_quota, entry_delta);
        if (*used >= quota) reasons.push_back(reason::QuotaExhausted{*used, quota});
      }
    }
    if (entry.tokens) {
      const TokenState state = token_state_of(subject, entry.tokens->carry_over, today);
      if (!gate_open(state, *entry.tokens)) {
        reasons.push_back(reason::TokensInsufficient{state.balance, entry.tokens->minimum});
      }
    }
  }

  view.enabled = reasons.empty();
  if (!view.enabled) return finish();

  // The longest run: the smallest limit that applies; none means unlimited.
  std::optional<Duration> longest;
  take_min(longest, entry.limits.max_run);
  if (group) take_min(longest, group->limits.max_run);
  if (!forced) {
    take_min(longest, entry.availability.remaining_in_window(now));
    if (entry.limits.daily_quota) {
      if (auto used = store_->get_usage(entry.id, today)) {
        take_min(longest, apply_quota_delta(*entry.limits.daily_quota, entry_delta) - *used);
      }
    }
    if (entry.tokens) {
      take_min(longest, token_state_of(subject, entry.tokens->carry_over, today).balance);
    }
    if (group) take_min(longest, group_max_duration(*group, now, group_delta, false));
  }
  view.max_run_if_started_now = longest;
  return finish();
}

std::vector<ReasonCode> CoreEngine::group_reasons(const Group& group, const LocalDateTime& now,
                                                  bool forced,
                                                  std::optional<std::int64_t> quota_delta) const {
  std::vector<ReasonCode> reasons;
  const LimitSubject subject = group.subject();
  if (!forced && !group.availability.is_available(now)) {
    reasons.push_back(reason::OutsideTimeWindow{std::nullopt});
  }
  if (auto until = store_->get_cooldown_until(subject); until && *until && **until > now) {
    reasons.push_back(reason::CooldownActive{**until});
  }
  if (forced) return reasons;
  if (group.limits.daily_quota) {
    const Duration used = group_usage(group, now.date);
    const Duration quota = apply_quota_delta(*group.limits.daily_quota, quota_delta.value_or(0));
    if (used >= quota) reasons.push_back(reason::QuotaExhausted{used, quota});
  }
  if (group.tokens) {
    const TokenState state = token_state_of(subject, group.tokens->carry_over, now.date);
    if (!gate_open(state, *group.tokens)) {
      reasons.push_back(reason::TokensInsufficient{state.balance, group.tokens->minimum});
    }
  }
  return reasons;
}

Duration CoreEngine::group_usage(const Group& group, const LocalDate& day) const {
  auto rows = store_->get_all_usage_for_date(day);
  if (!rows) return Duration::zero();
  Duration total;
  for (const Entry& entry : policy_.entries) {
    if (entry.group != group.id) continue;
    const auto row = std::find_if(rows->begin(), rows->end(),
                                  [&](const auto& r) { return r.first == entry.id; });
    if (row != rows->end()) total = total.saturating_add(row->second);
  }
  return total;
}

std::optional<Duration> CoreEngine::group_max_duration(const Group& group, const LocalDateTime& now,
                                                       std::optional<std::int64_t> quota_delta,
                                                       bool forced) const {
  std::optional<Duration> longest = group.limits.max_run;
  if (forced) return longest;
  take_min(longest, group.availability.remaining_in_window(now));
  if (group.limits.daily_quota) {
    take_min(longest, apply_quota_delta(*group.limits.daily_quota, quota_delta.value_or(0)) -
                          group_usage(group, now.date));
  }
  if (group.tokens) {
    take_min(longest, token_state_of(group.subject(), group.tokens->carry_over, now.date).balance);
  }
  return longest;
}

TokenStatus CoreEngine::token_status(const LimitSubject& subject, const TokensPolicy& gate,
                                     const LocalDate& day) const {
  const TokenState state = token_state_of(subject, gate.carry_over, day);
  return TokenStatus{state.balance, gate.minimum, gate_open(state, gate), gate.max_balance,
                     gate.carry_over};
}

}  // namespace kelvarin_core::engine
