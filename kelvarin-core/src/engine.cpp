// CoreEngine: construction, policy reload, the environment inputs and the
// shared store helpers. Evaluation, the running session, settlement and the
// read models live in the engine_*.cpp files beside this one.
#include "kelvarin_core/engine.h"

#include <functional>
#include <string_view>
#include <unordered_map>

#include "kelvarin_store/write_count.h"
#include "log.h"

namespace kelvarin_core::engine {

namespace audit = kelvarin_store::audit;
using detail::engine_log;

namespace {

class SystemClock final : public Clock {
 public:
  MonotonicInstant monotonic_now() override { return MonotonicInstant::now(); }
  LocalDateTime wall_now() override { return kelvarin_util::time::now(); }
};

}  // namespace

// Every call returns the same SystemClock, created on first use; the constructor falls back to it
// when given a null clock.
std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// Points into `value` when the decision is Approved, otherwise null; the pointer is valid only
// while this decision lives unchanged.
const SessionPlan* LaunchDecision::plan() const {
  const auto* approved = std::get_if<Approved>(&value);
  return approved ? &approved->plan : nullptr;
}

// The Denied counterpart of plan(): null for an approved decision.
const std::vector<ReasonCode>* LaunchDecision::reasons() const {
  const auto* denied = std::get_if<Denied>(&value);
  return denied ? &denied->reasons : nullptr;
}

std::string SessionSlotBusy::message() const {
  return "A session is already active";
}

CoreEngine::CoreEngine(Policy policy, std::shared_ptr<Store> store, HostCapabilities capabilities,
                       std::shared_ptr<Clock> clock,
                       std::shared_ptr<const kelvarin_store::write_count::WriteCount> store_writes)
    : policy_(std::move(policy)),
      store_(std::move(store)),
      capabilities_(capabilities),
      clock_(clock ? std::move(clock) : system_clock()),
      write_count_(std::move(store_writes)) {
  // links_ holds pointers into policy_, so it must be built before anything evaluates an entry.
  link_policy();
  const std::uint64_t count = policy_.entries.size();
  engine_log().info("Core engine initialized entry_count={}", count);
  append_audit(audit::PolicyLoaded{count});
}

events::PolicyReloaded CoreEngine::reload_policy(Policy policy) {
  policy_ = std::move(policy);
  link_policy();
  // Reloading counts as a change of generation, just as the environment setters below count
  // theirs.
  ++generation_;
  const std::uint64_t count = policy_.entries.size();
  append_audit(audit::PolicyLoaded{count});
  engine_log().info("Policy reloaded entry_count={}", count);
  return events::PolicyReloaded{count};
}

void CoreEngine::link_policy() {
  group_subjects_.clear();
  group_subjects_.reserve(policy_.groups.size());
  // The first group of an id is the one group_of finds.
  std::unordered_map<std::string_view, std::size_t> groups;
  groups.reserve(policy_.groups.size());
  for (std::size_t i = 0; i < policy_.groups.size(); ++i) {
    group_subjects_.push_back(policy_.groups[i].subject());
    // try_emplace keeps the first index, so with two groups sharing an id the later one is
    // ignored.
    groups.try_emplace(policy_.groups[i].id.value, i);
  }
  links_.clear();
  links_.reserve(policy_.entries.size());
  for (const Entry& entry : policy_.entries) {
    EntryLinks links{nullptr, entry.subject(), nullptr};
    if (entry.group) {
      if (auto found = groups.find(entry.group->value); found != groups.end()) {
        links.group = &policy_.groups[found->second];
        // group_subjects_ is complete before this loop, so these pointers stay valid until the
        // next relink.
        links.group_subject = &group_subjects_[found->second];
      }
    }
    links_.push_back(std::move(links));
  }
}

// Finds links only for an element of policy_.entries itself, by address; a copy of an entry gets
// null and is looked up by the caller. std::less is used because it orders unrelated pointers,
// which a plain comparison does not promise.
const CoreEngine::EntryLinks* CoreEngine::links_of(const Entry& entry) const {
  const auto& entries = policy_.entries;
  if (entries.empty()) return nullptr;
  const std::less<const Entry*> before;
  if (before(&entry, entries.data()) || !before(&entry, entries.data() + entries.size())) {
    return nullptr;
  }
  return &links_[static_cast<std::size_t>(&entry - entries.data())];
}

// The first report of a kind always counts as a change: reporting ready twice raises the
// generation once and answers true, then false.
bool CoreEngine::set_kind_readiness(EntryKindTag kind, bool ready) {
  auto [it, inserted] = kind_readiness_.try_emplace(kind, ready);
  const bool changed = inserted || it->second != ready;
  it->second = ready;
  if (changed) ++generation_;
  return changed;
}

bool CoreEngine::set_internet_status(const InternetCheckTarget& target, bool available) {
  auto [it, inserted] = internet_status_.try_emplace(target, available);
  const bool changed = inserted || it->second != available;
  it->second = available;
  if (changed) ++generation_;
  return changed;
}

// An unset connected_inputs_ means unknown, so the first report always changes it.
bool CoreEngine::set_connected_inputs(std::set<InputDeviceType> devices) {
  if (connected_inputs_ && *connected_inputs_ == devices) return false;
  connected_inputs_ = std::move(devices);
  ++generation_;
  return true;
}

// A target never reported counts as unavailable.
bool CoreEngine::internet_available(const InternetCheckTarget& target) const {
  const auto it = internet_status_.find(target);
  return it != internet_status_.end() && it->second;
}

void CoreEngine::append_audit(audit::AuditEventType event) const {
  // Best effort: the operation that records goes on either way.
  (void)store_->append_audit(audit::AuditEvent::make(std::move(event)));
}

std::optional<kelvarin_api::types::DailyOverride> CoreEngine::read_override(
    const LimitSubject& subject, const LocalDate& day) const {
  auto found = store_->get_daily_override(subject, day);
  if (!found) return std::nullopt;
  return *found;
}

// On a failed read, sets *failed, counts the failure per subject and returns a default TokenState;
// only the first failure in a row is logged. Example: three failed reads then a good one give one
// warning, then an info line with failed_reads=3.
TokenState CoreEngine::token_state_of(const LimitSubject& subject, bool carry_over,
                                      const LocalDate& day, bool* failed) const {
  auto state = store_->get_token_state(subject, day, carry_over);
  if (state) {
    // Skips building the subject string on the usual path where nothing has failed.
    if (!token_read_failures_.empty()) {
      if (auto it = token_read_failures_.find(subject.to_string());
          it != token_read_failures_.end()) {
        engine_log().info("Token balance readable again subject={} failed_reads={}", it->first,
                          it->second);
        token_read_failures_.erase(it);
      }
    }
    return *state;
  }
  if (failed) *failed = true;
  if (token_read_failures_[subject.to_string()]++ == 0) {
    engine_log().warn(
        "Failed to read token balance; treating the gate as locked subject={} error={}",
        subject.to_string(), state.error().message());
  }
  return TokenState{};
}

}  // namespace kelvarin_core::engine
