// CoreEngine: the single decision-maker of the daemon.
//
// It holds the policy in force, the one session slot, the store through which
// every count survives a restart, and three facts the environment reports
// (launcher readiness, internet reachability, connected input devices). It
// decides whether an entry may start now, why not and for how long; runs the
// session through warnings and expiry; and settles usage, token balances and
// cooldowns when the session ends.
//
// Pure decision code: it never sleeps and never talks to the host. Time
// comes from the caller (a wall-clock reading, a monotonic reading or both,
// so one caller action sees one instant). The injected Clock is read only
// where no reading is handed in: both readings in get_state(), and the
// monotonic one (the running session's remaining time) in evaluate_entry,
// list_entries and request_launch; both readings in attach_host_handle, and
// the wall one in extend_current and reduce_current, to stamp the snapshot
// they write. The world is touched only through the Store.
//
// Threads: the engine has no lock of its own. The daemon keeps it behind one
// kelvarin_util::runtime::AsyncMutex (the engine lock); every operation must
// run under it. Store calls are made while it is held (lock order: engine,
// then store).
//
// Failures: store errors never surface, except from adjust_tokens. Writes of
// audit records, usage and cooldowns are best effort and silent; token
// settlements log a warning; a failed read counts as nothing stored (a failed balance
// read as a closed gate).
//
// Reads: nothing read from the store is kept from one call to the next, so
// every tick sees the store as it is; the tick alone may skip reading when
// nothing its answer depends on can have changed (see tick). Within one
// call (a tick, a snapshot, a list) each value is read once: an entry's
// values once per evaluation, a group's once for all its members.
//
// One session at a time: start_session refuses while the slot is occupied;
// a session leaves the slot only through stop_current, shutdown_session or
// notify_session_exited, each of which settles it.
//
// Crashes: the running session is kept in the store's snapshot - written when
// it starts, when its program is attached, when its deadline or warnings
// change and at least every kSnapshotRefresh while it runs, cleared (after
// its settlement) when it ends - so that a later run finds a session the
// daemon never settled and settles it with settle_recovered_session.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kelvarin_api/types.h"
#include "kelvarin_config/internet.h"
#include "kelvarin_config/policy.h"
#include "kelvarin_core/events.h"
#include "kelvarin_core/session.h"
#include "kelvarin_host_api/capabilities.h"
#include "kelvarin_host_api/handle.h"
#include "kelvarin_store/traits.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

namespace kelvarin_store::write_count {
class WriteCount;
}

namespace kelvarin_core::engine {

using kelvarin_api::types::EntryKindTag;
using kelvarin_api::types::EntryView;
using kelvarin_api::types::GroupView;
using kelvarin_api::types::InputDeviceType;
using kelvarin_api::types::InternetStatusView;
using kelvarin_api::types::ReasonCode;
using kelvarin_api::types::ServiceStateSnapshot;
using kelvarin_api::types::SessionEndReason;
using kelvarin_api::types::TokenStatus;
using kelvarin_config::internet::InternetCheckTarget;
using kelvarin_config::policy::Entry;
using kelvarin_config::policy::Group;
using kelvarin_config::policy::Policy;
using kelvarin_config::policy::TokensPolicy;
using kelvarin_core::events::CoreEvent;
using kelvarin_core::session::ActiveSession;
using kelvarin_core::session::SessionPlan;
using kelvarin_core::session::StopResult;
using kelvarin_host_api::capabilities::HostCapabilities;
using kelvarin_host_api::handle::HostSessionHandle;
using kelvarin_store::traits::Store;
using kelvarin_store::traits::TokenState;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::ids::SessionId;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDate;
using kelvarin_util::time::LocalDateTime;
using kelvarin_util::time::MonotonicInstant;

// Where the engine reads the time when no caller hands it in.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicInstant monotonic_now() = 0;
  virtual LocalDateTime wall_now() = 0;
};
// MonotonicInstant::now() and kelvarin_util::time::now().
std::shared_ptr<Clock> system_clock();

// The answer to a launch request.
struct LaunchDecision {
  struct Approved {
    SessionPlan plan;
    friend bool operator==(const Approved&, const Approved&) = default;
  };
  struct Denied {
    std::vector<ReasonCode> reasons;  // evaluation order
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  std::variant<Approved, Denied> value;

  bool approved() const { return std::holds_alternative<Approved>(value); }
  // The plan of an approval, nullptr for a denial.
  const SessionPlan* plan() const;
  // The reasons of a denial, nullptr for an approval.
  const std::vector<ReasonCode>* reasons() const;
  friend bool operator==(const LaunchDecision&, const LaunchDecision&) = default;
};

// start_session's refusal: the slot holds another session. The management
// service answers it as a conflict.
struct SessionSlotBusy {
  SessionId active_session_id;
  EntryId active_entry_id;
  // "A session is already active"
  std::string message() const;
  friend bool operator==(const SessionSlotBusy&, const SessionSlotBusy&) = default;
};

// adjust_tokens's error.
struct TokenAdjustError {
  enum class Kind {
    UnknownSubject,  // no entry / group has the subject's id
    NoTokenGate,     // it exists but has no token gate
    StoreFailure,    // the balance write failed; `store_error` holds its text
  };
  Kind kind = Kind::UnknownSubject;
  std::string store_error;  // StoreError display text, StoreFailure only
  friend bool operator==(const TokenAdjustError&, const TokenAdjustError&) = default;
};

// An administrator's token adjustment as plan_token_adjustment works it out
// under the engine lock: the one store write that makes it (a settlement
// with an empty key: the delta, then the gate's cap, then its ratchet,
// applied whole; its `subject` and `delta_secs` are the requested ones) and
// the gate it is answered for.
struct TokenAdjustment {
  TokensPolicy gate;
  kelvarin_store::traits::TokenSettlement write;
};

// Makes the adjustment's write; a failure is StoreFailure with the store's
// text. An answer that the write was not applied is StoreFailure too: the
// empty key is never taken for a retry, so the adjustment was not made.
// Touches nothing but `store`: it needs no engine lock, and it waits for the
// store's writer, so it must not run on the loop thread (the management
// service runs it on the blocking pool between the two locked steps).
std::expected<TokenState, TokenAdjustError> write_token_adjustment(
    Store& store, const TokenAdjustment& adjustment);

// How often the running session's snapshot is written again while it runs:
// after a crash, at most this much of its time goes unrecorded.
inline constexpr Duration kSnapshotRefresh = Duration::from_secs(30);

// What settle_recovered_session recorded.
struct RecoveredSession {
  SessionId session_id;
  EntryId entry_id;
  Duration duration;  // whole seconds recorded as usage
  friend bool operator==(const RecoveredSession&, const RecoveredSession&) = default;
};

class CoreEngine {
 public:
  // Logs "Core engine initialized" and appends a policy_loaded record (a
  // store failure is dropped). `clock` defaults to system_clock().
  // `store_writes`, when given, counts every write made through `store`
  // (kelvarin_store::write_count): the tick then skips evaluating while
  // nothing it depends on changed (see tick).
  CoreEngine(Policy policy, std::shared_ptr<Store> store, HostCapabilities capabilities,
             std::shared_ptr<Clock> clock = nullptr,
             std::shared_ptr<const kelvarin_store::write_count::WriteCount> store_writes = nullptr);

  CoreEngine(const CoreEngine&) = delete;
  CoreEngine& operator=(const CoreEngine&) = delete;

  const Policy& policy() const { return policy_; }
  // Raised by every operation that changes what the read models show apart
  // from the store and the clock: the policy, the environment facts, the
  // session slot. Only grows; the store's writes are counted by the store
  // (kelvarin_store::write_count).
  std::uint64_t state_generation() const { return generation_; }
  // The session in the slot; none when idle. Read it (host handle,
  // deadline) but change it only through the operations below.
  const std::optional<ActiveSession>& current_session() const { return current_session_; }

  // ---- policy and environment ----

  // Replaces the policy whole; the running session keeps its plan, the
  // environment facts and the last availability set stay. Audits
  // policy_loaded.
  events::PolicyReloaded reload_policy(Policy policy);
  // Each answers whether the stored fact changed (a first report always
  // counts as a change).
  bool set_kind_readiness(EntryKindTag kind, bool ready);
  bool set_internet_status(const InternetCheckTarget& target, bool available);
  bool set_connected_inputs(std::set<InputDeviceType> devices);
  // False for a target never reported.
  bool internet_available(const InternetCheckTarget& target) const;

  // ---- evaluation ----

  // May `entry` start at `now`, why not, for how long. The running session's
  // remaining time is read at the clock's monotonic reading.
  EntryView evaluate_entry(const Entry& entry, const LocalDateTime& now) const;
  // The balance and ratchet of a gate; a read error logs a warning and
  // answers a zero balance, not ratcheted (and sets `*failed` when given).
  // The warning is written once per outage of a subject (the evaluation
  // runs ten times a second), and the first read that succeeds again logs
  // the end of the outage with the number of failed reads.
  TokenState token_state_of(const LimitSubject& subject, bool carry_over, const LocalDate& day,
                            bool* failed = nullptr) const;

  // ---- launching and the running session ----

  // Approved with a fresh plan when the entry may start now, else Denied
  // (audited as launch_denied; an unknown id is denied with disabled("Entry
  // not found") and not audited).
  LaunchDecision request_launch(const EntryId& entry_id, const LocalDateTime& now);
  // Makes the plan the current session (state launching) and audits
  // session_started. Refuses, changing nothing, while the slot is occupied.
  std::expected<events::SessionStarted, SessionSlotBusy> start_session(SessionPlan plan,
                                                                       const LocalDateTime& now,
                                                                       MonotonicInstant mono_now);
  // Gives the spawned process's handle to the session it belongs to (the
  // current session with the handle's session id), which becomes running.
  // False when no such session exists: nothing changed, and the caller must
  // stop that process itself, since no deadline covers it.
  // `process`, when known, is the program's identity for the durable
  // snapshot.
  bool attach_host_handle(
      HostSessionHandle handle,
      std::optional<kelvarin_host_api::handle::LeftoverSession> process = std::nullopt);
  // Availability change, due warnings (plan order), expiry (once), in this
  // order.
  //
  // The set of available entries is worked out again (every entry
  // evaluated, the store read) only when it may have changed since the last
  // tick that did: the engine's state generation moved (policy, environment
  // facts, the session slot), the store was written, the wall clock is in
  // another minute or zone offset than then (windows are minutes of a
  // local weekday; the day keys overrides, usage and balances) or went
  // back, or a cooldown read then has ended since. Otherwise the last set
  // stands, which a fresh evaluation would give again. Writes can be seen
  // only through the count handed in (store_writes): without one, and after
  // a pass in which a read failed, every tick evaluates.
  std::vector<CoreEvent> tick(MonotonicInstant mono_now, const LocalDateTime& now);
  // How many ticks have evaluated every entry so far (tests, benchmarks).
  std::uint64_t availability_passes() const { return availability_passes_; }
  // Ends and settles the current session with `reason`; none when idle. The
  // host handle goes with it: read it from current_session() first.
  std::optional<StopResult> stop_current(SessionEndReason reason, MonotonicInstant mono_now,
                                         const LocalDateTime& now);
  // stop_current with reason service_shutdown, for the daemon's shutdown
  // sequence, so that a restart does not lose the session's usage.
  std::optional<StopResult> shutdown_session(MonotonicInstant mono_now, const LocalDateTime& now);
  // Moves both deadlines `by` later (saturating) and re-arms the warnings
  // that now lie ahead; audits session_extended. None (nothing changed)
  // when idle or unlimited.
  std::optional<LocalDateTime> extend_current(Duration by, MonotonicInstant mono_now);
  // Moves the deadline `by` earlier, keeping at least 5 s from `mono_now`.
  // None (nothing changed) when idle or unlimited.
  std::optional<LocalDateTime> reduce_current(Duration by, MonotonicInstant mono_now);
  // The process of session `ended` exited. When that is the current
  // session, ends and settles it (reason expired when it was expiring, else
  // process_exited with `exit_code`) and answers SessionEnded. Otherwise -
  // idle, or a late exit of an earlier session - changes nothing and
  // answers none.
  std::optional<events::SessionEnded> notify_session_exited(const SessionId& ended,
                                                            std::optional<std::int32_t> exit_code,
                                                            MonotonicInstant mono_now,
                                                            const LocalDateTime& now);
  // Ends a session that an earlier run of the daemon left in the snapshot
  // without settling it (the daemon crashed or was killed): its usage from
  // its start to `ended_at` (whole seconds, zero when `ended_at` lies before
  // the start) counts for the day of `ended_at`, tokens and cooldowns follow
  // as at any end (cooldowns from `ended_at`), session_ended is audited with
  // reason service_shutdown, and the snapshot is cleared at `now`. Works
  // beside a running session too: the slot is not touched.
  RecoveredSession settle_recovered_session(const kelvarin_store::traits::SessionSnapshot& session,
                                            const LocalDateTime& ended_at,
                                            const LocalDateTime& now);
  // Usage-independent consequences of a session end: tokens earned and
  // charged, cooldowns started. Nothing when the entry left the policy.
  // `session_id` names the settlement's token steps, so a store that
  // already applied a step of this session does not apply it again.
  void settle_session_end(const SessionId& session_id, const EntryId& entry_id, Duration duration,
                          const LocalDateTime& now, const LocalDate& today);

  // ---- administration and read models ----

  // Adds `delta_seconds` (negative to take away) to the gate of `subject`,
  // caps and ratchets it, audits tokens_adjusted and answers the gate's
  // status read back. In three steps, so that the engine lock need not be
  // held while the store writes: plan_token_adjustment (under the lock:
  // the gate and the write; UnknownSubject or NoTokenGate when there is
  // none, and nothing is written), write_token_adjustment (no lock, off the
  // loop thread) and finish_token_adjustment (under the lock: the audit
  // record with the balance written, and the status read back; for the
  // gate as planned, even if a reload changed it meanwhile).
  std::expected<TokenAdjustment, TokenAdjustError> plan_token_adjustment(
      const LimitSubject& subject, std::int64_t delta_seconds, const LocalDateTime& now) const;
  TokenStatus finish_token_adjustment(const TokenAdjustment& adjustment, TokenState written);
  // The three steps in one, under whatever lock the caller holds: the
  // single-threaded form, for callers off the loop thread (it waits for the
  // store's writer). The daemon runs the three steps apart, so that the
  // engine lock is free while the store writes.
  std::expected<TokenStatus, TokenAdjustError> adjust_tokens(const LimitSubject& subject,
                                                             std::int64_t delta_seconds,
                                                             const LocalDateTime& now);
  // The whole state at the clock's current readings.
  ServiceStateSnapshot get_state() const;
  std::vector<EntryView> list_entries(const LocalDateTime& now) const;
  std::vector<GroupView> list_groups(const LocalDateTime& now) const;
  // The service-wide check, then the own checks of entries that require the
  // internet; each target once.
  std::vector<InternetStatusView> internet_status_views() const;

 private:
  // One call's worth of evaluations (engine_pass.h).
  struct Pass;
  // What an evaluation works out: the whole view, or (for the tick, which
  // only compares the set of available entries) the reasons and `enabled`
  // alone, without the longest run and the token status.
  enum class Detail : std::uint8_t { Full, EnabledOnly };

  EntryView evaluate(const Entry& entry, const LocalDateTime& now, MonotonicInstant mono_now,
                     Pass& pass, Detail detail) const;
  // The group's own reasons (not wrapped), in their fixed order.
  std::vector<ReasonCode> group_reasons(const Group& group, const LocalDateTime& now, bool forced,
                                        std::optional<std::int64_t> quota_delta, Pass& pass) const;
  // The longest run the group allows at `now`; none: unlimited.
  std::optional<Duration> group_max_duration(const Group& group, const LocalDateTime& now,
                                             std::optional<std::int64_t> quota_delta, bool forced,
                                             Pass& pass) const;
  std::optional<kelvarin_api::types::DailyOverride> read_override(const LimitSubject& subject,
                                                                  const LocalDate& day) const;
  // Values in `pass`, each read from the store on first use: the day's
  // override of a subject; the day's usage of an entry (none when it could
  // not be read); a subject's cooldown end (none when it has none or it
  // could not be read); a group's cooldown, balance and usage.
  std::optional<kelvarin_api::types::DailyOverride> pass_override(const LimitSubject& subject,
                                                                  const LocalDate& day,
                                                                  Pass& pass) const;
  std::optional<Duration> pass_usage(const EntryId& entry, const LocalDate& day, Pass& pass) const;
  // The day's usage rows by entry; nullptr when they could not be read.
  const std::unordered_map<EntryId, Duration>* pass_day_usage(const LocalDate& day,
                                                              Pass& pass) const;
  std::optional<LocalDateTime> pass_cooldown(const LimitSubject& subject, Pass& pass) const;
  std::optional<LocalDateTime> pass_group_cooldown(const Group& group, Pass& pass) const;
  TokenState pass_group_tokens(const Group& group, const LocalDate& day, Pass& pass) const;
  Duration pass_group_usage(const Group& group, const LocalDate& day, Pass& pass) const;
  // Whether the entry's internet requirement stands in the way: none when
  // it does not; else the check that failed (nullptr: no check configured).
  std::optional<const InternetCheckTarget*> missing_internet(const Entry& entry) const;
  TokenStatus token_status(const LimitSubject& subject, const TokensPolicy& gate,
                           const LocalDate& day) const;
  // Takes the session out of the slot, adds its usage, settles it and
  // audits session_ended.
  StopResult end_current(SessionEndReason reason, MonotonicInstant mono_now,
                         const LocalDateTime& now);
  void append_audit(kelvarin_store::audit::AuditEventType event) const;
  // Writes the slot's session (or none) as the store's snapshot at `now`.
  // A failure is left to the store (it keeps and retries what it could not
  // write).
  void save_snapshot(const LocalDateTime& now, MonotonicInstant mono_now);

  // What evaluating one of the policy's entries needs besides the entry,
  // worked out once per policy (construction and reload) instead of at every
  // tick: its group, its limit subject and its group's.
  struct EntryLinks {
    const Group* group = nullptr;
    LimitSubject subject;
    const LimitSubject* group_subject = nullptr;  // in group_subjects_; set with `group`
  };
  // Rebuilds links_ for policy_.
  void link_policy();
  // The links of `entry` when it is one of policy_.entries, else nullptr.
  const EntryLinks* links_of(const Entry& entry) const;

  Policy policy_;
  std::vector<EntryLinks> links_;             // by index of policy_.entries
  std::vector<LimitSubject> group_subjects_;  // by index of policy_.groups
  std::shared_ptr<Store> store_;
  HostCapabilities capabilities_;
  std::shared_ptr<Clock> clock_;
  std::optional<ActiveSession> current_session_;
  // When the running session's snapshot was last written.
  std::optional<MonotonicInstant> snapshot_written_mono_;
  std::set<EntryId> last_available_;
  // What the set in last_available_ was worked out from, when a later tick
  // may keep it (see tick).
  struct AvailabilityBasis {
    std::uint64_t generation = 0;
    std::uint64_t store_writes = 0;
    LocalDateTime evaluated_at;
    // The earliest cooldown end after `evaluated_at` among those read.
    std::optional<LocalDateTime> next_cooldown_end;
  };
  // Whether the set of available entries may differ at `now` from the one
  // worked out last.
  bool availability_may_have_changed(const LocalDateTime& now) const;
  // The count of the store's writes, when one was handed in.
  std::shared_ptr<const kelvarin_store::write_count::WriteCount> write_count_;
  std::optional<AvailabilityBasis> availability_basis_;
  std::uint64_t availability_passes_ = 0;
  std::unordered_map<InternetCheckTarget, bool> internet_status_;
  std::map<EntryKindTag, bool> kind_readiness_;
  // Failed balance reads of each subject in its current outage (absent: the
  // last read succeeded). Kept by the const reads, under the engine lock.
  mutable std::map<std::string, std::uint64_t> token_read_failures_;
  std::optional<std::set<InputDeviceType>> connected_inputs_;
  std::uint64_t generation_ = 0;  // see state_generation()
};

}  // namespace kelvarin_core::engine
