/*
 * Tests the host API's shared pieces: the kind bit mask, the display texts of every error family,
 * the ExitStatus debug form, the adapter's default operations, HostStopMode's two forms, the no-op
 * controllers and the saturating volume steps. Each coroutine is run to completion on a local
 * io_context through run_coroutine, so the tests need no running loop.
 */
#include "kelvarin_host_api/traits.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "kelvarin_host_api/brightness.h"
#include "kelvarin_host_api/light.h"
#include "kelvarin_host_api/volume.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/fake_host.h"

namespace kelvarin_host_api::traits {
namespace {

using kelvarin_testsupport::FakeHostAdapter;
using kelvarin_testsupport::FakeVolumeController;
using kelvarin_testsupport::run_coroutine;
using volume::VolumeError;

TEST(HostCapabilities, LinuxFullSupportsAllButCustom) {
  const HostCapabilities caps = HostCapabilities::linux_full();
  for (EntryKindTag k : {EntryKindTag::Process, EntryKindTag::Snap, EntryKindTag::Steam,
                         EntryKindTag::Flatpak, EntryKindTag::Vm, EntryKindTag::Media}) {
    EXPECT_TRUE(caps.supports_kind(k)) << kelvarin_api::types::name(k);
  }
  // Custom is the one tag that linux_full leaves out.
  EXPECT_FALSE(caps.supports_kind(EntryKindTag::Custom));
  // A default-built set has no bits, so it supports nothing.
  EXPECT_FALSE(HostCapabilities().supports_kind(EntryKindTag::Process));
  // The list constructor can set any tag's bit, Custom included.
  EXPECT_TRUE(HostCapabilities({EntryKindTag::Custom}).supports_kind(EntryKindTag::Custom));
}

TEST(Errors, DisplayTexts) {
  // The text expected from kelvarin_util::os_error::text for ENOENT: the system message followed
  // by the error number.
  const std::string enoent = "No such file or directory (os error 2)";
  const std::error_code no_file(ENOENT, std::generic_category());
  struct Case {
    std::string text;
    std::string expected;
  };
  // Each row pairs a factory's message() with its template filled in with the detail; kinds
  // without a detail, such as UnsupportedKind and SessionNotFound, give the bare template.
  const Case cases[] = {
      {HostError::spawn_failed("no such file").message(), "Spawn failed: no such file"},
      {HostError::stop_failed("kill").message(), "Stop failed: kill"},
      {HostError::unsupported_kind().message(), "Unsupported entry kind"},
      {HostError::session_not_found().message(), "Session not found"},
      {HostError::permission_denied("pkexec").message(), "Permission denied: pkexec"},
      {HostError::io(no_file).message(), "IO error: " + enoent},
      {HostError::internal("Not supported").message(), "Internal error: Not supported"},
      {VolumeError::not_available("No sound backend available").message(),
       "Volume control not available: No sound backend available"},
      {VolumeError::backend("wpctl failed").message(), "Backend error: wpctl failed"},
      {VolumeError::out_of_range(150).message(), "Volume out of range: 150"},
      {VolumeError::io(no_file).message(), "IO error: " + enoent},
      {brightness::BrightnessError::not_available("none").message(),
       "Brightness control not available: none"},
      {brightness::BrightnessError::out_of_range(101).message(), "Brightness out of range: 101"},
      {brightness::BrightnessError::backend("x").message(), "Backend error: x"},
      {light::LightSensorError::not_available("No ambient light sensor").message(),
       "Ambient light sensor not available: No ambient light sensor"},
      {light::LightSensorError::io(no_file).message(), "IO error: " + enoent},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
  // HostError::io keeps the error_code, so io_error() compares equal to the one passed in.
  EXPECT_EQ(HostError::io(no_file).io_error(), no_file);
}

TEST(ExitStatus, DebugForm) {
  EXPECT_EQ((ExitStatus{1, false, std::nullopt}).debug_string(),
            "ExitStatus { code: Some(1), signaled: false, signal: None }");
  // A process killed by signal 9 has no exit code and signaled set to true.
  EXPECT_EQ((ExitStatus{std::nullopt, true, 9}).debug_string(),
            "ExitStatus { code: None, signaled: true, signal: Some(9) }");
}

TEST(HostAdapter, DefaultOperations) {
  boost::asio::io_context io;
  FakeHostAdapter host(io.get_executor());
  const auto fg = run_coroutine(io, host.set_foreground());
  // The expected results are those of the HostAdapter defaults in traits.cpp.
  ASSERT_FALSE(fg.has_value());
  EXPECT_EQ(fg.error().message(), "Internal error: Not supported");
  const auto fs = run_coroutine(io, host.set_fullscreen());
  ASSERT_FALSE(fs.has_value());
  // Compares the whole error, kind and detail, through HostError's equality.
  EXPECT_EQ(fs.error(), HostError::internal("Not supported"));
  EXPECT_TRUE(run_coroutine(io, host.ensure_shell_visible()).has_value());
}

TEST(HostStopMode, Forms) {
  const auto graceful = HostStopMode::graceful(kelvarin_util::time::Duration::from_secs(5));
  EXPECT_FALSE(graceful.is_force());
  EXPECT_EQ(std::get<HostStopMode::Graceful>(graceful.value).timeout,
            kelvarin_util::time::Duration::from_secs(5));
  EXPECT_TRUE(HostStopMode::force().is_force());
}

TEST(DisplayControllers, NoOpAnswersInternalDisplayAlone) {
  boost::asio::io_context io;
  NoOpDisplayController display;
  // Mirror is requested, yet the answer is still the internal display alone with both outputs
  // null.
  const DisplayState state = run_coroutine(io, display.set_mode(DisplayMode::Mirror));
  EXPECT_EQ(kelvarin_api::json_forms::to_text(nlohmann::ordered_json(state)),
            R"({"mode":"single_internal","primary":null,"secondary":null})");
  // state() gives the same answer that set_mode returned.
  EXPECT_EQ(run_coroutine(io, display.state()), state);
  NoOpHidpiController hidpi;
  run_coroutine(io, hidpi.apply());
  // The factor stays 1.0 after apply, since the no-op controller keeps no state.
  EXPECT_EQ(run_coroutine(io, hidpi.factor()), 1.0);
}

TEST(VolumeController, StepsSaturateAtTheBounds) {
  boost::asio::io_context io;
  FakeVolumeController v;
  struct Case {
    std::uint8_t start;
    bool up;
    std::uint8_t step;
    std::uint8_t max_volume;
    std::uint8_t expected;
  };
  // Worked cases: 200 up by 255 sums to 455 in unsigned arithmetic and is capped at 100; 150 down
  // by 5 gives 145, capped at 100; 90 down by 5 with cap 80 gives 85, capped at 80; 0 down by 255
  // stays at 0.
  const Case cases[] = {
      {95, true, 10, 100, 100}, {5, false, 10, 100, 0},     {50, true, 10, 100, 60},
      {50, false, 10, 100, 40}, {200, true, 255, 100, 100}, {70, true, 20, 80, 80},
      {0, false, 255, 100, 0},  {150, false, 5, 100, 100},  {90, false, 5, 80, 80},
  };
  for (const Case& c : cases) {
    // Each case sets its own starting level and cap, so the result does not depend on the order of
    // the cases.
    v.status.percent = c.start;
    v.caps.max_volume = c.max_volume;
    auto r = run_coroutine(io, c.up ? v.volume_up(c.step) : v.volume_down(c.step));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(v.status.percent, c.expected)
        << int(c.start) << (c.up ? " up " : " down ") << int(c.step);
  }
  // With status reads failing, volume_up must hand back the read error and never reach set_volume.
  v.fail_with = VolumeError::backend("no status");
  // Cleared so that only calls made after the failure was set up are counted.
  v.set_volume_calls.clear();
  auto failed = run_coroutine(io, v.volume_up(10));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Backend error: no status");
  EXPECT_TRUE(v.set_volume_calls.empty());
}

}  // namespace
}  // namespace kelvarin_host_api::traits
