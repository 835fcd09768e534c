/*
 * Checks how the engine decides whether an entry may start now, and for how long. The cases cover
 * time windows, daily quotas with override deltas, forced and manual day overrides, cooldowns,
 * token gates, group limits, environment readiness and a running session. Most tests build a
 * policy on the fixture's SQLite store and seed usage, overrides, tokens or cooldowns through that
 * store. They then compare evaluate_entry's enabled flag, ordered reason list and longest run. The
 * last two tests count store calls and plant damaged rows to pin down how one pass reads values
 * shared by several entries.
 */
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "kelvarin_testsupport/fake_store.h"

namespace kelvarin_core::testing {
namespace {

using Reasons = std::vector<ReasonCode>;

class EvaluationTest : public EngineTest {};

// ---- time windows ----

struct WindowCase {
  const char* name;
  LocalDateTime now;
  bool enabled;
  // The expected max_run_if_started_now, which is empty whenever the entry is refused.
  std::optional<Duration> longest;
};

TEST_F(EvaluationTest, WindowsAcrossMidnightAndTheWholeMinuteRemainder) {
  Policy policy;
  Entry night = make_entry("night");  // Friday 22:00 - 02:00 (the early hours count as Friday)
  night.availability.windows = {window(22, 0, 2, 0, kFriday)};
  Entry day_entry = make_entry("day");
  // These two windows overlap. The cases show that the first listed window holding now decides the
  // run length, not the one that ends later.
  day_entry.availability.windows = {window(8, 0, 12, 0), window(9, 0, 18, 0)};
  policy.entries = {night, day_entry};
  build(policy);

  // The day mask is matched against now's calendar day. Friday 23:30 runs to 02:00 the next day,
  // giving 150 minutes. Friday 01:00 is in the after-midnight part with 60 minutes left, while
  // Saturday 01:00 is outside the mask.
  const WindowCase night_cases[] = {
      {"friday 23:30", at(2025, 6, 6, 23, 30), true, mins(150)},
      {"friday 01:00", at(2025, 6, 6, 1, 0), true, mins(60)},
      {"saturday 01:00 (not in the mask)", at(2025, 6, 7, 1, 0), false, std::nullopt},
      {"friday 21:59:59", at(2025, 6, 6, 21, 59, 59), false, std::nullopt},
      {"friday 02:00 (end is exclusive)", at(2025, 6, 6, 2, 0), false, std::nullopt},
  };
  for (const auto& c : night_cases) {
    SCOPED_TRACE(c.name);
    const EntryView v = view("night", c.now);
    EXPECT_EQ(v.enabled, c.enabled);
    EXPECT_EQ(v.max_run_if_started_now, c.longest);
    if (!c.enabled) {
      // Each refused window case carries exactly one OutsideTimeWindow reason, and its value is
      // empty here.
      EXPECT_EQ(v.reasons, Reasons{reason::OutsideTimeWindow{std::nullopt}});
    }
  }

  // 12:30:59 also counts from 12:30:00, so the run to 18:00 is 330 minutes, not 329 minutes 1 s.
  const WindowCase day_cases[] = {
      // Counted from the start of the current minute: 20 s more than exact.
      {"17:59:40 in a window ending 18:00", at(2025, 6, 6, 17, 59, 40), true, secs(60)},
      {"10:00 takes the first listed window", at(2025, 6, 6, 10, 0), true, mins(120)},
      {"12:30 in the second window only", at(2025, 6, 6, 12, 30, 59), true, mins(330)},
  };
  for (const auto& c : day_cases) {
    SCOPED_TRACE(c.name);
    const EntryView v = view("day", c.now);
    EXPECT_EQ(v.enabled, c.enabled);
    EXPECT_EQ(v.max_run_if_started_now, c.longest);
  }
}

// ---- quota and override deltas ----

struct QuotaCase {
  const char* name;
  std::uint64_t used_secs;
  // A signed change to today's quota written as a day override. Empty writes no override row.
  std::optional<std::int64_t> delta;
  Reasons reasons;
  std::optional<Duration> longest;
};

TEST_F(EvaluationTest, QuotaWithPositiveAndNegativeOverrideDeltas) {
  // The quota is 3600 s and the run left is quota plus delta minus used, never below zero. For
  // example, 3600 - 600 - 2000 = 1000 and 3600 + 0 - 1000 = 2600. With -5000 the quota clamps to
  // 0, so QuotaExhausted reports 0 used against 0. The largest delta still leaves exactly
  // INT64_MAX seconds after 3600 used.
  const QuotaCase cases[] = {
      {"spent", 3600, std::nullopt, {reason::QuotaExhausted{secs(3600), secs(3600)}}, {}},
      {"spent, +600 today", 3600, 600, {}, secs(600)},
      {"-5000 leaves a zero quota", 0, -5000, {reason::QuotaExhausted{secs(0), secs(0)}}, {}},
      {"-600 with 2000 used", 2000, -600, {}, secs(1000)},
      {"delta zero changes nothing", 1000, 0, {}, secs(2600)},
      {"the most negative delta", 0, INT64_MIN, {reason::QuotaExhausted{secs(0), secs(0)}}, {}},
      // Saturates instead of wrapping round to a small quota.
      {"the largest positive delta",
       3600,
       INT64_MAX,
       {},
       secs(static_cast<std::uint64_t>(INT64_MAX))},
  };
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case.
    fresh_store();
    Policy policy;
    Entry e = make_entry("game");
    e.limits.daily_quota = secs(3600);
    policy.entries = {e};
    build(policy);
    // Zero usage writes no row, so some cases also cover an entry without any usage row.
    if (c.used_secs) use("game", now.date, c.used_secs);
    if (c.delta) override_day(entry_subject("game"), now.date, std::nullopt, c.delta);

    const EntryView v = view("game", now);
    EXPECT_EQ(v.reasons, c.reasons);
    // Across every case, enabled must be true exactly when the reason list is empty.
    EXPECT_EQ(v.enabled, c.reasons.empty());
    EXPECT_EQ(v.max_run_if_started_now, c.longest);
  }
}

TEST_F(EvaluationTest, UsageOfAnotherDayDoesNotCount) {
  Policy policy;
  Entry e = make_entry("game");
  e.limits.daily_quota = secs(3600);
  policy.entries = {e};
  build(policy);
  // Usage booked on Thursday, read at Friday 00:00, leaves the full 3600 s quota.
  use("game", day(2025, 6, 5), 3600);
  EXPECT_EQ(view("game", at(2025, 6, 6, 0, 0)).max_run_if_started_now, secs(3600));
}

// ---- forced entries ----

TEST_F(EvaluationTest, ForcedEntryIgnoresWindowQuotaAndTokensButNotCooldown) {
  Policy policy;
  Group g = make_group("games");
  // The group and the entry each have a window missing 20:00, a quota already spent by 600 s of
  // use, and a 100 s token gate with no balance. The entry is disabled too.
  g.limits.max_run = mins(45);
  g.availability.windows = {window(6, 0, 7, 0)};
  g.limits.daily_quota = secs(60);
  g.tokens = make_gate(secs(100));
  Entry e = make_entry("game");
  e.group = g.id;
  e.limits.max_run = mins(60);
  e.availability.windows = {window(6, 0, 7, 0)};
  e.limits.daily_quota = secs(600);
  e.tokens = make_gate(secs(100));
  e.disabled = true;
  e.disabled_reason = "broken";
  policy.entries = {e};
  policy.groups = {g};
  build(policy);

  const LocalDateTime now = at(2025, 6, 6, 20, 0);
  use("game", now.date, 600);
  const EntryView before = view("game", now);
  EXPECT_FALSE(before.enabled);
  // Before forcing, all group reasons come first, wrapped. The group quota shows 600 used against
  // 60. Then come Disabled with its text and the entry's own reasons.
  EXPECT_EQ(before.reasons, (Reasons{
                                in_group(g, reason::OutsideTimeWindow{std::nullopt}),
                                in_group(g, reason::QuotaExhausted{secs(600), secs(60)}),
                                in_group(g, reason::TokensInsufficient{secs(0), secs(100)}),
                                reason::Disabled{std::string("broken")},
                                reason::OutsideTimeWindow{std::nullopt},
                                reason::QuotaExhausted{secs(600), secs(600)},
                                reason::TokensInsufficient{secs(0), secs(100)},
                            }));

  // Forcing either the entry's or the group's day override opens the entry. Both overrides are
  // cleared first so the previous iteration's force does not carry over.
  for (const auto& forced_subject : {entry_subject("game"), group_subject("games")}) {
    SCOPED_TRACE(forced_subject.to_string());
    ASSERT_TRUE(store->clear_daily_override(entry_subject("game"), now.date).has_value());
    ASSERT_TRUE(store->clear_daily_override(group_subject("games"), now.date).has_value());
    override_day(forced_subject, now.date, true, std::nullopt);
    const EntryView v = view("game", now);
    EXPECT_TRUE(v.enabled);
    EXPECT_EQ(v.reasons, Reasons{});
    // Only the two maximum runs bound a forced run.
    EXPECT_EQ(v.max_run_if_started_now, mins(45));
    // The own gate is still shown, closed.
    ASSERT_TRUE(v.tokens.has_value());
    // An open forced run still leaves the gate itself reported as locked.
    EXPECT_FALSE(v.tokens->unlocked);

    // A cooldown still refuses it, and so does a group cooldown.
    const LocalDateTime until = now.add(mins(5));
    // Both cooldowns end 5 minutes after now. They are cleared at the end of the iteration so the
    // next forced subject starts without them.
    ASSERT_TRUE(store->set_cooldown_until(entry_subject("game"), until).has_value());
    ASSERT_TRUE(store->set_cooldown_until(group_subject("games"), until).has_value());
    // The cooldowns refuse the entry despite the forced day, group reason first.
    EXPECT_EQ(view("game", now).reasons,
              (Reasons{in_group(g, reason::CooldownActive{until}), reason::CooldownActive{until}}));
    ASSERT_TRUE(store->clear_cooldown(entry_subject("game")).has_value());
    ASSERT_TRUE(store->clear_cooldown(group_subject("games")).has_value());
  }
}

TEST_F(EvaluationTest, CooldownEndingExactlyNowNoLongerBlocks) {
  Policy policy;
  policy.entries = {make_entry("game")};
  build(policy);
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  // A cooldown ending exactly at now does not block, so the comparison is strict. One second
  // earlier the same cooldown still refuses.
  ASSERT_TRUE(store->set_cooldown_until(entry_subject("game"), now).has_value());
  EXPECT_TRUE(view("game", now).enabled);
  EXPECT_EQ(view("game", now.sub(secs(1))).reasons, Reasons{reason::CooldownActive{now}});
}

// ---- groups and manual switches ----

TEST_F(EvaluationTest, GroupReasonsComeFirstWrappedAndOwnReasonsFollow) {
  Policy policy;
  Group g = make_group("games");
  g.availability.windows = {window(8, 0, 9, 0)};
  g.limits.daily_quota = secs(100);
  Entry member = make_entry("game");
  member.group = g.id;
  // Disabled with no disabled_reason is reported as Disabled with an empty text.
  member.disabled = true;
  Entry other = make_entry("other");
  other.group = g.id;
  policy.entries = {member, other};
  policy.groups = {g};
  build(policy);

  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  use("other", now.date, 100);  // the members' use adds up for the group
  EXPECT_EQ(view("game", now).reasons,
            (Reasons{
                in_group(g, reason::OutsideTimeWindow{std::nullopt}),
                in_group(g, reason::QuotaExhausted{secs(100), secs(100)}),
                reason::Disabled{std::nullopt},
            }));
}

struct SwitchCase {
  const char* name;
  // Empty leaves that subject without any override for the day.
  std::optional<bool> entry_availability;
  std::optional<bool> group_availability;
  bool manually_disabled;  // else group_restricted(manually_disabled)
};

TEST_F(EvaluationTest, ManualSwitchesStandAlone) {
  Policy policy;
  Group g = make_group("games");
  Entry e = make_entry("game");
  e.group = g.id;
  // The entry is also statically disabled, yet each case expects only the manual off reason. An
  // entry switched on does not lift a group switched off.
  e.disabled = true;
  policy.entries = {e};
  policy.groups = {g};
  build(policy);
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  const SwitchCase cases[] = {
      {"entry off, group on", false, true, true},
      {"entry off alone", false, std::nullopt, true},
      {"entry on, group off", true, false, false},
      {"group off alone", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both overrides are cleared before each case so only that case's switches are stored.
    ASSERT_TRUE(store->clear_daily_override(entry_subject("game"), now.date).has_value());
    ASSERT_TRUE(store->clear_daily_override(group_subject("games"), now.date).has_value());
    if (c.entry_availability)
      override_day(entry_subject("game"), now.date, c.entry_availability, {});
    if (c.group_availability)
      override_day(group_subject("games"), now.date, c.group_availability, {});
    // ManuallyDisabled carries the date of the day that was switched off.
    const ReasonCode off = reason::ManuallyDisabled{now.date};
    const EntryView v = view("game", now);
    EXPECT_FALSE(v.enabled);
    EXPECT_EQ(v.max_run_if_started_now, std::nullopt);
    EXPECT_EQ(v.reasons, (c.manually_disabled ? Reasons{off} : Reasons{in_group(g, off)}));
  }
}

// ---- token gates ----

struct GateCase {
  const char* name;
  std::int64_t deposit;
  std::int64_t then_spend;  // after the ratchet check
  std::uint64_t minimum;
  bool ratchet;  // mark the ratchet after the deposit
  // Expected for both the gate's unlocked flag and the entry's enabled flag.
  bool open;
};

TEST_F(EvaluationTest, TokenGatesWithMinimumAndRatchet) {
  // The gate opens once the balance reaches the minimum, so 899 of 900 stays shut. A ratchet
  // marked at the minimum keeps it open as the balance falls to 800, but not at zero. Without the
  // ratchet, 800 closes it again. A minimum of 0 with a zero balance stays shut.
  const GateCase cases[] = {
      {"minimum 0, balance 0", 0, 0, 0, false, false},
      {"below the minimum", 899, 0, 900, false, false},
      {"at the minimum", 900, 0, 900, false, true},
      {"ratcheted, then fallen below the minimum", 900, 100, 900, true, true},
      {"ratcheted, then spent to zero", 900, 900, 900, true, false},
      {"not ratcheted, fallen below", 900, 100, 900, false, false},
  };
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh store so balances and ratchets of earlier cases do not leak in.
    fresh_store();
    Policy policy;
    Entry e = make_entry("game");
    e.tokens = make_gate(secs(c.minimum));
    policy.entries = {e};
    build(policy);
    if (c.deposit) give_tokens(entry_subject("game"), now.date, c.deposit);
    if (c.ratchet) {
      // The ratchet is marked after the deposit and before any spending, in the order the case
      // describes.
      ASSERT_TRUE(store->set_token_ratchet(entry_subject("game"), now.date, false).has_value());
    }
    if (c.then_spend) give_tokens(entry_subject("game"), now.date, -c.then_spend);

    const EntryView v = view("game", now);
    // The expected balance is deposit minus spend, for example 900 - 100 = 800 s.
    const Duration left = secs(static_cast<std::uint64_t>(c.deposit - c.then_spend));
    EXPECT_EQ(v.enabled, c.open);
    ASSERT_TRUE(v.tokens.has_value());
    EXPECT_EQ(v.tokens->unlocked, c.open);
    EXPECT_EQ(v.tokens->balance, left);
    EXPECT_EQ(v.tokens->minimum, secs(c.minimum));
    if (c.open) {
      EXPECT_EQ(v.max_run_if_started_now, left) << "the balance caps the run";
    } else {
      EXPECT_EQ(v.reasons, (Reasons{reason::TokensInsufficient{left, secs(c.minimum)}}));
    }
  }
}

TEST_F(EvaluationTest, StaleBalanceWithoutCarryOverReadsAsZero) {
  Policy policy;
  Entry kept = make_entry("kept");
  kept.tokens = make_gate();
  kept.tokens->carry_over = true;
  Entry daily = make_entry("daily");
  daily.tokens = make_gate();
  policy.entries = {kept, daily};
  build(policy);
  // Both balances are written on Thursday. On Friday only the carry-over gate still reads 300 s.
  // The daily gate reads 0 against its 0 minimum and stays shut.
  give_tokens(entry_subject("kept"), day(2025, 6, 5), 300, true);
  give_tokens(entry_subject("daily"), day(2025, 6, 5), 300, false);
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  EXPECT_EQ(view("kept", now).max_run_if_started_now, secs(300));
  EXPECT_EQ(view("daily", now).reasons, (Reasons{reason::TokensInsufficient{secs(0), secs(0)}}));
}

TEST_F(EvaluationTest, LongestRunIsTheSmallestLimitOfEntryAndGroup) {
  Policy policy;
  Group g = make_group("games");
  g.limits.daily_quota = secs(5000);
  g.tokens = make_gate();
  g.availability.windows = {window(0, 0, 23, 0)};
  Entry e = make_entry("game");
  e.group = g.id;
  e.limits.max_run = secs(4000);
  e.limits.daily_quota = secs(3000);
  policy.entries = {e};
  policy.groups = {g};
  build(policy);
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  give_tokens(group_subject("games"), now.date, 10'000);
  use("game", now.date, 500);  // entry quota leaves 2500, group quota 4500

  // The smallest limit wins: entry max run 4000, entry quota left 2500, group quota left 4500,
  // group tokens 10 000 and 11 hours of window. The result is 2500 s.
  EXPECT_EQ(view("game", now).max_run_if_started_now, secs(2500));
  give_tokens(group_subject("games"), now.date, -8000);  // the group's balance: 2000
  EXPECT_EQ(view("game", now).max_run_if_started_now, secs(2000));
  // At 22:30 the group window ending 23:00 is the smallest limit at 30 minutes, below the 2000 s
  // of tokens.
  EXPECT_EQ(view("game", at(2025, 6, 6, 22, 30)).max_run_if_started_now, mins(30));
}

TEST_F(EvaluationTest, UnlimitedEntryHasNoLongestRun) {
  Policy policy;
  policy.entries = {make_entry("free")};
  build(policy);
  // With no limits, the view has no longest run, no token state and no group.
  const EntryView v = view("free", at(2025, 6, 6, 12, 0));
  EXPECT_TRUE(v.enabled);
  EXPECT_EQ(v.max_run_if_started_now, std::nullopt);
  EXPECT_EQ(v.tokens, std::nullopt);
  EXPECT_EQ(v.group, std::nullopt);
}

// ---- environment ----

TEST_F(EvaluationTest, EnvironmentReasonsInTheirOrder) {
  Policy policy;
  // The service-wide target, named by entries that require internet but set no check of their own.
  policy.service.internet.check = *InternetCheckTarget::parse("https://probe.example");
  Entry e = make_entry("game");
  e.kind.value = SteamKind{440, {}, {}};
  e.internet.required = true;
  e.requires_input = {InputDeviceType::Mouse, InputDeviceType::Gamepad};
  Entry own = make_entry("own");
  own.internet.required = true;
  own.internet.check = *InternetCheckTarget::parse("tcp://10.0.0.1:53");
  Entry custom = make_entry("custom");
  // A custom kind is reported as unsupported under the linux_full capabilities that build uses by
  // default.
  custom.kind.value = kelvarin_api::types::CustomKind{"x", nullptr};
  policy.entries = {e, own, custom};
  build(policy);
  const LocalDateTime now = at(2025, 6, 6, 12, 0);

  // Before any report: inputs count as present, kinds as ready, the
  // internet as unreachable.
  EXPECT_EQ(view("game", now).reasons,
            Reasons{reason::InternetUnavailable{std::string("https://probe.example")}});
  EXPECT_EQ(view("custom", now).reasons,
            Reasons{reason::UnsupportedKind{kelvarin_api::types::EntryKindTag::Custom}});

  engine->set_kind_readiness(kelvarin_api::types::EntryKindTag::Steam, false);
  engine->set_connected_inputs({InputDeviceType::Keyboard});
  // Reasons come in a fixed order: kind readiness, internet, then inputs. Both required devices
  // are listed because only a keyboard is connected.
  EXPECT_EQ(view("game", now).reasons,
            (Reasons{reason::NotReady{kelvarin_api::types::EntryKindTag::Steam},
                     reason::InternetUnavailable{std::string("https://probe.example")},
                     reason::RequiredInputUnavailable{
                         {InputDeviceType::Mouse, InputDeviceType::Gamepad}}}));

  engine->set_kind_readiness(kelvarin_api::types::EntryKindTag::Steam, true);
  // Status is set for this one target only.
  engine->set_internet_status(*policy.service.internet.check, true);
  engine->set_connected_inputs({InputDeviceType::Mouse, InputDeviceType::Gamepad});
  EXPECT_TRUE(view("game", now).enabled);
  // The own check is a different target: still unreachable.
  EXPECT_EQ(view("own", now).reasons,
            Reasons{reason::InternetUnavailable{std::string("tcp://10.0.0.1:53")}});
}

TEST_F(EvaluationTest, RequiredInternetWithoutAnyTargetIsNeverAvailable) {
  Policy policy;
  Entry e = make_entry("web");
  e.internet.required = true;
  policy.entries = {e};
  build(policy);
  // Requiring internet with neither an entry nor a service target gives InternetUnavailable with
  // no target named.
  EXPECT_EQ(view("web", at(2025, 6, 6, 12, 0)).reasons,
            Reasons{reason::InternetUnavailable{std::nullopt}});
}

TEST_F(EvaluationTest, RunningSessionBlocksEveryEntryWithItsRemainingTime) {
  Policy policy;
  Entry a = make_entry("a");
  a.limits.max_run = mins(30);
  policy.entries = {a, make_entry("b")};
  build(policy);
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  launch("a", now, mono(0));

  clock->set(mono(600), now.add(secs(600)));
  // 600 s into a 30-minute run, every entry is refused with the running entry and its 20 minutes
  // left. This includes the running one itself and one without limits.
  const ReasonCode active = reason::SessionActive{EntryId("a"), mins(20)};
  EXPECT_EQ(view("a", now.add(secs(600))).reasons, Reasons{active});
  EXPECT_EQ(view("b", now.add(secs(600))).reasons, Reasons{active});
  clock->set(mono(4000), now.add(secs(4000)));
  // At 4000 s the 1800 s deadline has passed, and the remaining time shows as zero.
  EXPECT_EQ(view("b", now.add(secs(4000))).reasons,
            (Reasons{reason::SessionActive{EntryId("a"), Duration::zero()}}));
}

// A whole pass (tick, snapshot, lists) reads each group value once and shares
// it among the members; the next call reads the store again.
TEST_F(EvaluationTest, GroupValuesAreSharedWithinACallAndReadAgainByTheNext) {
  Policy policy;
  Group g = make_group("games");
  g.limits.daily_quota = secs(300);
  Entry a = make_entry("a");
  a.group = g.id;
  Entry b = make_entry("b");
  b.group = g.id;
  policy.entries = {a, b, make_entry("solo")};
  policy.groups = {g};
  build(policy);
  const LocalDateTime now = at(2025, 6, 6, 12, 0);

  auto views = engine->list_entries(now);
  ASSERT_EQ(views.size(), 3u);
  // Views come in policy order: 0 and 1 are the group members and 2 is solo. Both members share
  // the group's 300 s quota.
  EXPECT_EQ(views[0].max_run_if_started_now, secs(300));
  EXPECT_EQ(views[1].max_run_if_started_now, secs(300));
  EXPECT_EQ(engine->tick(mono(0), now).size(), 1u);  // the first availability set

  // Usage written between calls shows in the next one: 300 - 120 = 180 for both members.
  use("a", now.date, 120);
  views = engine->get_state().entries;
  EXPECT_EQ(views[0].max_run_if_started_now, secs(180));
  EXPECT_EQ(views[1].max_run_if_started_now, secs(180));
  EXPECT_EQ(engine->list_groups(now)[0].used_today, secs(120));

  use("b", now.date, 180);  // the group's quota is used up
  const ReasonCode spent = in_group(g, reason::QuotaExhausted{secs(300), secs(300)});
  // Both members turning off in the same tick produce a single AvailabilitySetChanged event.
  auto events = engine->tick(mono(1), now);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<events::AvailabilitySetChanged>(events[0]));
  views = engine->list_entries(now);
  EXPECT_EQ(views[0].reasons, Reasons{spent});
  EXPECT_EQ(views[1].reasons, Reasons{spent});
  EXPECT_TRUE(views[2].enabled);

  override_day(g.subject(), now.date, true, std::nullopt);  // forced open for the day
  // Forcing lifts the spent quota but not the group cooldown. The cooldown becomes each member's
  // only reason, wrapped, and the group's own reason, unwrapped.
  ASSERT_TRUE(store->set_cooldown_until(g.subject(), now.add(secs(60))).has_value());
  views = engine->list_entries(now);
  const ReasonCode cooling = in_group(g, reason::CooldownActive{now.add(secs(60))});
  EXPECT_EQ(views[0].reasons, Reasons{cooling});
  EXPECT_EQ(views[1].reasons, Reasons{cooling});
  EXPECT_EQ(engine->list_groups(now)[0].reasons,
            Reasons{reason::CooldownActive{now.add(secs(60))}});
}

// Every subject's cooldown comes from one listing per call, whatever the
// number of entries; only when the listing fails is each subject read on its
// own, and a subject whose read fails too counts as without a cooldown.
TEST_F(EvaluationTest, CooldownsAreListedOncePerCallAndReadOneByOneOnlyWhenTheListingFails) {
  using Op = kelvarin_testsupport::FakeStore::Op;
  // A store that counts calls per operation and can be made to fail one operation on demand.
  auto fake = std::make_shared<kelvarin_testsupport::FakeStore>();
  Policy policy;
  Group g = make_group("games");
  Entry a = make_entry("a");
  a.group = g.id;
  Entry b = make_entry("b");
  b.group = g.id;
  // The engine is built directly on the fake store. ended has a cooldown one second in the past,
  // and removed is a subject the policy does not name. Neither changes any view.
  policy.entries = {a, b, make_entry("solo"), make_entry("ended")};
  policy.groups = {g};
  CoreEngine eng(policy, fake, HostCapabilities::linux_full(), clock);
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  clock->set(mono(0), now);
  const LocalDateTime a_until = now.add(secs(60));
  const LocalDateTime g_until = now.add(secs(120));
  ASSERT_TRUE(fake->set_cooldown_until(entry_subject("a"), a_until));
  ASSERT_TRUE(fake->set_cooldown_until(g.subject(), g_until));
  ASSERT_TRUE(fake->set_cooldown_until(entry_subject("ended"), now.sub(secs(1))));
  ASSERT_TRUE(fake->set_cooldown_until(entry_subject("removed"), now.add(secs(600))));

  // In policy order: a shows the group cooldown and then its own, b only the group's, and solo and
  // ended none.
  const std::vector<Reasons> expected{
      {in_group(g, reason::CooldownActive{g_until}), reason::CooldownActive{a_until}},
      {in_group(g, reason::CooldownActive{g_until})},
      {},
      {}};
  auto reasons_of = [](const std::vector<EntryView>& views) {
    std::vector<Reasons> out;
    for (const auto& v : views) out.push_back(v.reasons);
    return out;
  };
  EXPECT_EQ(reasons_of(eng.get_state().entries), expected);
  EXPECT_EQ(reasons_of(eng.list_entries(now)), expected);
  EXPECT_EQ(eng.list_groups(now)[0].reasons, Reasons{reason::CooldownActive{g_until}});
  eng.tick(mono(0), now);
  // get_state, list_entries, list_groups and tick make four calls, each with exactly one listing
  // and no per-subject read.
  EXPECT_EQ(fake->calls(Op::ListCooldowns), 4u) << "one listing per call";
  EXPECT_EQ(fake->calls(Op::GetCooldownUntil), 0u);

  // A cooldown written between two calls counts in the next one.
  ASSERT_TRUE(fake->set_cooldown_until(entry_subject("solo"), now.add(secs(30))));
  EXPECT_EQ(eng.list_entries(now)[2].reasons, Reasons{reason::CooldownActive{now.add(secs(30))}});
  ASSERT_TRUE(fake->clear_cooldown(entry_subject("solo")));

  // With the listing failing, the same reasons come from per-subject reads. There is one read per
  // subject the policy names, so the shared group is read once and the unnamed subject never.
  fake->fail(Op::ListCooldowns, kelvarin_store::StoreError::database("disk I/O error"));
  EXPECT_EQ(reasons_of(eng.get_state().entries), expected);
  EXPECT_EQ(fake->calls(Op::GetCooldownUntil), 5u) << "a, the group, b, solo, ended: once each";
  // With both paths failing, every subject counts as having no cooldown, so every entry is
  // enabled.
  fake->fail(Op::GetCooldownUntil, kelvarin_store::StoreError::database("disk I/O error"));
  for (const auto& view : eng.get_state().entries) EXPECT_TRUE(view.enabled);
}

// One damaged row of another subject (a value of the wrong storage type)
// makes the day's listings fail; the entry's own override and usage must
// still count, as they do when each is read on its own. The group's usage,
// summed from the day's rows, counts as none.
TEST_F(EvaluationTest, DamagedRowOfAnotherSubjectHidesNothingElse) {
  Policy policy;
  Group g = make_group("games");
  g.limits.daily_quota = secs(600);
  Entry quota = make_entry("quota");
  quota.limits.daily_quota = secs(60);
  Entry member = make_entry("member");
  member.group = g.id;
  policy.entries = {quota, member, make_entry("off")};
  policy.groups = {g};
  build(policy);
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  use("quota", now.date, 60);
  use("member", now.date, 600);
  // quota has spent its 60 s, member has spent the group's 600 s, and off is switched off for
  // today.
  override_day(entry_subject("off"), now.date, false, std::nullopt);
  {
    // Writes, straight through SQLite, one usage row and one override row for a subject not in the
    // policy, with values of the wrong storage type. The assertions below confirm both day
    // listings then fail.
    SQLite::Database raw(store_path.string(), SQLite::OPEN_READWRITE);
    raw.exec(
        "INSERT INTO usage VALUES ('broken', '2025-06-06', 'lots');"
        "INSERT INTO daily_overrides VALUES ('broken', '2025-06-06', 'x', NULL, 't', 't');");
  }
  ASSERT_FALSE(store->get_all_usage_for_date(now.date));
  ASSERT_FALSE(store->list_daily_overrides(now.date));

  const Reasons spent{reason::QuotaExhausted{secs(60), secs(60)}};
  const Reasons off{reason::ManuallyDisabled{now.date}};
  // Each entry's own usage and override still count, read on their own.
  EXPECT_EQ(view("quota", now).reasons, spent);
  EXPECT_EQ(view("off", now).reasons, off);
  EXPECT_TRUE(view("member", now).enabled);  // the group's rows could not be summed
  const auto views = engine->list_entries(now);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].reasons, spent);
  EXPECT_TRUE(views[1].enabled);
  EXPECT_EQ(views[2].reasons, off);
  // The group's summed usage falls back to zero instead of failing the call.
  EXPECT_EQ(engine->list_groups(now)[0].used_today, Duration::zero());
  // After a tick, get_state still reports quota's own spent quota.
  engine->tick(mono(0), now);
  EXPECT_EQ(engine->get_state().entries[0].reasons, spent);
}

}  // namespace
}  // namespace kelvarin_core::testing
