/*
 * Tests the display manager against recording fakes of the output backend, the mirror launcher and
 * the audio router, which all append to one shared `Calls` list so each test can assert the exact
 * cross-component order of steps. The `DisplayTest` fixture builds managers on one io_context,
 * records every announced `DisplayState` through its event sink, and runs each coroutine to
 * completion; `take()` drains the list between phases. Rule tests check the transition table and
 * primary/mode selection without a manager. The last test drives the real `WlMirrorLauncher`
 * against a stub executable and checks its children through /proc.
 */
#include "kelvarin_devices/display.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "kelvarin_api/events.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/wait.h"

namespace {

namespace asio = boost::asio;
namespace display = kelvarin_devices::display;
namespace sway = kelvarin_host_linux::sway;
using display::DisplayInfo;
using kelvarin_api::types::DisplayMode;
using kelvarin_api::types::DisplayState;
using kelvarin_api::types::VideoMode;
using kelvarin_host_api::traits::HostError;
using kelvarin_host_api::traits::HostResult;
using testing::ElementsAre;

// Everything the manager asks of the compositor, the launcher and the router, in one list.
using Calls = std::vector<std::string>;

// Each mutating call records its text and fails only when that exact text is in `failing`, so
// failed steps still show up in `Calls`.
class RecordingBackend final : public sway::OutputBackend {
 public:
  explicit RecordingBackend(Calls& calls) : calls_(calls) {}
  // Returns `outputs` as they are at call time, so a test can change them between calls without
  // telling the manager, as the refused-request case does.
  Awaitable<HostResult<std::vector<DisplayInfo>>> get_displays() override {
    if (query_fails) co_return std::unexpected(HostError::internal("no sway"));
    co_return outputs;
  }
  Awaitable<HostResult<void>> set_output_mode(std::string name, VideoMode mode) override {
    co_return record("mode " + name + " " + sway::mode_text(mode));
  }
  Awaitable<HostResult<void>> set_output_scale(std::string name, double scale) override {
    co_return record("scale " + name + " " + sway::scale_text(scale));
  }
  Awaitable<HostResult<void>> enable_output(std::string name) override {
    co_return record("enable " + name);
  }
  Awaitable<HostResult<void>> disable_output(std::string name) override {
    co_return record("disable " + name);
  }
  // While `pin_failures` is positive, each call uses one up, records "pin failed" instead of the
  // pin text, and fails; with 3 the manager sees three failures, then a recorded pin. 1000 is
  // meant to outlast the pin deadline that `make()` sets.
  Awaitable<HostResult<void>> move_to_output_fullscreen(std::string criteria,
                                                        std::string output) override {
    if (pin_failures > 0) {
      --pin_failures;
      calls_.push_back("pin failed");
      co_return std::unexpected(HostError::internal("No matching node"));
    }
    co_return record("pin [" + criteria + "] " + output);
  }
  Awaitable<HostResult<void>> map_pointer_to_output(std::string name) override {
    co_return record("pointer " + name);
  }
  Awaitable<HostResult<void>> close_windows(std::string criteria) override {
    co_return record("close [" + criteria + "]");
  }

  std::vector<DisplayInfo> outputs;
  bool query_fails = false;
  int pin_failures = 0;
  // Matched against the full recorded text, including output name and mode, e.g. "disable eDP-1".
  std::set<std::string> failing;  // commands (as recorded) that fail

 private:
  HostResult<void> record(std::string call) {
    calls_.push_back(call);
    if (failing.contains(call)) return std::unexpected(HostError::internal("refused"));
    return {};
  }
  Calls& calls_;
};

// The fake launcher returns this pid, which is why `kPin` names pid=4242.
constexpr std::uint32_t kMirrorPid = 4242;

class RecordingLauncher final : public display::MirrorLauncher {
 public:
  explicit RecordingLauncher(Calls& calls) : calls_(calls) {}
  // The start is recorded before `starts` is checked, so a client that fails to launch still
  // leaves "mirror start <output>" in the list.
  display::Awaitable<std::optional<std::uint32_t>> start(std::string output) override {
    calls_.push_back("mirror start " + output);
    if (!starts) co_return std::nullopt;
    co_return kMirrorPid;
  }
  display::Awaitable<void> stop() override {
    calls_.push_back("mirror stop");
    co_return;
  }
  bool starts = true;

 private:
  Calls& calls_;
};

class RecordingRouter final : public kelvarin_host_linux::audio_route::AudioRouter {
 public:
  explicit RecordingRouter(Calls& calls) : calls_(calls) {}
  asio::awaitable<void> route_to_external() override {
    calls_.push_back("audio external");
    co_return;
  }
  asio::awaitable<void> restore() override {
    calls_.push_back("audio restore");
    co_return;
  }

 private:
  Calls& calls_;
};

// Leaving `current` empty models an output with no mode in use, as for `kDp`.
DisplayInfo output(std::string name, bool active, std::vector<VideoMode> modes,
                   std::optional<VideoMode> current = std::nullopt) {
  DisplayInfo info;
  info.name = std::move(name);
  info.active = active;
  info.modes = std::move(modes);
  info.current_mode = current;
  return info;
}

// Refresh is in millihertz: 60000 prints as "60.000Hz" in the expected mode commands.
const VideoMode k1080{1920, 1080, 60000};
const VideoMode k1440{2560, 1440, 60000};
const VideoMode k4k{3840, 2160, 30000};
// `kDp` is inactive but has modes; the hot-plug test shows that it still counts as an external
// output.
const DisplayInfo kPanel = output("eDP-1", true, {k1080}, k1080);
const DisplayInfo kHdmi = output("HDMI-A-1", true, {k4k, k1080}, k4k);
const DisplayInfo kDp = output("DP-1", false, {k1440});
// Tests append the target output name, e.g. kPin + "HDMI-A-1".
const std::string kPin = R"(pin [app_id="at.yrlf.wl_mirror" pid=4242] )";
const std::string kCloseOrphans = R"(close [app_id="at.yrlf.wl_mirror"])";

class DisplayTest : public testing::Test {
 protected:
  // Every call builds a fresh manager over the same fakes and call list. The short pin deadline
  // and retry keep the never-appearing-window cases quick.
  std::shared_ptr<display::DisplayManager> make(display::DisplayOptions options = {}) {
    options.pin_deadline = std::chrono::milliseconds(1500);
    options.pin_retry = std::chrono::milliseconds(10);
    kelvarin_api::channels::EventSink sink(
        [this](const kelvarin_api::channels::PublishedEvent& event) {
          const auto& payload = event->payload;
          auto* changed = std::get_if<kelvarin_api::events::payload::DisplayModeChanged>(&payload);
          // ASSERT returns from the lambda, so an event that is not DisplayModeChanged fails the
          // test and is not appended to `announced`.
          ASSERT_NE(changed, nullptr);
          announced.push_back(changed->state);
        },
        kelvarin_api::channels::make_event_bus(io.get_executor()));
    return std::make_shared<display::DisplayManager>(io.get_executor(), backend, launcher, router,
                                                     sink, options);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return kelvarin_testsupport::run_coroutine(io, std::move(task));
  }
  void run(asio::awaitable<void> task) { kelvarin_testsupport::run_coroutine(io, std::move(task)); }
  // The calls since the last look.
  Calls take() { return std::exchange(calls, {}); }
  // The primary is always "eDP-1", since every fixture's panel is named that.
  static DisplayState state(DisplayMode mode, std::optional<std::string> secondary) {
    return DisplayState{mode, "eDP-1", std::move(secondary)};
  }

  asio::io_context io;
  // `calls` must be declared before the fakes, because members initialise in declaration order and
  // each fake keeps a reference to it.
  Calls calls;
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>(calls);
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>(calls);
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>(calls);
  std::vector<DisplayState> announced;
  kelvarin_testsupport::LogCapture logs;
};

// Traced from the cases: no external output always gives SingleInternal; a new or different
// external output gives Mirror; the same external output keeps the mode it had.
TEST(DisplayRules, TransitionTable) {
  using M = DisplayMode;
  struct Case {
    std::optional<std::string> external;
    std::optional<std::string> previous;
    M before;
    M after;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, M::SingleInternal, M::SingleInternal},
      {std::nullopt, "HDMI-A-1", M::Mirror, M::SingleInternal},
      {std::nullopt, "HDMI-A-1", M::ExternalOnly, M::SingleInternal},
      {"HDMI-A-1", std::nullopt, M::SingleInternal, M::Mirror},
      {"HDMI-A-1", std::nullopt, M::ExternalOnly, M::Mirror},
      {"DP-1", "HDMI-A-1", M::ExternalOnly, M::Mirror},
      {"DP-1", "HDMI-A-1", M::SingleInternal, M::Mirror},
      {"HDMI-A-1", "HDMI-A-1", M::Mirror, M::Mirror},
      {"HDMI-A-1", "HDMI-A-1", M::ExternalOnly, M::ExternalOnly},
      // The administrator chose the panel alone while this external output stays.
      {"HDMI-A-1", "HDMI-A-1", M::SingleInternal, M::SingleInternal},
  };
  // The streamed text names the failing case, because the loop shares one test.
  for (const auto& c : cases)
    EXPECT_EQ(display::next_arrangement(c.external, c.previous, c.before), c.after)
        << c.external.value_or("-") << " after " << c.previous.value_or("-") << " in "
        << kelvarin_api::types::debug_name(c.before);
}

// From the expectations: the first internal-looking name wins even when listed after an external
// one ("DSI-1" at index 1 over "eDP-1"), index 0 is the fallback when none matches, and an empty
// list has no primary.
TEST(DisplayRules, PrimaryHighestAndCriteria) {
  auto names = [](std::vector<std::string> list) {
    std::vector<DisplayInfo> outputs;
    for (auto& name : list) outputs.push_back(output(name, true, {}));
    return display::primary_index(outputs);
  };
  EXPECT_EQ(names({"HDMI-A-1", "eDP-1"}), 1u);
  EXPECT_EQ(names({"DP-1", "LVDS-1"}), 1u);
  EXPECT_EQ(names({"DP-1", "DSI-1", "eDP-1"}), 1u);
  EXPECT_EQ(names({"HEADLESS-1", "HEADLESS-2"}), 0u);
  EXPECT_EQ(names({}), std::nullopt);
  // Resolution outranks refresh: 3840x2160 at 30 Hz beats 2560x1440 at 60 Hz.
  EXPECT_EQ(display::highest_mode(output("X", true, {k1440, k4k})), k4k);
  EXPECT_EQ(display::highest_mode(output("X", true, {})), std::nullopt);
  EXPECT_EQ(display::mirror_criteria("at.yrlf.wl_mirror"), R"(app_id="at.yrlf.wl_mirror")");
}

TEST_F(DisplayTest, StartUpWithThePanelAloneAndWithAnExternalOutput) {
  // "DP-2" is neither active nor has modes, so it is ignored and the panel stands alone.
  backend->outputs = {kPanel, output("DP-2", false, {})};  // neither active nor with modes
  auto manager = make();
  run(manager->initialize());
  // Startup first closes leftover mirror windows and stops any client, then arranges; the panel
  // alone maps the pointer to `*`.
  EXPECT_THAT(take(), ElementsAre(kCloseOrphans, "mirror stop", "enable eDP-1",
                                  "mode eDP-1 1920x1080@60.000Hz", "pointer *", "audio restore"));
  EXPECT_THAT(announced, ElementsAre(state(DisplayMode::SingleInternal, std::nullopt)));
  EXPECT_TRUE(logs.contains("Captured primary display primary=eDP-1 mode=Some(VideoMode"));
  EXPECT_TRUE(logs.contains("Applied display arrangement mode=SingleInternal secondary=None"));

  // The external output listed first still leaves the panel primary.
  backend->outputs = {kHdmi, kPanel};
  announced.clear();
  auto second = make();
  run(second->initialize());
  // The mirror order: enable both, set the panel's mode, start a client showing the panel, pin its
  // window fullscreen on the external output, then move pointer and audio.
  EXPECT_THAT(take(), ElementsAre(kCloseOrphans, "enable eDP-1", "enable HDMI-A-1",
                                  "mode eDP-1 1920x1080@60.000Hz", "mirror start eDP-1",
                                  kPin + "HDMI-A-1", "pointer eDP-1", "audio external"));
  EXPECT_THAT(announced, ElementsAre(state(DisplayMode::Mirror, "HDMI-A-1")));
  EXPECT_EQ(run(second->state()), state(DisplayMode::Mirror, "HDMI-A-1"));
}

TEST_F(DisplayTest, HotPlugFollowsTheTableAndSkipsUnchangedRuns) {
  backend->outputs = {kPanel};
  auto manager = make();
  run(manager->initialize());
  take();
  run(manager->reconcile({kPanel}, false));
  // Reconciling the outputs already applied issues no calls at all.
  EXPECT_TRUE(take().empty());

  // With two external outputs, HDMI-A-1 is the one chosen.
  run(manager->reconcile({kPanel, kHdmi, kDp}, false));
  EXPECT_EQ(run(manager->state()), state(DisplayMode::Mirror, "HDMI-A-1"));
  take();
  run(manager->reconcile({kPanel, kHdmi}, false));  // our own change echoed back
  EXPECT_TRUE(take().empty());

  // Unplugged: back to the panel, no secondary.
  run(manager->reconcile({kPanel}, false));
  EXPECT_THAT(take(), ElementsAre("mirror stop", "enable eDP-1", "mode eDP-1 1920x1080@60.000Hz",
                                  "pointer *", "audio restore"));
  // An inactive output with modes counts as external.
  run(manager->reconcile({kPanel, kDp}, false));
  EXPECT_THAT(announced, ElementsAre(state(DisplayMode::SingleInternal, std::nullopt),
                                     state(DisplayMode::Mirror, "HDMI-A-1"),
                                     state(DisplayMode::SingleInternal, std::nullopt),
                                     state(DisplayMode::Mirror, "DP-1")));
}

TEST_F(DisplayTest, RequestsApplyInFullAndHoldUntilTheExternalOutputChanges) {
  backend->outputs = {kPanel, kHdmi};
  auto manager = make();
  run(manager->initialize());
  take();
  announced.clear();

  // `set_mode` returns the committed state. External-only stops the client first and disables the
  // panel only after the external output has its mode.
  EXPECT_EQ(run(manager->set_mode(DisplayMode::ExternalOnly)),
            state(DisplayMode::ExternalOnly, "HDMI-A-1"));
  EXPECT_THAT(take(), ElementsAre("mirror stop", "pointer *", "enable HDMI-A-1",
                                  "mode HDMI-A-1 3840x2160@30.000Hz", "disable eDP-1",
                                  "audio external"));
  run(manager->reconcile({kPanel, kHdmi}, false));
  EXPECT_TRUE(take().empty());

  // The panel alone keeps the external output recorded, and holds while it stays.
  EXPECT_EQ(run(manager->set_mode(DisplayMode::SingleInternal)),
            state(DisplayMode::SingleInternal, "HDMI-A-1"));
  take();
  run(manager->reconcile({kPanel, kHdmi}, false));
  EXPECT_TRUE(take().empty());
  // The same request again is applied again.
  run(manager->set_mode(DisplayMode::SingleInternal));
  EXPECT_FALSE(take().empty());
  // Another external output re-arranges.
  run(manager->reconcile({kPanel, kDp}, false));
  EXPECT_EQ(run(manager->state()), state(DisplayMode::Mirror, "DP-1"));
  // Four events since the clear: ExternalOnly, SingleInternal, the repeated SingleInternal, and
  // Mirror on DP-1. A repeated request commits and announces again.
  EXPECT_EQ(announced.size(), 4u) << "one event per commit";

  // The recorded external output is gone (its event not handled yet): refused, unchanged.
  take();
  // The backend now lacks DP-1 but no reconcile has run; `set_mode` re-queries, refuses both
  // modes, and returns the state unchanged.
  backend->outputs = {kPanel};
  for (auto mode : {DisplayMode::Mirror, DisplayMode::ExternalOnly})
    EXPECT_EQ(run(manager->set_mode(mode)), state(DisplayMode::Mirror, "DP-1"));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(announced.size(), 4u);

  // A failed query leaves the state as it was and only logs.
  backend->query_fails = true;
  EXPECT_EQ(run(manager->set_mode(DisplayMode::SingleInternal)), state(DisplayMode::Mirror, "DP-1"));
  EXPECT_TRUE(logs.contains("Failed to query displays for set_mode error=Internal error: no sway"));
}

// Three pins that fail within the deadline still give Mirror; a client that never starts, or a
// window that never pins, commits ExternalOnly with the panel disabled and audio routed out last.
TEST_F(DisplayTest, MirrorFallsBackToExternalOnlyWhenTheWindowCannotBeShown) {
  struct Case {
    std::string name;
    bool starts;
    int pin_failures;
    DisplayMode committed;
  };
  const std::vector<Case> cases = {
      {"window appears after a while", true, 3, DisplayMode::Mirror},
      {"client does not start", false, 0, DisplayMode::ExternalOnly},
      {"window never appears", true, 1000, DisplayMode::ExternalOnly},
  };
  for (const auto& c : cases) {
    backend->outputs = {kPanel, kHdmi};
    launcher->starts = c.starts;
    backend->pin_failures = c.pin_failures;
    announced.clear();
    take();
    auto manager = make();
    run(manager->initialize());
    EXPECT_THAT(announced, ElementsAre(state(c.committed, "HDMI-A-1"))) << c.name;
    const auto seen = take();
    const bool stopped_client =
        std::find(seen.begin(), seen.end(), "mirror stop") != seen.end();
    // The client is stopped only when it had started and mirroring was then given up.
    EXPECT_EQ(stopped_client, c.starts && c.committed == DisplayMode::ExternalOnly) << c.name;
    if (c.committed == DisplayMode::ExternalOnly) {
      EXPECT_TRUE(logs.contains("Mirroring unavailable; falling back to external-only")) << c.name;
      EXPECT_EQ(seen.back(), "audio external") << c.name;
      EXPECT_NE(std::find(seen.begin(), seen.end(), "disable eDP-1"), seen.end()) << c.name;
    } else {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "pin failed"), 3) << c.name;
    }
    // Later events with the same external output keep the fallback.
    run(manager->reconcile({kPanel, kHdmi}, false));
    EXPECT_TRUE(take().empty()) << c.name;
  }
}

// A failed query at startup leaves the manager inert for good: even after queries recover,
// reconcile, set_mode and reassert issue no calls, announce nothing, and set_mode returns a
// default `DisplayState`.
TEST_F(DisplayTest, InertWithoutAPrimaryAndWithoutAudioWhenSwitchedOff) {
  backend->query_fails = true;
  auto inert = make();
  run(inert->initialize());
  EXPECT_TRUE(logs.contains(
      "Failed to query displays at startup; docking disabled error=Internal error: no sway"));
  backend->query_fails = false;
  backend->outputs = {kPanel, kHdmi};
  run(inert->reconcile({kPanel, kHdmi}, true));
  EXPECT_EQ(run(inert->set_mode(DisplayMode::Mirror)), DisplayState{});
  run(inert->reassert());
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(announced.empty());

  display::DisplayOptions quiet;
  quiet.mirror_audio = false;
  // This manager starts in Mirror, because the backend still lists HDMI. With audio mirroring off,
  // no external routing happens across the three steps, yet exactly one restore is issued.
  auto manager = make(quiet);
  run(manager->initialize());
  run(manager->set_mode(DisplayMode::ExternalOnly));
  run(manager->set_mode(DisplayMode::SingleInternal));
  const auto seen = take();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "audio external"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "audio restore"), 1);
}

TEST_F(DisplayTest, ReassertResendsTheArrangementWithoutCommitting) {
  backend->outputs = {kPanel, kHdmi};
  auto manager = make();
  run(manager->initialize());
  take();
  run(manager->reassert());
  // Unlike startup, reassert neither closes orphan windows nor re-routes audio in Mirror.
  EXPECT_THAT(take(), ElementsAre("enable eDP-1", "enable HDMI-A-1",
                                  "mode eDP-1 1920x1080@60.000Hz", "mirror start eDP-1",
                                  kPin + "HDMI-A-1", "pointer eDP-1"));
  // A window that never shows up is reported, but reassert leaves the client and the
  // committed mirror alone.
  backend->pin_failures = 1000;
  // The pin fails past the deadline, but reassert only logs: it does not stop the client and does
  // not fall back.
  run(manager->reassert());
  EXPECT_TRUE(logs.contains("reassert: failed to re-establish mirror"));
  auto unpinned = take();
  EXPECT_EQ(std::count(unpinned.begin(), unpinned.end(), "mirror stop"), 0);
  EXPECT_EQ(run(manager->state()), state(DisplayMode::Mirror, "HDMI-A-1"));
  backend->pin_failures = 0;

  run(manager->set_mode(DisplayMode::ExternalOnly));
  take();
  run(manager->reassert());
  // Reassert of external-only does include the audio step, while the panel alone below resends
  // only its mode and pointer.
  EXPECT_THAT(take(), ElementsAre("pointer *", "enable HDMI-A-1",
                                  "mode HDMI-A-1 3840x2160@30.000Hz", "disable eDP-1",
                                  "audio external"));
  run(manager->set_mode(DisplayMode::SingleInternal));
  take();
  run(manager->reassert());
  EXPECT_THAT(take(), ElementsAre("mode eDP-1 1920x1080@60.000Hz", "pointer *"));
  // Three events: the startup Mirror, ExternalOnly and SingleInternal; the four reasserts added
  // none.
  EXPECT_EQ(announced.size(), 3u);

  launcher->starts = false;
  // The client does not start, so this commits ExternalOnly on DP-1 before queries begin failing.
  run(manager->reconcile({kPanel, kDp}, false));  // falls back to external_only on DP-1
  launcher->starts = true;
  backend->query_fails = true;
  take();
  run(manager->reassert());
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(logs.contains("reassert: failed to query displays error=Internal error: no sway"));
}

// The state letter sits two characters after the last ')' in /proc/<pid>/stat; rfind is used
// because the command name inside the parentheses may itself contain ')'.
bool alive(int pid) {
  // A reaped child is gone; an unreaped one would be a zombie, which /proc still lists.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A missing /proc entry means the process was reaped, not merely killed.
bool gone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// PATH puts the stub wl-mirror first, and each stub run leaves a record with its argv, pid and
// stdin target. Stopping an idle launcher logs nothing.
TEST(MirrorLauncher, StartsReplacesStopsAndKillsOnDrop) {
  kelvarin_testsupport::stubs::StubDir stubs;
  stubs.write_stub("wl-mirror", {.run_ms = -1});
  kelvarin_testsupport::LogCapture logs;
  asio::io_context io;
  // The launcher gets a second executor from this one-thread pool; `pool.join()` at the end waits
  // for its work before the pool is destroyed.
  asio::thread_pool pool(1);
  auto run = [&](auto task) { return kelvarin_testsupport::run_coroutine(io, std::move(task)); };
  kelvarin_host_linux::process::Environment env{{"PATH", stubs.path_with_stubs()}};
  auto launcher = std::make_unique<display::WlMirrorLauncher>(io.get_executor(),
                                                              pool.get_executor(), env);
  run(launcher->stop());
  EXPECT_FALSE(logs.contains("Stopped wl-mirror"));

  const auto started = run(launcher->start("eDP-1"));
  ASSERT_TRUE(started.has_value());
  auto first = stubs.wait_for_records("wl-mirror", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_THAT(first[0].argv, ElementsAre("wl-mirror", "eDP-1"));
  EXPECT_EQ(first[0].stdin_target, "/dev/null");
  const int first_pid = first[0].pid;
  // The pid the pin will name is the client's own.
  EXPECT_EQ(*started, static_cast<std::uint32_t>(first_pid));
  EXPECT_EQ(run(launcher->child_pid()), static_cast<std::uint32_t>(first_pid));

  // A second start kills and reaps the first child before returning, and logs no "Stopped" line
  // for the replacement.
  EXPECT_TRUE(run(launcher->start("eDP-1")));
  EXPECT_TRUE(gone(first_pid)) << "the first child is killed and reaped before the second";
  auto both = stubs.wait_for_records("wl-mirror", 2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(logs.count("Started wl-mirror source=eDP-1"), 2u);
  EXPECT_FALSE(logs.contains("Stopped wl-mirror"));

  run(launcher->stop());
  EXPECT_TRUE(gone(both[1].pid));
  EXPECT_TRUE(logs.contains("info [kelvarind::display] Stopped wl-mirror"));
  EXPECT_EQ(run(launcher->child_pid()), std::nullopt);

  // Dropping the launcher kills its child.
  EXPECT_TRUE(run(launcher->start("HDMI-A-1")));
  const int third = stubs.wait_for_records("wl-mirror", 3).back().pid;
  EXPECT_TRUE(alive(third));
  launcher.reset();
  // The kill on drop is not awaited by the test, so it polls for up to 20 seconds.
  EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return gone(third); },
                                               std::chrono::seconds(20)));

  // Not installed: false, a warning, and the launcher is idle.
  std::filesystem::remove(stubs.bin_dir() / "wl-mirror");
  // PATH now holds only the emptied stub directory, so the binary cannot be found.
  display::WlMirrorLauncher missing(io.get_executor(), pool.get_executor(),
                                    {{"PATH", stubs.bin_dir().string()}});
  EXPECT_FALSE(run(missing.start("eDP-1")));
  EXPECT_TRUE(logs.contains("Failed to start wl-mirror (is it installed?) error="));
  EXPECT_EQ(run(missing.child_pid()), std::nullopt);
  pool.join();
}

}  // namespace
