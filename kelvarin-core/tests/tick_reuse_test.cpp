// The tick keeps the last set of available entries while nothing it depends
// on can have changed, and works it out again when something has. Each test
// walks an injected clock through the moments that matter (window
// boundaries, a cooldown's end, midnight, a clock set back) with changes of
// the store and of the engine's state in between, and at every tick
// compares what the tick reported with a fresh evaluation of every entry.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "kelvarin_store/write_count.h"
#include "kelvarin_testsupport/fake_store.h"

namespace kelvarin_core::testing {
namespace {

using kelvarin_store::write_count::WriteCountingStore;
using kelvarin_testsupport::FakeStore;

using IdSet = std::set<std::string>;

IdSet enabled_of(const std::vector<EntryView>& views) {
  IdSet out;
  for (const auto& v : views) {
    if (v.enabled) out.insert(v.entry_id.value);
  }
  return out;
}

bool reports_change(const std::vector<CoreEvent>& events) {
  for (const auto& e : events) {
    if (std::holds_alternative<events::AvailabilitySetChanged>(e)) return true;
  }
  return false;
}

class TickReuse : public EngineTest {
 protected:
  // Builds the engine on the SQLite store behind a write count, as the
  // daemon does.
  void build_counted(Policy policy) {
    counted = std::make_shared<WriteCountingStore>(store);
    engine = std::make_unique<CoreEngine>(std::move(policy), counted,
                                          HostCapabilities::linux_full(), clock, counted->count());
  }

  // One tick at `now` (the monotonic clock `mono_s` seconds in); checks that
  // it reported a change exactly when a fresh evaluation differs from the
  // last one, so that the set it keeps is always the fresh one.
  void tick_and_compare(const LocalDateTime& now, std::uint64_t mono_s, const std::string& what) {
    clock->set(mono(mono_s), now);
    const bool reported = reports_change(engine->tick(mono(mono_s), now));
    const IdSet fresh = enabled_of(engine->list_entries(now));
    EXPECT_EQ(reported, !last_fresh || fresh != *last_fresh)
        << what << " at " << now.debug_string() << ": fresh set has " << fresh.size() << " entries";
    last_fresh = fresh;
  }

  std::shared_ptr<WriteCountingStore> counted;
  std::optional<IdSet> last_fresh;
};

// The moments the set can change at, and changes made between ticks, on a
// policy where each entry depends on one of them.
TEST_F(TickReuse, KeptSetAlwaysMatchesAFreshEvaluation) {
  const auto target = *InternetCheckTarget::parse("tcp://10.0.0.1:53");
  Policy policy;
  policy.service.internet.check = target;
  Entry windowed = make_entry("windowed");
  windowed.availability.windows = {window(12, 0, 12, 30)};
  Entry late = make_entry("late");
  late.availability.windows = {window(12, 31, 13, 0)};
  Entry cooled = make_entry("cooled");
  cooled.limits.cooldown = secs(60);
  Entry quota = make_entry("quota");
  quota.limits.daily_quota = secs(600);
  Entry online = make_entry("online");
  online.internet.required = true;
  Entry member = make_entry("member");
  Group friday = make_group("friday");
  friday.availability.windows = {window(0, 0, 23, 59, kFriday)};
  member.group = friday.id;
  Entry plain = make_entry("plain");
  policy.entries = {windowed, late, cooled, quota, online, member, plain};
  policy.groups = {friday};
  build_counted(policy);

  const LocalDateTime noon = at(2025, 6, 6, 12, 0);  // a Friday
  // A cooldown that ends within a second, not on a whole second.
  const LocalDateTime cooldown_end = at(2025, 6, 6, 12, 10, 7).add(Duration::from_millis(500));
  ASSERT_TRUE(counted->set_cooldown_until(entry_subject("cooled"), cooldown_end).has_value());

  // Changes made right before the tick at the same index.
  std::map<std::size_t, std::pair<std::string, std::function<void()>>> changes;
  std::vector<LocalDateTime> moments;
  auto add_span = [&](LocalDateTime from, std::uint64_t count, Duration step) {
    for (std::uint64_t i = 0; i < count; ++i) moments.push_back(from.add(step.saturating_mul(i)));
  };
  auto change_next = [&](std::string what, std::function<void()> f) {
    changes[moments.size()] = {std::move(what), std::move(f)};
  };
  add_span(noon, 20, Duration::from_millis(100));
  change_next("internet reported", [&] { engine->set_internet_status(target, true); });
  add_span(noon.add(secs(2)), 10, Duration::from_millis(100));
  change_next("usage written", [&] {
    ASSERT_TRUE(counted->add_usage(EntryId("quota"), noon.date, secs(600)).has_value());
  });
  add_span(noon.add(secs(3)), 10, Duration::from_millis(100));
  // Across the cooldown's end, a quarter second apart.
  add_span(at(2025, 6, 6, 12, 10, 5), 16, Duration::from_millis(250));
  // Set back before the cooldown's end, within the same minute, and on.
  add_span(at(2025, 6, 6, 12, 10, 7), 8, Duration::from_millis(200));
  change_next("override written", [&] {
    ASSERT_TRUE(
        counted->upsert_daily_override(entry_subject("windowed"), noon.date, false, std::nullopt)
            .has_value());
  });
  add_span(at(2025, 6, 6, 12, 10, 10), 5, Duration::from_millis(100));
  change_next("override cleared", [&] {
    ASSERT_TRUE(counted->clear_daily_override(entry_subject("windowed"), noon.date).has_value());
  });
  // Across the end of one window and the start of another.
  add_span(at(2025, 6, 6, 12, 29, 58), 25, Duration::from_millis(200));
  add_span(at(2025, 6, 6, 12, 30, 58), 25, Duration::from_millis(200));
  change_next("internet lost", [&] { engine->set_internet_status(target, false); });
  add_span(at(2025, 6, 6, 12, 31, 10), 5, Duration::from_millis(100));
  // Back before the windows' ends (the clock was set back).
  add_span(at(2025, 6, 6, 12, 29, 59), 5, Duration::from_millis(300));
  change_next("policy reloaded", [&] {
    Policy changed = policy;
    changed.entries[6].disabled = true;  // plain
    engine->reload_policy(std::move(changed));
  });
  add_span(at(2025, 6, 6, 12, 31, 0), 5, Duration::from_millis(100));
  // Across midnight into Saturday: the group's day ends, the day's usage
  // no longer counts.
  add_span(at(2025, 6, 6, 23, 59, 58), 25, Duration::from_millis(200));

  std::uint64_t mono_s = 0;
  for (std::size_t i = 0; i < moments.size(); ++i) {
    std::string what = "tick " + std::to_string(i);
    if (auto it = changes.find(i); it != changes.end()) {
      it->second.second();
      what = "after " + it->second.first;
    }
    tick_and_compare(moments[i], mono_s++, what);
  }
  // Each boundary, change and jump above needs at most a couple of passes;
  // every other tick keeps the set.
  EXPECT_LT(engine->availability_passes(), moments.size() / 4)
      << "ticks: " << moments.size() << ", passes: " << engine->availability_passes();
  EXPECT_EQ(last_fresh, (IdSet{"cooled", "quota"}));
}

// A jump of the clock that lands on the same minute of another hour or day
// is still another moment for the windows and the day's values.
TEST_F(TickReuse, JumpsToTheSameMinuteElsewhereAreSeen) {
  struct Case {
    const char* what;
    LocalDateTime from;
    LocalDateTime to;
  };
  Entry noon_only = make_entry("noon_only");
  noon_only.availability.windows = {window(12, 0, 12, 30)};
  Entry fridays = make_entry("fridays");
  fridays.availability.windows = {window(0, 0, 23, 59, kFriday)};
  Policy policy;
  policy.entries = {noon_only, fridays};
  for (const Case& c : {Case{"an hour on", at(2025, 6, 6, 12, 10, 5), at(2025, 6, 6, 13, 10, 20)},
                        Case{"a day on", at(2025, 6, 6, 12, 10, 5), at(2025, 6, 7, 12, 10, 20)}}) {
    SCOPED_TRACE(c.what);
    build_counted(policy);
    last_fresh.reset();
    tick_and_compare(c.from, 0, "first tick");
    tick_and_compare(c.to, 1, c.what);
    EXPECT_NE(last_fresh, (IdSet{"noon_only", "fridays"})) << "the jump changes the set";
  }
}

// The host's news (input devices, a kind's readiness) reaches the next
// tick, also within the same second.
TEST_F(TickReuse, HostFactsAreSeenAtTheNextTick) {
  using kelvarin_api::types::EntryKindTag;
  using kelvarin_api::types::InputDeviceType;
  Entry pad = make_entry("pad");
  pad.requires_input = {InputDeviceType::Gamepad};
  Policy policy;
  policy.entries = {pad, make_entry("plain")};
  build_counted(policy);
  const LocalDateTime now = at(2025, 6, 6, 12, 0, 10);
  tick_and_compare(now, 0, "first tick");

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"inputs listed without a gamepad",
       [&] { engine->set_connected_inputs({InputDeviceType::Keyboard}); }},
      {"gamepad connected",
       [&] {
         engine->set_connected_inputs({InputDeviceType::Keyboard, InputDeviceType::Gamepad});
       }},
      {"processes not ready", [&] { engine->set_kind_readiness(EntryKindTag::Process, false); }},
      {"processes ready again", [&] { engine->set_kind_readiness(EntryKindTag::Process, true); }},
  };
  std::uint64_t i = 1;
  for (const Step& step : steps) {
    const auto before = last_fresh;
    step.change();
    tick_and_compare(now.add(Duration::from_millis(100 * i)), i, step.what);
    EXPECT_NE(last_fresh, before) << step.what << " changes the set";
    ++i;
  }
}

// A running session blocks every entry; its start and its end (which writes
// usage and starts a cooldown) are seen at the next tick, and so is the end
// of that cooldown.
TEST_F(TickReuse, SessionStartEndAndItsCooldownAreSeen) {
  Entry game = make_entry("game");
  game.limits.cooldown = secs(90);
  game.limits.cooldown_min_session = secs(0);
  Policy policy;
  policy.entries = {game, make_entry("other")};
  build_counted(policy);
  const LocalDateTime start = at(2025, 6, 6, 12, 0, 10);
  tick_and_compare(start, 0, "first tick");

  launch("game", start.add(secs(1)), mono(1));
  tick_and_compare(start.add(secs(1)), 1, "after the start");
  for (std::uint64_t s = 2; s < 20; ++s) tick_and_compare(start.add(secs(s)), s, "running");

  ASSERT_TRUE(engine->stop_current(end_reason::UserStop{}, mono(20), start.add(secs(20))));
  for (std::uint64_t s = 20; s < 130; ++s) {
    tick_and_compare(start.add(secs(s)), s, "after the end");
  }
  EXPECT_EQ(last_fresh, (IdSet{"game", "other"})) << "the cooldown has ended";
  EXPECT_LT(engine->availability_passes(), 40u);
}

// What a failed read gave is not kept: the next tick reads again, and a
// store that cannot show its writes makes every tick read.
TEST_F(TickReuse, FailedReadsAndUncountedStoresAreNotReused) {
  using Op = FakeStore::Op;
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  Entry gated = make_entry("gated");
  gated.tokens = make_gate();
  Entry quota = make_entry("quota");
  quota.limits.daily_quota = secs(600);
  Policy policy;
  policy.entries = {gated, make_entry("cooled"), quota};

  auto fake = std::make_shared<FakeStore>();
  auto counted_fake = std::make_shared<WriteCountingStore>(fake);
  CoreEngine counted_engine(policy, counted_fake, HostCapabilities::linux_full(), clock,
                            counted_fake->count());
  clock->set(mono(0), now);
  counted_engine.tick(mono(0), now);
  counted_engine.tick(mono(1), now.add(Duration::from_millis(100)));
  EXPECT_EQ(counted_engine.availability_passes(), 1u) << "nothing changed: the set is kept";

  struct Case {
    const char* what;
    Op op;
  };
  bool ready = true;
  std::uint64_t t = 2;
  auto tick_next = [&] {
    counted_engine.tick(mono(t), now.add(Duration::from_millis(100 * t)));
    ++t;
  };
  for (const Case& c :
       {Case{"cooldown listing", Op::ListCooldowns}, Case{"balance", Op::GetTokenState},
        Case{"override listing", Op::ListDailyOverrides},
        Case{"day's usage", Op::GetAllUsageForDate}}) {
    SCOPED_TRACE(c.what);
    const auto passes = counted_engine.availability_passes();
    fake->fail(c.op, kelvarin_store::StoreError::database("disk I/O error"), 1);
    ready = !ready;  // a change of state: the next tick reads, and the read fails
    counted_engine.set_kind_readiness(kelvarin_api::types::EntryKindTag::Process, ready);
    tick_next();
    EXPECT_EQ(counted_engine.availability_passes(), passes + 1);
    tick_next();
    EXPECT_EQ(counted_engine.availability_passes(), passes + 2) << "the failed pass is not kept";
    tick_next();
    EXPECT_EQ(counted_engine.availability_passes(), passes + 2) << "the good one is";
  }

  CoreEngine plain_engine(policy, fake, HostCapabilities::linux_full(), clock);
  for (std::uint64_t i = 0; i < 3; ++i) plain_engine.tick(mono(i), now);
  EXPECT_EQ(plain_engine.availability_passes(), 3u);
}

}  // namespace
}  // namespace kelvarin_core::testing
