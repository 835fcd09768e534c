// Volume, brightness, HUD scale, display mode and windows over the fake
// controllers, with restrictions from the real engine's policy.
#include <gtest/gtest.h>

#include "kelvarin_host_api/brightness.h"
#include "kelvarin_host_api/volume.h"
#include "kelvarin_testsupport/log_capture.h"
#include "service_fixture.h"

namespace kelvarin_management::testing {
namespace {

using kelvarin_host_api::brightness::BrightnessError;
using kelvarin_host_api::traits::HostError;
using kelvarin_host_api::volume::VolumeError;

// The service-wide volume table: maximum 60, minimum 20, mute allowed. It has no allow_change
// line, yet the idle restrictions below read allow_change as true, so a missing flag permits
// changes.
const std::string kServiceVolume =
    "[service.volume]\nmax_volume = 60\nmin_volume = 20\nallow_mute = true\n";

// DeviceTest adds a counter over the fixture's recorded events to the shared service set-up.
class DeviceTest : public ServiceTest {
 protected:
  // Counts the published events whose type name equals `type`, going through event_types(). The
  // tests use it to check that each change announces once and that reads announce nothing.
  std::size_t count(std::string_view type) const {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& t : event_types()) n += t == type;
    return n;
  }
};

// ---- effective restrictions ----

TEST_F(DeviceTest, TheRunningEntrysOwnTableReplacesTheServiceWideOneWhole) {
  // The entry's own volume table sets only a maximum of 90 and turns changes off. It gives no
  // minimum and no mute flag.
  const std::string own = entry("own", "volume = { max_volume = 90, allow_change = false }");
  start(config(kServiceVolume + own + entry("plain")));

  // Before any launch, the service-wide table is the effective one.
  auto idle = run(service->get_volume());
  ASSERT_TRUE(idle.has_value());
  // The fields are, in order: maximum, minimum, mute allowed, changes allowed.
  EXPECT_EQ(idle->restrictions, (api::VolumeRestrictions{60, 20, true, true}));

  launch_ok("own");
  auto during = run(service->get_volume());
  // The entry's record whole: no minimum, mute flag defaulted, changes off.
  EXPECT_EQ(during->restrictions, (api::VolumeRestrictions{90, std::nullopt, true, false}));
  // With allow_change false, a level change is refused before it reaches the controller.
  EXPECT_EQ(run(service->set_volume(50)).error(),
            ManagementError::forbidden("Volume changes are not allowed"));
  // Ends the running entry so that "plain" can be launched next.
  ASSERT_TRUE(run(service->stop_current(api::StopMode::Force)).has_value());

  // An entry without a table of its own runs under the service-wide one.
  launch_ok("plain");
  // The result is compared with the idle reading, which is {60, 20, true, true}.
  EXPECT_EQ(run(service->get_volume())->restrictions, idle->restrictions);
}

// The reload removes "own" while it is running. From then on, the effective maximum falls back
// from the entry's 90 to the service-wide 60.
TEST_F(DeviceTest, AfterAReloadDropsTheRunningEntryTheServiceWideTableApplies) {
  start(config(kServiceVolume + entry("own", "volume = { max_volume = 90 }")));
  launch_ok("own");
  EXPECT_EQ(run(service->get_volume())->restrictions.max_volume, 90);
  // The file is rewritten first, because reload_config reads the configuration from the fixture's
  // config.toml.
  write_config(config(kServiceVolume + entry("other")));
  ASSERT_TRUE(run(service->reload_config()).has_value());
  EXPECT_EQ(run(service->get_volume())->restrictions.max_volume, 60);
}

// There is no [service.volume] table at all. Every level operation and every mute operation is
// refused, each with its own text.
TEST_F(DeviceTest, WithoutAnyVolumeTableEveryChangeIsForbiddenAndTheDeviceUntouched) {
  start(config(entry("a")));
  const auto volume_text = "Volume changes are not allowed";
  const auto mute_text = "Mute toggle is not allowed";
  EXPECT_EQ(run(service->set_volume(10)).error(), ManagementError::forbidden(volume_text));
  EXPECT_EQ(run(service->volume_up(10)).error(), ManagementError::forbidden(volume_text));
  EXPECT_EQ(run(service->volume_down(10)).error(), ManagementError::forbidden(volume_text));
  EXPECT_EQ(run(service->set_mute(true)).error(), ManagementError::forbidden(mute_text));
  EXPECT_EQ(run(service->set_mute(false)).error(), ManagementError::forbidden(mute_text));
  EXPECT_EQ(run(service->toggle_mute()).error(), ManagementError::forbidden(mute_text));
  // The fake keeps its starting state of 50 percent, unmuted. No change reached it, and nothing
  // was announced.
  EXPECT_EQ(volume->status, (kelvarin_host_api::volume::VolumeStatus{50, false}));
  EXPECT_TRUE(volume->set_volume_calls.empty());
  EXPECT_TRUE(published.empty());

  // Reading is still allowed. It reports the controller's state with all-empty restrictions.
  auto info = run(service->get_volume());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (api::VolumeInfo{50, false, true, "fake", api::VolumeRestrictions{}}));
}

// ---- volume ----

struct ClampCase {
  // The lines placed under the [service.volume] header. Even when this is empty, the header is
  // present, so changes are allowed, unlike in the test without any table.
  std::string table;
  // The fake controller's level before the operation.
  std::uint8_t start;
  std::string op;  // "set", "up", "down"
  // The argument passed to set, up or down.
  std::uint8_t value;
  // The only level expected to reach the controller, and also the level the call returns.
  std::uint8_t sent;
};

class VolumeClampTest : public DeviceTest, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(VolumeClampTest, SendsTheBoundedLevel) {
  const ClampCase& c = GetParam();
  // The table text sits between the header and one plain entry, so the service-wide bounds are the
  // effective ones.
  start(config("[service.volume]\n" + c.table + "\n" + entry("a")));
  volume->status.percent = c.start;
  // The chained conditional maps the case's op text onto one of the three service calls.
  auto r = c.op == "set"  ? run(service->set_volume(c.value))
           : c.op == "up" ? run(service->volume_up(c.value))
                          : run(service->volume_down(c.value));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Exactly one write reaches the controller, carrying the bounded level.
  EXPECT_EQ(volume->set_volume_calls, std::vector<std::uint8_t>{c.sent});
  EXPECT_EQ(r->percent, c.sent);
}

// Worked cases: 58 up 10 is 68, capped at 60. 10 up 255 is 265, which goes past the 8-bit range
// but is sent as 100, so the step does not wrap. 50 down 255 gives 0, not an underflow. With min
// 70 and max 40, 30 down 5 is 25, raised to 70, then capped at 40, so the maximum is applied last.
INSTANTIATE_TEST_SUITE_P(Bounds, VolumeClampTest,
                         ::testing::Values(
                             // Absolute levels.
                             ClampCase{"", 50, "set", 150, 100},
                             ClampCase{"max_volume = 60", 50, "set", 150, 60},
                             ClampCase{"min_volume = 20", 50, "set", 5, 20},
                             ClampCase{"min_volume = 20\nmax_volume = 60", 50, "set", 40, 40},
                             // Relative steps stay inside the bounds too.
                             ClampCase{"max_volume = 60", 58, "up", 10, 60},
                             ClampCase{"", 95, "up", 10, 100}, ClampCase{"", 10, "up", 255, 100},
                             ClampCase{"min_volume = 20", 25, "down", 10, 20},
                             ClampCase{"", 3, "down", 10, 0}, ClampCase{"", 50, "down", 255, 0},
                             // Already outside the bounds: a step brings it back in.
                             ClampCase{"max_volume = 60", 80, "down", 5, 60},
                             // A minimum above the maximum: the maximum wins.
                             ClampCase{"min_volume = 70\nmax_volume = 40", 50, "set", 50, 40},
                             ClampCase{"min_volume = 70\nmax_volume = 40", 50, "set", 90, 40},
                             ClampCase{"min_volume = 70\nmax_volume = 40", 30, "up", 5, 40},
                             ClampCase{"min_volume = 70\nmax_volume = 40", 30, "down", 5, 40}));

// Five changes (set, toggle, set_mute, up, down) give five volume_changed events. A read adds
// none.
TEST_F(DeviceTest, EachSuccessfulVolumeChangeIsReadBackAndAnnouncedOnce) {
  start(config(kServiceVolume + entry("a")));
  auto set = run(service->set_volume(30));
  ASSERT_TRUE(set.has_value());
  // The answer is the controller's state read back after the write, together with the service-wide
  // restrictions.
  EXPECT_EQ(*set, (api::VolumeInfo{30, false, true, "fake", {60, 20, true, true}}));
  EXPECT_EQ(event_types(), std::vector<std::string>{"volume_changed"});
  EXPECT_EQ(last_event<events::payload::VolumeChanged>(),
            (events::payload::VolumeChanged{30, false}));

  auto muted = run(service->toggle_mute());
  ASSERT_TRUE(muted.has_value());
  EXPECT_TRUE(muted->muted);
  EXPECT_EQ(last_event<events::payload::VolumeChanged>(),
            (events::payload::VolumeChanged{30, true}));
  ASSERT_TRUE(run(service->set_mute(false)).has_value());
  // set_mute(false) reaches the fake and undoes the earlier toggle.
  EXPECT_FALSE(volume->status.muted);
  ASSERT_TRUE(run(service->volume_up(5)).has_value());
  ASSERT_TRUE(run(service->volume_down(5)).has_value());
  EXPECT_EQ(count("volume_changed"), 5u);

  ASSERT_TRUE(run(service->get_volume()).has_value());
  // The count stays at 5, so reads announce nothing.
  EXPECT_EQ(count("volume_changed"), 5u);
}

// Any controller failure becomes an internal error. Its text is "Backend error: " followed by the
// controller's message, and no event is published.
TEST_F(DeviceTest, AVolumeControllerErrorIsInternalWithItsTextAndAnnouncesNothing) {
  start(config(kServiceVolume + entry("a")));
  // fail_with makes the fake controller's calls fail with this error.
  volume->fail_with = VolumeError::backend("wpctl exited 1");
  // All four calls run while the list is built, before any check.
  for (auto r : {run(service->get_volume()), run(service->set_volume(30)),
                 run(service->volume_up(1)), run(service->toggle_mute())}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ManagementError::internal("Backend error: wpctl exited 1"));
  }
  EXPECT_TRUE(published.empty());
}

// ---- brightness ----

const std::string kServiceBrightness = "[service.brightness]\nmin_brightness = 10\n";

// A not_available error from the controller still lets a read answer: percent 0 and available
// false. Each change is refused with an internal error carrying the controller's text.
TEST_F(DeviceTest, ADeviceWithoutBacklightAnswersButRefusesChanges) {
  start(config(kServiceBrightness + entry("a")));
  brightness->caps = {std::nullopt, std::nullopt, false};
  brightness->fail_with = BrightnessError::not_available("no backlight device");
  auto info = run(service->get_brightness());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->percent, 0);
  EXPECT_FALSE(info->available);
  const auto error =
      ManagementError::internal("Brightness control not available: no backlight device");
  EXPECT_EQ(run(service->set_brightness(50)).error(), error);
  EXPECT_EQ(run(service->brightness_up(10)).error(), error);
  EXPECT_EQ(run(service->brightness_down(10)).error(), error);
  EXPECT_TRUE(published.empty());
}

// Any other backend error fails the read too, unlike the not_available case above.
TEST_F(DeviceTest, AFailingBacklightThatIsThereIsAnError) {
  start(config(kServiceBrightness + entry("a")));
  brightness->fail_with = BrightnessError::backend("permission denied");
  EXPECT_EQ(run(service->get_brightness()).error(),
            ManagementError::internal("Backend error: permission denied"));
}

// start is the fake's level beforehand, up picks the direction, step is the amount, and sent is
// the one level expected to reach the controller.
struct StepCase {
  std::uint8_t start;
  bool up;
  std::uint8_t step;
  std::uint8_t sent;
};

class BrightnessStepTest : public DeviceTest, public ::testing::WithParamInterface<StepCase> {};

// Each case is one step under the service-wide floor of 10, with no maximum.
TEST_P(BrightnessStepTest, AsksForTheBoundedTarget) {
  const StepCase& c = GetParam();
  start(config(kServiceBrightness + entry("a")));
  brightness->percent = c.start;
  auto r = c.up ? run(service->brightness_up(c.step)) : run(service->brightness_down(c.step));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(brightness->set_calls, std::vector<std::uint8_t>{c.sent});
  // Exactly one brightness_changed event is expected per successful step.
  EXPECT_EQ(event_types(), std::vector<std::string>{"brightness_changed"});
}

// Worked cases: 95+10 is capped at 100. 10+255 gives 100 without wrapping. A step of 0 still sends
// 50 and announces it. 3-10 is raised to the floor of 10. 60-20 gives 40.
INSTANTIATE_TEST_SUITE_P(Steps, BrightnessStepTest,
                         ::testing::Values(StepCase{95, true, 10, 100},
                                           StepCase{10, true, 255, 100}, StepCase{50, true, 0, 50},
                                           // min_brightness 10 raises the floor.
                                           StepCase{3, false, 10, 10},
                                           StepCase{60, false, 20, 40}));

// "dim" caps brightness at 40. "locked" forbids changes altogether.
TEST_F(DeviceTest, BrightnessChangesObeyTheRunningEntrysTable) {
  start(config(kServiceBrightness +
               entry("dim", "brightness = { max_brightness = 40, allow_change = true }") +
               entry("locked", "brightness = { allow_change = false }")));
  launch_ok("dim");
  auto r = run(service->set_brightness(90));
  ASSERT_TRUE(r.has_value());
  // The request for 90 is sent as the entry's maximum of 40.
  EXPECT_EQ(brightness->set_calls, std::vector<std::uint8_t>{40});
  // The entry's table replaces the service-wide one whole, so the service-wide minimum of 10 is
  // gone.
  EXPECT_EQ(r->restrictions, (api::BrightnessRestrictions{40, std::nullopt, true}));
  ASSERT_TRUE(run(service->stop_current(api::StopMode::Force)).has_value());

  launch_ok("locked");
  EXPECT_EQ(run(service->set_brightness(50)).error(),
            ManagementError::forbidden("Brightness changes are not allowed"));
  EXPECT_EQ(run(service->brightness_up(5)).error(),
            ManagementError::forbidden("Brightness changes are not allowed"));
  // The only write is the one made under "dim". The refusals under "locked" reached no controller.
  EXPECT_EQ(brightness->set_calls.size(), 1u);
}

// A manual change made while automatic brightness is on stores the current light reading as the
// override reference. When the feature is off, the sensor is not read at all.
TEST_F(DeviceTest, AManualChangeWhileAutomaticBrightnessIsOnRecordsTheLightLevel) {
  // with_sensor hands the fake light sensor to the service.
  start(config(kServiceBrightness + entry("a")), /*with_sensor=*/true);
  light->lux = 250.0f;

  // Off: nothing recorded, and the sensor is not even read.
  ASSERT_TRUE(run(service->set_brightness(40)).has_value());
  EXPECT_FALSE(auto_state->state.manual_override.has_value());
  EXPECT_EQ(light->reads, 0);

  // The shared state is switched on directly, with no service call.
  auto_state->state.enabled = true;
  auto r = run(service->set_brightness(60));
  ASSERT_TRUE(r.has_value());
  // The reference is the lux reading taken at the time of the manual change.
  EXPECT_EQ(auto_state->state.manual_override, 250.0f);
  EXPECT_TRUE(r->auto_available);
  EXPECT_TRUE(r->auto_enabled);
  EXPECT_EQ(last_event<events::payload::BrightnessChanged>(),
            (events::payload::BrightnessChanged{60, true}));

  light->lux = 30.0f;
  ASSERT_TRUE(run(service->brightness_down(10)).has_value());
  // A relative step records the new reading as well.
  EXPECT_EQ(auto_state->state.manual_override, 30.0f);

  // A failed reading keeps the earlier reference; the change still succeeds.
  light->fail_with = kelvarin_host_api::light::LightSensorError::backend("i2c timeout");
  // The capture collects log lines while it is alive, so only lines from the next call are
  // counted.
  kelvarin_testsupport::LogCapture log;
  ASSERT_TRUE(run(service->brightness_up(10)).has_value());
  EXPECT_EQ(auto_state->state.manual_override, 30.0f);
  EXPECT_EQ(log.count("debug [kelvarin_management::service] auto-brightness: manual-override lux "
                      "read failed error=Backend error: i2c timeout"),
            1u);
  // The level is 60 → 50 after the step down, then 50 → 60 after the step up. So the failed sensor
  // read did not stop the change.
  EXPECT_EQ(brightness->percent, 60);
}

// Without a sensor, an enabled flag in the shared state reports neither available nor enabled, and
// a manual change records no reference.
TEST_F(DeviceTest, WithoutASensorAutomaticBrightnessIsNeitherAvailableNorOn) {
  start(config(kServiceBrightness + entry("a")));
  auto_state->state.enabled = true;  // a stale flag does not count without a sensor
  auto info = run(service->get_brightness());
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->auto_available);
  EXPECT_FALSE(info->auto_enabled);
  ASSERT_TRUE(run(service->set_brightness(70)).has_value());
  EXPECT_FALSE(auto_state->state.manual_override.has_value());
}

// ---- display, HUD scale, windows ----

TEST_F(DeviceTest, DisplayAndHudScaleComeFromTheirControllers) {
  start(config(entry("a")));
  // The fake HiDPI controller reports a scale of 1.0 until its applied flag is set, and 2.0
  // afterwards.
  EXPECT_EQ(run(service->get_hud_scale()), 1.0);
  hidpi->applied = true;
  EXPECT_EQ(run(service->get_hud_scale()), 2.0);

  // The no-op display controller answers with a default state whatever mode is asked for, and no
  // event is published.
  auto state = run(service->set_display_mode(api::DisplayMode::Mirror));
  EXPECT_EQ(state, api::DisplayState{});  // the no-op controller ignores the mode
  EXPECT_EQ(run(service->get_display_state()), api::DisplayState{});
  EXPECT_TRUE(published.empty());
}

// The window list and window actions are passed to the fake host. A host error becomes an internal
// error prefixed "Internal error: ".
TEST_F(DeviceTest, WindowOperationsGoToTheHostAndItsErrorsAreInternal) {
  start(config(entry("a")));
  host->windows = {
      api::WindowInfo{7, "Paint", "paint", std::nullopt, 4242, "1", false, true, true}};
  auto listed = run(service->list_windows());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, host->windows);
  ASSERT_TRUE(run(service->act_on_window(7, api::WindowAction::Hide)).has_value());
  ASSERT_EQ(host->window_actions.size(), 1u);
  // Each recorded action is the pair of window id and action.
  EXPECT_EQ(host->window_actions[0], std::make_pair(std::uint64_t{7}, api::WindowAction::Hide));

  // The one listing error also fails the action call, which suggests acting on a window goes
  // through the host's window lookup.
  host->windows_error = HostError::internal("swaymsg get_tree failed: no socket");
  EXPECT_EQ(run(service->list_windows()).error(),
            ManagementError::internal("Internal error: swaymsg get_tree failed: no socket"));
  EXPECT_EQ(run(service->act_on_window(7, api::WindowAction::Close)).error(),
            ManagementError::internal("Internal error: swaymsg get_tree failed: no socket"));
}

}  // namespace
}  // namespace kelvarin_management::testing
