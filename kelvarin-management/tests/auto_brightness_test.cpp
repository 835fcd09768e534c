/*
 * Tests automatic brightness at three levels: the lux-to-percent curve and the per-tick state as
 * plain functions, the service operations that switch the feature and run one step against fake
 * sensor, backlight and store, and the periodic task driven on the test's io_context until
 * shutdown. Service tests start from the ServiceTest fixture, set the fakes' readings directly,
 * run an operation to completion and then check the backlight's recorded set calls, the stored
 * setting and the published events.
 */
#include "kelvarin_management/auto_brightness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/wait.h"
#include "service_fixture.h"

namespace kelvarin_management::testing {
namespace {

using kelvarin_management::auto_brightness::AutoBrightnessCurve;
using kelvarin_management::auto_brightness::AutoBrightnessState;

// The bound tick applies to its target; returning the percent as given leaves the curve's value as
// the result.
std::uint8_t identity(std::uint8_t p) {
  return p;
}

TEST(AutoBrightnessCurve, MapsLightLogarithmicallyBetweenItsEnds) {
  const AutoBrightnessCurve curve;  // 10 lux -> 15 %, 1000 lux -> 100 %
  // The expectations follow log10 of the lux, rounded: 200 lux is (log10 200 - 1) / 2, about 0.65
  // of the way from 10 to 1000, and 15 + 0.65 x 85 is about 70.3, giving 70. Readings outside the
  // ends are held at 15 and 100.
  const std::vector<std::pair<float, int>> cases = {{0, 15},   {1, 15},     {10, 15},
                                                    {20, 28},  {50, 45},    {200, 70},
                                                    {500, 87}, {1000, 100}, {1e6f, 100}};
  for (const auto& [lux, percent] : cases) EXPECT_EQ(curve.lux_to_percent(lux), percent) << lux;

  // Ends below one lux: anything above 1.0001 lux counts as bright.
  const AutoBrightnessCurve tiny{0.5f, 0.8f, 20, 90};
  EXPECT_EQ(tiny.lux_to_percent(0.1f), 20);
  EXPECT_EQ(tiny.lux_to_percent(1.5f), 90);
}

// Levels a checked configuration never gives (or gives next to the largest
// float), and readings a broken sensor may give: always a percent between
// the curve's ends, never a cast of NaN or infinity.
TEST(AutoBrightnessCurve, ExtremeLevelsAndReadingsStayWithinItsEnds) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kLargest = std::numeric_limits<float>::max();
  struct Case {
    const char* what;
    AutoBrightnessCurve curve;
    float lux;
    int percent;
  };
  // Per the cases, NaN lux gives the dark percent; with infinite or near-maximal ends, a finite
  // reading such as 1e6 lux still gives the dark percent; with inverted ends, 100 lux gives the
  // dark percent and 1e6 the bright one.
  const Case cases[] = {
      {"defaults, +inf lux", {}, kInf, 100},
      {"defaults, -inf lux", {}, -kInf, 15},
      {"defaults, NaN lux", {}, kNaN, 15},
      {"dark end at the largest float, +inf lux", {kLargest, 1000, 15, 100}, kInf, 15},
      {"dark end at the largest float, 1e6 lux", {kLargest, 1000, 15, 100}, 1e6f, 15},
      {"ends next to the largest float, +inf lux", {3.4e38f, kLargest, 15, 100}, kInf, 100},
      {"ends next to the largest float, 10 lux", {3.4e38f, kLargest, 15, 100}, 10, 15},
      {"infinite ends, +inf lux", {kInf, kInf, 15, 100}, kInf, 100},
      {"infinite ends, 1e6 lux", {kInf, kInf, 15, 100}, 1e6f, 15},
      {"infinite bright end, +inf lux", {10, kInf, 15, 100}, kInf, 100},
      {"infinite bright end, 1e6 lux", {10, kInf, 15, 100}, 1e6f, 15},
      {"NaN ends, +inf lux", {kNaN, kNaN, 20, 90}, kInf, 90},
      {"NaN ends, 0 lux", {kNaN, kNaN, 20, 90}, 0, 20},
      {"inverted ends, below the dark end", {5000, 1000, 15, 100}, 100, 15},
      {"inverted ends, above the dark end", {5000, 1000, 15, 100}, 1e6f, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(c.curve.lux_to_percent(c.lux), c.percent) << c.what;
}

TEST(AutoBrightnessState, AManualOverrideHoldsUntilTheLightMovesByTheRatio) {
  const AutoBrightnessCurve curve;
  struct Case {
    float reference, lux;
    bool released;
  };
  // Per the cases, the override holds while the light stays within a factor between 1.7 and 1.8 of
  // its reference: from 100 lux, 180 and 55 release it while 170 and 56 keep it. From a 0.3 lux
  // reference, 1.8 lux releases and 1.7 holds, the same bounds as from 1 lux.
  for (const Case& c : {Case{100, 170, false}, Case{100, 180, true}, Case{100, 56, false},
                        Case{100, 55, true}, Case{0.3f, 1.7f, false}, Case{0.3f, 1.8f, true}}) {
    // A manual override at the reference reading, with automatic mode on.
    AutoBrightnessState state{c.reference, true};
    // 5 % is far from any target, so a released override always adjusts.
    const auto target = state.tick(curve, c.lux, 5, identity);
    // A released override both yields a target and is cleared; a held one yields nothing and stays
    // set.
    EXPECT_EQ(target.has_value(), c.released) << c.reference << " -> " << c.lux;
    EXPECT_EQ(state.manual_override.has_value(), !c.released);
  }
}

TEST(AutoBrightnessState, SmallDifferencesAndTheOffSwitchLeaveTheBacklightAlone) {
  const AutoBrightnessCurve curve{10, 1000, 0, 100};
  AutoBrightnessState state{std::nullopt, true};
  // 100 lux is 50 % on this curve.
  EXPECT_EQ(state.tick(curve, 100, 48, identity), std::nullopt);
  EXPECT_EQ(state.tick(curve, 100, 47, identity), std::optional<std::uint8_t>(50));
  // The bound passed to tick caps the target: 50 is limited to 30, and 30 is what comes back.
  EXPECT_EQ(
      state.tick(curve, 100, 10, [](std::uint8_t p) { return std::min<std::uint8_t>(p, 30); }),
      std::optional<std::uint8_t>(30));
  // Switched off, the state yields nothing even with a 40-point gap.
  state.enabled = false;
  EXPECT_EQ(state.tick(curve, 100, 10, identity), std::nullopt);
}

class AutoBrightnessTest : public ServiceTest {};

TEST_F(AutoBrightnessTest, SwitchingOnNeedsASensorSwitchingOffDoesNot) {
  start(config(entry("a")));
  // Without a sensor, enabling is refused as unprocessable before anything is stored or published.
  EXPECT_EQ(run(service->set_auto_brightness(true)).error(),
            ManagementError::unprocessable("No ambient light sensor available on this host"));
  EXPECT_EQ(store->get_setting("auto_brightness_enabled").value(), std::nullopt);
  EXPECT_TRUE(published.empty());

  auto off = run(service->set_auto_brightness(false));
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->auto_enabled);
  EXPECT_EQ(store->get_setting("auto_brightness_enabled").value(), "false");
}

TEST_F(AutoBrightnessTest, SwitchingOnFollowsTheLightAtOnceAndIsStored) {
  start(config(entry("a")), /*with_sensor=*/true);
  brightness->percent = 90;
  light->lux = 5;  // dark: 15 % on the default curve
  // Switching on must clear a pending manual override, so the new target is applied at once.
  auto_state->state.manual_override = 400.0f;
  auto r = run(service->set_auto_brightness(true));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(brightness->set_calls, std::vector<std::uint8_t>{15});
  EXPECT_EQ(r->percent, 15);
  EXPECT_TRUE(r->auto_enabled);
  EXPECT_TRUE(r->auto_available);
  EXPECT_FALSE(auto_state->state.manual_override.has_value());
  // One for the automatic change, one for the final read.
  EXPECT_EQ(event_types(), (std::vector<std::string>{"brightness_changed", "brightness_changed"}));
  EXPECT_EQ(store->get_setting("auto_brightness_enabled").value(), "true");

  auto toggled = run(service->toggle_auto_brightness());
  ASSERT_TRUE(toggled.has_value());
  EXPECT_FALSE(toggled->auto_enabled);
  EXPECT_EQ(store->get_setting("auto_brightness_enabled").value(), "false");
}

TEST_F(AutoBrightnessTest, AFailedSettingWriteDoesNotFailTheSwitch) {
  auto fake = std::make_shared<kelvarin_testsupport::FakeStore>();
  // Swapped in before start(), so the service started next uses this store.
  store = fake;
  start(config(entry("a")), /*with_sensor=*/true);
  fake->fail(kelvarin_testsupport::FakeStore::Op::SetSetting,
             kelvarin_store::StoreError::database("read-only"));
  auto r = run(service->set_auto_brightness(true));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(auto_state->state.enabled);
}

TEST_F(AutoBrightnessTest, AStepStaysInsideTheRestrictionsButRunsWhereUsersMayNotChange) {
  // max_brightness = 60 caps the 5000 lux target, which the default curve puts at 100 %, down to
  // 60.
  start(config("[service.brightness]\nmax_brightness = 60\n" + entry("a")), /*with_sensor=*/true);
  auto_state->state.enabled = true;
  brightness->percent = 20;
  light->lux = 5000;
  run(service->auto_brightness_tick());
  EXPECT_EQ(brightness->set_calls, std::vector<std::uint8_t>{60});
  EXPECT_EQ(last_event<events::payload::BrightnessChanged>(),
            (events::payload::BrightnessChanged{60, true}));

  // Without a service-wide table users may change nothing; the automatic
  // adjustment still runs, bounded only to 0..100.
  write_config(config(entry("a")));
  ASSERT_TRUE(run(service->reload_config()).has_value());
  run(service->auto_brightness_tick());
  // The reloaded configuration has no brightness table, so the same reading now gives the full
  // 100.
  EXPECT_EQ(brightness->set_calls, (std::vector<std::uint8_t>{60, 100}));
}

TEST_F(AutoBrightnessTest, AFailingSensorLeavesTheBacklightAlone) {
  start(config(entry("a")), /*with_sensor=*/true);
  auto_state->state.enabled = true;
  // The first tick fails at the sensor; the second reads the light but its backlight fake fails.
  // Neither tick may set the backlight or publish anything.
  light->fail_with = kelvarin_host_api::light::LightSensorError::backend("no channel");
  run(service->auto_brightness_tick());
  brightness->fail_with = kelvarin_host_api::brightness::BrightnessError::backend("busy");
  light->fail_with.reset();
  run(service->auto_brightness_tick());
  EXPECT_TRUE(brightness->set_calls.empty());
  EXPECT_TRUE(published.empty());
}

TEST(AutoBrightnessSchedule, LatePollsAreNotMadeUpAndFallBackOntoTheGrid) {
  using kelvarin_management::auto_brightness::next_poll;
  using std::chrono::seconds;
  const std::chrono::steady_clock::time_point t0{};
  // Turns seconds, fractions included, into steady_clock time points after a zero epoch.
  const auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(s));
  };
  struct Case {
    double due, served, next;
  };
  // Each expected next poll is the first point of the 3 s grid through the due time that lies
  // strictly after the served time: due 3, served 7 is already past 6, so 9; served 12 sits on the
  // grid and still gives 15.
  const Case cases[] = {
      {0, 0, 3},      // on time
      {3, 3.5, 6},    // a little late: still the grid
      {3, 7, 9},      // a 7 s step from 0 s: the overdue poll at 7 s, then 9 s
      {9, 9, 12},     // and on the grid again
      {3, 12, 15},    // late by exactly whole intervals
      {3, 13.9, 15},  // several polls missed: none made up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_poll(at(c.due), at(c.served), seconds(3)), at(c.next))
        << "due " << c.due << " served " << c.served;
  }
}

TEST_F(AutoBrightnessTest, ThePeriodicTaskStepsUntilShutdown) {
  start(config(entry("a")), /*with_sensor=*/true);
  auto_state->state.enabled = true;
  brightness->percent = 90;
  light->lux = 5;
  bool ended = false;
  // The task polls every 10 ms until the shutdown channel it subscribed to fires; the completion
  // handler only records that the coroutine ended, ignoring any exception.
  boost::asio::co_spawn(io,
                        kelvarin_management::auto_brightness::run_auto_brightness(
                            service, Duration::from_millis(10), shutdown.subscribe()),
                        [&](std::exception_ptr) { ended = true; });
  // Runs the io_context in 5 ms slices until the backlight has been set once or wait_until stops
  // waiting.
  auto step = [&] {
    return kelvarin_testsupport::wait_until([&] {
      io.run_for(std::chrono::milliseconds(5));
      return !brightness->set_calls.empty();
    });
  };
  ASSERT_TRUE(step());
  EXPECT_EQ(brightness->set_calls.front(), 15);
  // It keeps following the light.
  light->lux = 1000;
  // 1000 lux is the bright end, so the task must drive the backlight to 100.
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] {
    io.run_for(std::chrono::milliseconds(5));
    return brightness->percent == 100;
  }));
  // Once shutdown is requested the coroutine must return, so that the handler sets ended.
  kelvarin_api::channels::request_shutdown(shutdown);
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] {
    io.run_for(std::chrono::milliseconds(5));
    return ended;
  }));
}

}  // namespace
}  // namespace kelvarin_management::testing
