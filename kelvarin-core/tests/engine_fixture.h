// Shared set-up of the engine tests: a real SQLite store in a fresh
// directory, a hand-moved clock, local time pinned to UTC, and small
// builders for policies.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kelvarin_core/engine.h"
#include "kelvarin_store/sqlite.h"
#include "kelvarin_testsupport/manual_clock.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace kelvarin_core::testing {

using namespace kelvarin_core::engine;  // NOLINT: test shorthand
namespace reason = kelvarin_api::types::reason;
namespace end_reason = kelvarin_api::types::end_reason;
namespace audit = kelvarin_store::audit;
using kelvarin_api::types::ProcessKind;
using kelvarin_api::types::SessionState;
using kelvarin_api::types::SteamKind;
using kelvarin_api::types::WarningSeverity;
using kelvarin_api::types::WarningThreshold;
using kelvarin_config::policy::AvailabilityPolicy;
using kelvarin_config::policy::LimitsPolicy;
using kelvarin_util::ids::GroupId;
using kelvarin_util::time::TimeWindow;

inline Duration secs(std::uint64_t s) {
  return Duration::from_secs(s);
}
inline Duration mins(std::uint64_t m) {
  return Duration::from_secs(m * 60);
}

// Local time (the tests run with TZ=UTC). 2025-06-06 is a Friday.
inline LocalDateTime at(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                        unsigned second = 0) {
  return LocalDateTime::local_at(*LocalDate::from_ymd(year, month, day), hour, minute, second);
}
inline LocalDate day(int year, unsigned month, unsigned d) {
  return *LocalDate::from_ymd(year, month, d);
}

// A point on the monotonic clock, `s` seconds after an arbitrary origin.
inline MonotonicInstant mono(std::uint64_t s, std::uint32_t nanos = 0) {
  return MonotonicInstant{1'000'000 + static_cast<std::int64_t>(s), nanos};
}

inline constexpr std::uint8_t kEveryDay = 0x7F;
inline constexpr std::uint8_t kFriday = 1 << 4;

inline TimeWindow window(unsigned sh, unsigned sm, unsigned eh, unsigned em,
                         std::uint8_t days = kEveryDay) {
  return TimeWindow{static_cast<std::uint8_t>(sh), static_cast<std::uint8_t>(sm),
                    static_cast<std::uint8_t>(eh), static_cast<std::uint8_t>(em), days};
}

// A process entry with no limits of any kind.
inline Entry make_entry(const std::string& id) {
  Entry e;
  e.id = EntryId(id);
  e.label = "Label " + id;
  e.kind.value = ProcessKind{"/usr/bin/" + id, {}, {}, std::nullopt};
  e.confirm_on_close = true;
  return e;
}

inline Group make_group(const std::string& id) {
  Group g;
  g.id = GroupId(id);
  g.label = "Group " + id;
  return g;
}

inline TokensPolicy make_gate(Duration minimum = Duration::zero()) {
  TokensPolicy t;
  t.minimum = minimum;
  t.earn_ratio = 1.0;
  return t;
}

// `inner`, as a member of `g` shows it.
inline ReasonCode in_group(const Group& g, ReasonCode inner) {
  return reason::GroupRestricted{g.id, g.label, std::move(inner)};
}

inline LimitSubject entry_subject(const std::string& id) {
  return LimitSubject::entry(EntryId(id));
}
inline LimitSubject group_subject(const std::string& id) {
  return LimitSubject::group(GroupId(id));
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    setenv("TZ", "UTC", 1);
    fresh_store();
    clock = std::make_shared<kelvarin_testsupport::ManualClock>(mono(0), at(2025, 6, 6, 12, 0));
  }

  // Puts an empty SQLite store (a new file in the test's directory) in
  // `store`; call `build` next. For table cases that each need their own.
  void fresh_store() {
    const auto file = "kelvarind-" + std::to_string(++stores_opened_) + ".db";
    store_path = dir_.path() / file;
    auto opened = kelvarin_store::sqlite::SqliteStore::open(store_path);
    if (!opened) throw std::runtime_error(opened.error().message());
    store = *opened;
  }

  // (Re)builds the engine on the same store.
  CoreEngine& build(Policy policy, HostCapabilities caps = HostCapabilities::linux_full()) {
    engine = std::make_unique<CoreEngine>(std::move(policy), store, caps, clock);
    return *engine;
  }

  EntryView view(const std::string& id, const LocalDateTime& now) {
    const Entry* entry = engine->policy().get_entry(EntryId(id));
    if (!entry) throw std::runtime_error("no entry " + id);
    return engine->evaluate_entry(*entry, now);
  }

  // Starts an approved session of `id` at `now` / `mono_now`, with its host
  // handle attached.
  SessionPlan launch(const std::string& id, const LocalDateTime& now, MonotonicInstant mono_now) {
    clock->set(mono_now, now);
    LaunchDecision decision = engine->request_launch(EntryId(id), now);
    if (!decision.approved()) throw std::runtime_error("launch of " + id + " denied");
    SessionPlan plan = *decision.plan();
    auto started = engine->start_session(plan, now, mono_now);
    if (!started) throw std::runtime_error("start refused");
    engine->attach_host_handle(HostSessionHandle{4242, 4242, plan.session_id});
    return plan;
  }

  void use(const std::string& id, const LocalDate& d, std::uint64_t s) {
    ASSERT_TRUE(store->add_usage(EntryId(id), d, secs(s)).has_value());
  }
  void give_tokens(const LimitSubject& subject, const LocalDate& d, std::int64_t s,
                   bool carry_over = false) {
    ASSERT_TRUE(store->adjust_token_balance(subject, d, carry_over, s).has_value());
  }
  void override_day(const LimitSubject& subject, const LocalDate& d,
                    std::optional<bool> availability, std::optional<std::int64_t> delta) {
    ASSERT_TRUE(store->upsert_daily_override(subject, d, availability, delta).has_value());
  }
  TokenState balance(const LimitSubject& subject, const LocalDate& d, bool carry_over = false) {
    return *store->get_token_state(subject, d, carry_over);
  }
  // The stored audit records of one kind, oldest first.
  template <class Kind>
  std::vector<Kind> audits() {
    std::vector<Kind> out;
    auto all = store->get_recent_audits(10'000);
    if (!all) throw std::runtime_error(all.error().message());
    for (auto it = all->rbegin(); it != all->rend(); ++it) {
      if (const auto* k = std::get_if<Kind>(&it->event)) out.push_back(*k);
    }
    return out;
  }

  kelvarin_testsupport::TempDir dir_;
  int stores_opened_ = 0;
  std::shared_ptr<kelvarin_store::sqlite::SqliteStore> store;
  std::filesystem::path store_path;  // the file of `store`
  std::shared_ptr<kelvarin_testsupport::ManualClock> clock;
  std::unique_ptr<CoreEngine> engine;
};

}  // namespace kelvarin_core::testing
