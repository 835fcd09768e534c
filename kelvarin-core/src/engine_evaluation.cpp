// Entry evaluation: may an entry start now, why not, and for how long.
//
// Reasons come in a fixed order: the group's (wrapped), disabled,
// unsupported kind, not ready, outside the window, internet, inputs, a
// running session, cooldown, and - unless an administrator forced the entry
// or its group open for the day - quota and tokens.
//
// Each evaluation reads every value of the entry from the store at most
// once; the day's overrides, usage and cooldowns are listed once per pass and
// the group's values read once per pass (engine_pass.h).
#include <algorithm>

#include "engine_pass.h"
#include "engine_rules.h"
#include "kelvarin_core/engine.h"

namespace kelvarin_core::engine {

namespace reason = kelvarin_api::types::reason;
using detail::apply_quota_delta;
using detail::gate_open;
using detail::take_min;
using kelvarin_api::types::DailyOverride;

namespace {

ReasonCode wrap_group(const Group& group, ReasonCode inner) {
  return reason::GroupRestricted{group.id, group.label, std::move(inner)};
}

TokenStatus status_of(const TokenState& state, const TokensPolicy& gate) {
  return TokenStatus{state.balance, gate.minimum, gate_open(state, gate), gate.max_balance,
                     gate.carry_over};
}

}  // namespace

EntryView CoreEngine::evaluate_entry(const Entry& entry, const LocalDateTime& now) const {
  Pass pass(*store_);
  return evaluate(entry, now, clock_->monotonic_now(), pass, Detail::Full);
}

std::optional<const InternetCheckTarget*> CoreEngine::missing_internet(const Entry& entry) const {
  if (!entry.internet.required) return std::nullopt;
  const auto& target = entry.internet.check ? entry.internet.check : policy_.service.internet.check;
  if (!target) return nullptr;
  if (internet_available(*target)) return std::nullopt;
  return &*target;
}

EntryView CoreEngine::evaluate(const Entry& entry, const LocalDateTime& now,
                               MonotonicInstant mono_now, Pass& pass, Detail detail) const {
  const LocalDate today = now.date;
  const bool full = detail == Detail::Full;
  // The policy's own entries have their group and subject at hand; any
  // other entry is looked up.
  const EntryLinks* links = links_of(entry);
  const Group* group = links ? links->group : policy_.group_of(entry);
  std::optional<LimitSubject> own_subject;
  const LimitSubject& subject = links ? links->subject : own_subject.emplace(entry.subject());

  // The tick asks only whether anything stands in the way: it gets `enabled`
  // alone, and no text of the entry (label, icon, reasons) is copied for it.
  EntryView view;
  if (full) {
    view.entry_id = entry.id;
    view.label = entry.label;
    view.icon_ref = entry.icon;
    view.kind_tag = entry.kind.tag();
    if (entry.group) view.group = *entry.group;
  }
  bool blocked = false;
  // Records one reason; `make` builds it only when the view shows reasons.
  auto add = [&](auto make) {
    blocked = true;
    if (full) view.reasons.push_back(make());
  };

  // The entry's balance, read at most once.
  std::optional<TokenState> own_tokens;
  auto tokens_now = [&]() -> const TokenState& {
    if (!own_tokens) {
      own_tokens = token_state_of(subject, entry.tokens->carry_over, today, &pass.read_failed);
    }
    return *own_tokens;
  };
  // The entry's own gate is shown on every path.
  auto finish = [&]() -> EntryView {
    if (entry.tokens && full) {
      const TokenState& state = tokens_now();
      view.tokens =
          TokenStatus{state.balance, entry.tokens->minimum, gate_open(state, *entry.tokens),
                      entry.tokens->max_balance, entry.tokens->carry_over};
    }
    return std::move(view);
  };

  const auto entry_override = pass_override(subject, today, pass);
  std::optional<DailyOverride> group_override;
  if (group) {
    group_override = links ? pass_override(*links->group_subject, today, pass)
                           : pass_override(group->subject(), today, pass);
  }

  // Manual switches come first and stand alone.
  if (entry_override && entry_override->availability == false) {
    add([&] { return reason::ManuallyDisabled{today}; });
    return finish();
  }
  if (group && group_override && group_override->availability == false) {
    add([&] { return wrap_group(*group, reason::ManuallyDisabled{today}); });
    return finish();
  }
  const bool forced = (entry_override && entry_override->availability == true) ||
                      (group_override && group_override->availability == true);
  // A missing delta adds nothing, just like a zero one.
  const std::int64_t entry_delta =
      entry_override ? entry_override->quota_delta_seconds.value_or(0) : 0;
  const std::optional<std::int64_t> group_delta =
      group_override ? group_override->quota_delta_seconds : std::nullopt;

  if (group) {
    for (auto& r : group_reasons(*group, now, forced, group_delta, pass)) {
      add([&] { return wrap_group(*group, std::move(r)); });
    }
  }
  if (!forced && entry.disabled) add([&] { return reason::Disabled{entry.disabled_reason}; });
  const auto kind = entry.kind.tag();
  if (!capabilities_.supports_kind(kind)) add([&] { return reason::UnsupportedKind{kind}; });
  if (auto it = kind_readiness_.find(kind); it != kind_readiness_.end() && !it->second) {
    add([&] { return reason::NotReady{kind}; });
  }
  if (!forced && !entry.availability.is_available(now)) {
    add([&] { return reason::OutsideTimeWindow{std::nullopt}; });
  }
  if (auto target = missing_internet(entry)) {
    add([&] {
      return reason::InternetUnavailable{*target ? std::optional((*target)->raw) : std::nullopt};
    });
  }
  if (connected_inputs_) {
    std::vector<InputDeviceType> missing;
    for (auto device : entry.requires_input) {
      if (!connected_inputs_->contains(device)) missing.push_back(device);
    }
    if (!missing.empty()) {
      add([&] { return reason::RequiredInputUnavailable{std::move(missing)}; });
    }
  }
  if (current_session_) {
    add([&] {
      return reason::SessionActive{current_session_->plan.entry_id,
                                   current_session_->remaining(mono_now)};
    });
  }
  if (auto until = pass_cooldown(subject, pass); until && *until > now) {
    add([&] { return reason::CooldownActive{*until}; });
  }
  // The day's usage, read once; none when the read failed.
  std::optional<Duration> used;
  if (!forced && entry.limits.daily_quota) used = pass_usage(entry.id, today, pass);
  if (!forced) {
    if (used) {
      const Duration quota = apply_quota_delta(*entry.limits.daily_quota, entry_delta);
      if (*used >= quota) add([&] { return reason::QuotaExhausted{*used, quota}; });
    }
    if (entry.tokens) {
      const TokenState& state = tokens_now();
      if (!gate_open(state, *entry.tokens)) {
        add([&] { return reason::TokensInsufficient{state.balance, entry.tokens->minimum}; });
      }
    }
  }

  view.enabled = !blocked;
  if (!view.enabled || !full) return finish();

  // The longest run: the smallest limit that applies; none means unlimited.
  std::optional<Duration> longest;
  take_min(longest, entry.limits.max_run);
  if (group) take_min(longest, group->limits.max_run);
  if (!forced) {
    take_min(longest, entry.availability.remaining_in_window(now));
    if (used) take_min(longest, apply_quota_delta(*entry.limits.daily_quota, entry_delta) - *used);
    if (entry.tokens) take_min(longest, tokens_now().balance);
    if (group) take_min(longest, group_max_duration(*group, now, group_delta, false, pass));
  }
  view.max_run_if_started_now = longest;
  return finish();
}

std::vector<ReasonCode> CoreEngine::group_reasons(const Group& group, const LocalDateTime& now,
                                                  bool forced,
                                                  std::optional<std::int64_t> quota_delta,
                                                  Pass& pass) const {
  std::vector<ReasonCode> reasons;
  if (!forced && !group.availability.is_available(now)) {
    reasons.push_back(reason::OutsideTimeWindow{std::nullopt});
  }
  if (auto until = pass_group_cooldown(group, pass); until && *until > now) {
    reasons.push_back(reason::CooldownActive{*until});
  }
  if (forced) return reasons;
  if (group.limits.daily_quota) {
    const Duration used = pass_group_usage(group, now.date, pass);
    const Duration quota = apply_quota_delta(*group.limits.daily_quota, quota_delta.value_or(0));
    if (used >= quota) reasons.push_back(reason::QuotaExhausted{used, quota});
  }
  if (group.tokens) {
    const TokenState state = pass_group_tokens(group, now.date, pass);
    if (!gate_open(state, *group.tokens)) {
      reasons.push_back(reason::TokensInsufficient{state.balance, group.tokens->minimum});
    }
  }
  return reasons;
}

std::optional<Duration> CoreEngine::group_max_duration(const Group& group, const LocalDateTime& now,
                                                       std::optional<std::int64_t> quota_delta,
                                                       bool forced, Pass& pass) const {
  std::optional<Duration> longest = group.limits.max_run;
  if (forced) return longest;
  take_min(longest, group.availability.remaining_in_window(now));
  if (group.limits.daily_quota) {
    take_min(longest, apply_quota_delta(*group.limits.daily_quota, quota_delta.value_or(0)) -
                          pass_group_usage(group, now.date, pass));
  }
  if (group.tokens) take_min(longest, pass_group_tokens(group, now.date, pass).balance);
  return longest;
}

TokenStatus CoreEngine::token_status(const LimitSubject& subject, const TokensPolicy& gate,
                                     const LocalDate& day) const {
  return status_of(token_state_of(subject, gate.carry_over, day), gate);
}

// ---- the group's values in a pass ----

std::optional<DailyOverride> CoreEngine::pass_override(const LimitSubject& subject,
                                                       const LocalDate& day, Pass& pass) const {
  auto& kept = pass.overrides_today;
  if (!kept.read) {
    kept.read = true;
    if (auto rows = store_->list_daily_overrides(day)) {
      auto& found = kept.value.emplace();
      for (auto& row : *rows) {
        LimitSubject key = row.subject;
        found.insert_or_assign(std::move(key), std::move(row));
      }
    } else {
      pass.read_failed = true;
    }
  }
  if (kept.value) {
    const auto it = kept.value->find(subject);
    if (it == kept.value->end()) return std::nullopt;
    return it->second;
  }
  // The listing failed: this subject's own read decides; a failed read
  // counts as no override.
  auto [it, inserted] = pass.override_each.try_emplace(subject);
  if (inserted) it->second = read_override(subject, day);
  return it->second;
}

std::optional<Duration> CoreEngine::pass_usage(const EntryId& entry, const LocalDate& day,
                                               Pass& pass) const {
  if (const auto* by_entry = pass_day_usage(day, pass)) {
    const auto it = by_entry->find(entry);
    return it == by_entry->end() ? Duration::zero() : it->second;
  }
  // The day's listing failed: this entry's own read decides.
  auto [it, inserted] = pass.usage_each.try_emplace(entry);
  if (inserted) {
    if (auto used = store_->get_usage(entry, day)) it->second = *used;
  }
  return it->second;
}

const std::unordered_map<EntryId, Duration>* CoreEngine::pass_day_usage(const LocalDate& day,
                                                                        Pass& pass) const {
  auto& kept = pass.usage_today;
  if (!kept.read) {
    kept.read = true;
    if (auto rows = store_->get_all_usage_for_date(day)) {
      auto& by_entry = kept.value.emplace();
      by_entry.reserve(rows->size());
      // The first row of an entry counts.
      for (auto& [id, used] : *rows) by_entry.emplace(std::move(id), used);
    } else {
      pass.read_failed = true;
    }
  }
  return kept.value ? &*kept.value : nullptr;
}

std::optional<LocalDateTime> CoreEngine::pass_cooldown(const LimitSubject& subject,
                                                       Pass& pass) const {
  auto& kept = pass.cooldowns;
  if (!kept.read) {
    kept.read = true;
    if (auto rows = store_->list_cooldowns()) {
      auto& found = kept.value.emplace();
      found.reserve(rows->size());
      for (auto& [key, until] : *rows) found.insert_or_assign(std::move(key), until);
    } else {
      pass.read_failed = true;
    }
  }
  if (kept.value) {
    const auto it = kept.value->find(subject);
    if (it == kept.value->end()) return std::nullopt;
    return it->second;
  }
  // The listing failed: this subject's own read decides; a failed read
  // counts as no cooldown.
  auto [it, inserted] = pass.cooldown_each.try_emplace(subject);
  if (inserted) {
    if (auto read = store_->get_cooldown_until(subject)) it->second = *read;
  }
  return it->second;
}

std::optional<LocalDateTime> CoreEngine::pass_group_cooldown(const Group& group, Pass& pass) const {
  auto& kept = pass.groups[&group].cooldown_until;
  if (!kept) kept = pass_cooldown(group.subject(), pass);
  return *kept;
}

TokenState CoreEngine::pass_group_tokens(const Group& group, const LocalDate& day,
                                         Pass& pass) const {
  auto& kept = pass.groups[&group].tokens;
  if (!kept) {
    kept = token_state_of(group.subject(), group.tokens->carry_over, day, &pass.read_failed);
  }
  return *kept;
}

Duration CoreEngine::pass_group_usage(const Group& group, const LocalDate& day, Pass& pass) const {
  if (!pass.group_usage_today) {
    auto& totals = pass.group_usage_today.emplace();
    // Sum of the day's usage rows of the group's current members; when the
    // day's rows cannot be read every group counts as unused.
    if (const auto* by_entry = pass_day_usage(day, pass)) {
      for (const Entry& entry : policy_.entries) {
        if (!entry.group) continue;
        const auto it = by_entry->find(entry.id);
        if (it == by_entry->end()) continue;
        auto& total = totals[*entry.group];
        total = total.saturating_add(it->second);
      }
    }
  }
  const auto found = pass.group_usage_today->find(group.id);
  return found == pass.group_usage_today->end() ? Duration::zero() : found->second;
}

}  // namespace kelvarin_core::engine
