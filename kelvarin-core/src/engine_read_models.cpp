// Token administration and the read models every screen and transport shows.
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine_pass.h"
#include "engine_rules.h"
#include "kelvarin_core/engine.h"
#include "log.h"

namespace kelvarin_core::engine {

namespace audit = kelvarin_store::audit;
namespace reason = kelvarin_api::types::reason;
using detail::apply_quota_delta;

// Checks the subject and builds the token write without touching the store, so the check, the
// write (write_token_adjustment) and the audit with the returned status (finish_token_adjustment)
// can run as separate steps, as adjust_tokens chains them.
std::expected<TokenAdjustment, TokenAdjustError> CoreEngine::plan_token_adjustment(
    const LimitSubject& subject, std::int64_t delta_seconds, const LocalDateTime& now) const {
  // A null gate has two causes: the subject names a group or entry without a token gate
  // (NoTokenGate), or it names nothing in the policy at all (UnknownSubject).
  const TokensPolicy* gate = policy_.tokens_of(subject);
  if (!gate) {
    const bool exists =
        subject.is_group() ? policy_.get_group(kelvarin_util::ids::GroupId(subject.id())) != nullptr
                           : policy_.get_entry(EntryId(subject.id())) != nullptr;
    return std::unexpected(TokenAdjustError{
        exists ? TokenAdjustError::Kind::NoTokenGate : TokenAdjustError::Kind::UnknownSubject, {}});
  }
  std::optional<std::int64_t> cap;
  // The cap and the minimum are rounded up to whole seconds because balances are whole seconds: a
  // max_balance of 90.5 s gives a cap of 91.
  if (gate->max_balance) cap = detail::whole_secs_up(*gate->max_balance);
  // The empty key: applied whole, never recognised as a retry.
  kelvarin_store::traits::TokenSettlement write{
      "", subject, now.date, gate->carry_over, delta_seconds, cap,
      detail::whole_secs_up(gate->minimum)};
  return TokenAdjustment{*gate, std::move(write)};
}

// Any store error becomes StoreFailure carrying the store's own message; on success the balance
// state after the write is returned for the audit record.
std::expected<TokenState, TokenAdjustError> write_token_adjustment(
    Store& store, const TokenAdjustment& adjustment) {
  auto written = store.apply_token_settlement(adjustment.write);
  if (!written) {
    return std::unexpected(
        TokenAdjustError{TokenAdjustError::Kind::StoreFailure, written.error().message()});
  }
  if (!written->applied) {
    // An empty key is applied every time; a store that says otherwise did
    // not make the adjustment.
    return std::unexpected(TokenAdjustError{
        TokenAdjustError::Kind::StoreFailure,
        kelvarin_store::StoreError::database("the token adjustment was not applied").message()});
  }
  return written->state;
}

// The audit record takes the delta asked for and the balance the store reports; the status
// returned is then read for the settlement's day.
TokenStatus CoreEngine::finish_token_adjustment(const TokenAdjustment& adjustment,
                                                TokenState written) {
  append_audit(audit::TokensAdjusted{adjustment.write.subject, adjustment.write.delta_secs,
                                     written.balance});
  return token_status(adjustment.write.subject, adjustment.gate, adjustment.write.day);
}

// Each step runs only if the one before it succeeded, so a refused or failed write leaves no audit
// record.
std::expected<TokenStatus, TokenAdjustError> CoreEngine::adjust_tokens(const LimitSubject& subject,
                                                                       std::int64_t delta_seconds,
                                                                       const LocalDateTime& now) {
  auto adjustment = plan_token_adjustment(subject, delta_seconds, now);
  if (!adjustment) return std::unexpected(std::move(adjustment.error()));
  auto written = write_token_adjustment(*store_, *adjustment);
  if (!written) return std::unexpected(std::move(written.error()));
  return finish_token_adjustment(*adjustment, *written);
}

// All entries are evaluated in policy order against one Pass, so the day's overrides, usage and
// cooldowns are read once for the whole snapshot rather than once per entry.
ServiceStateSnapshot CoreEngine::get_state() const {
  const MonotonicInstant mono_now = clock_->monotonic_now();
  ServiceStateSnapshot snapshot;
  if (current_session_) snapshot.current_session = current_session_->to_session_info(mono_now);
  const LocalDateTime now = clock_->wall_now();
  snapshot.entries.reserve(policy_.entries.size());
  Pass pass(*store_);
  for (const Entry& entry : policy_.entries) {
    snapshot.entries.push_back(evaluate(entry, now, mono_now, pass, Detail::Full));
  }
  snapshot.internet_status = internet_status_views();
  snapshot.api_version = 1;
  snapshot.policy_loaded = true;
  snapshot.entry_count = policy_.entries.size();
  return snapshot;
}

// Like the entry list in get_state, but evaluated at the caller's `now`, while monotonic time
// still comes from the clock.
std::vector<EntryView> CoreEngine::list_entries(const LocalDateTime& now) const {
  const MonotonicInstant mono_now = clock_->monotonic_now();
  std::vector<EntryView> views;
  views.reserve(policy_.entries.size());
  Pass pass(*store_);
  for (const Entry& entry : policy_.entries) {
    views.push_back(evaluate(entry, now, mono_now, pass, Detail::Full));
  }
  return views;
}

std::vector<GroupView> CoreEngine::list_groups(const LocalDateTime& now) const {
  const LocalDate today = now.date;
  std::vector<GroupView> views;
  views.reserve(policy_.groups.size());
  // Each group's members in file order, from one walk over the entries.
  std::unordered_map<std::string_view, std::vector<EntryId>> members;
  for (const Entry& entry : policy_.entries) {
    // The keys are views into the policy's own group ids, which stay valid for this call because
    // the policy is not changed while it runs.
    if (entry.group) members[entry.group->value].push_back(entry.id);
  }
  Pass pass(*store_);
  for (const Group& group : policy_.groups) {
    // The group's override for today decides three things: availability false disables the group,
    // availability true forces it open, and the quota delta shifts its daily quota.
    const auto found = pass_override(group.subject(), today, pass);
    const std::optional<std::int64_t> delta = found ? found->quota_delta_seconds : std::nullopt;
    const bool disabled = found && found->availability == false;
    const bool forced = found && found->availability == true;

    GroupView view;
    view.group_id = group.id;
    view.label = group.label;
    // A disabled group shows only the manual reason; no other check is made, and enabled is then
    // false.
    if (disabled) {
      view.reasons.push_back(reason::ManuallyDisabled{today});
    } else {
      view.reasons = group_reasons(group, now, forced, delta, pass);
    }
    if (const auto found = members.find(group.id.value); found != members.end()) {
      view.member_ids = found->second;
    }
    view.enabled = view.reasons.empty();
    view.used_today = pass_group_usage(group, today, pass);
    if (group.limits.daily_quota) {
      // For example, a 3600 s quota with a delta of -600 shows 3000 s, a delta of -5000 shows
      // zero, and no override leaves 3600 s.
      view.daily_quota = apply_quota_delta(*group.limits.daily_quota, delta.value_or(0));
    }
    view.max_run_if_started_now = group_max_duration(group, now, delta, forced, pass);
    if (group.tokens) view.tokens = token_status(group.subject(), *group.tokens, today);
    views.push_back(std::move(view));
  }
  return views;
}

// Lists each distinct check target once, keyed by its raw text: the service-wide target first,
// then those of entries that require the internet, in entry order, each kept where it first
// appears.
std::vector<InternetStatusView> CoreEngine::internet_status_views() const {
  std::vector<const InternetCheckTarget*> targets;
  std::unordered_set<std::string_view> seen;  // one look per entry, not a scan of every target
  auto add = [&](const InternetCheckTarget& target) {
    if (seen.insert(target.raw).second) targets.push_back(&target);
  };
  if (policy_.service.internet.check) add(*policy_.service.internet.check);
  for (const Entry& entry : policy_.entries) {
    if (entry.internet.required && entry.internet.check) add(*entry.internet.check);
  }
  std::vector<InternetStatusView> views;
  views.reserve(targets.size());
  for (const InternetCheckTarget* target : targets) {
    // Each distinct target's availability is looked up exactly once.
    views.push_back(InternetStatusView{target->raw, internet_available(*target)});
  }
  return views;
}

}  // namespace kelvarin_core::engine
