/*
 * Tests for the sway helpers. They cover reading get_tree JSON into window lists, building sway
 * command strings, and parsing get_outputs replies into displays and scales. They also cover
 * choosing a mirror mode and running each operation through swaymsg, first through a stub and then
 * against a real headless sway. SwaymsgTest owns one StubDir: a test rewrites the swaymsg stub
 * before each call, then reads back the argv records the stub keeps across rewrites. The adapter
 * and backend calls are coroutines. They are driven by run_coroutine on an io_context while a
 * one-thread pool does the blocking work, and that pool is joined before the test ends.
 */
#include "kelvarin_host_linux/sway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kelvarin_host_linux/adapter.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/headless_sway.h"
#include "kelvarin_testsupport/stubs.h"

namespace {

namespace sway = kelvarin_host_linux::sway;
namespace types = kelvarin_api::types;
using kelvarin_testsupport::stubs::StubBehaviour;
using kelvarin_testsupport::stubs::StubDir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Builds the WindowInfo a walk is expected to produce. The name is left at its default and visible
// and focused default to false, so the tree reader must leave those fields at the same defaults
// when the JSON lacks them.
types::WindowInfo window(uint64_t id, std::optional<std::string> workspace,
                         std::optional<std::string> app_id, std::optional<uint32_t> pid,
                         std::optional<std::string> window_class = std::nullopt,
                         bool visible = false, bool focused = false) {
  types::WindowInfo info;
  info.id = id;
  info.app_id = std::move(app_id);
  info.pid = pid;
  info.window_class = std::move(window_class);
  // This comparison must run before workspace is moved on the next line, or it would compare a
  // moved-from string.
  info.in_scratchpad = workspace == "__i3_scratch";
  info.workspace = std::move(workspace);
  info.visible = visible;
  info.focused = focused;
  return info;
}

// Expected order is 10, 12, 14, 15, 16. Parent 11 has children, so only its child 12 is listed,
// and 12 does not inherit 11's pid. Con 13 has no app_id and no class and is not listed. Output 17
// carries an app_id but is not a con, so it is skipped too. A null visible reads as false and a
// null window_properties gives no class. Floating nodes follow the tiled nodes of the same
// workspace.
TEST(SwayTree, WalkListsLeafWindowsWithTheirWorkspace) {
  const std::string tree = R"({
    "id": 1, "type": "root", "nodes": [
      {"id": 2, "type": "output", "name": "eDP-1", "nodes": [
        {"id": 3, "type": "workspace", "name": "1", "nodes": [
          {"id": 10, "type": "con", "app_id": "foot", "pid": 100, "visible": true, "focused": true},
          {"id": 11, "type": "con", "pid": 101, "app_id": "parent", "nodes": [
            {"id": 12, "type": "con", "window_properties": {"class": "Steam"}, "visible": null}
          ]},
          {"id": 13, "type": "con"}
        ], "floating_nodes": [
          {"id": 14, "type": "floating_con", "app_id": "float", "visible": false}
        ]}
      ]},
      {"id": 4, "type": "output", "name": "__i3", "nodes": [
        {"id": 5, "type": "workspace", "name": "__i3_scratch", "floating_nodes": [
          {"id": 15, "type": "floating_con", "app_id": "hidden", "window_properties": null}
        ]}
      ]},
      {"id": 16, "type": "con", "app_id": "loose"},
      {"id": 17, "type": "output", "app_id": "not-a-window"}
    ]})";
  auto root = sway::read_tree(tree);
  ASSERT_TRUE(root.has_value()) << root.error();
  std::vector<types::WindowInfo> windows;
  // The walk starts with no workspace, so con 16, which sits directly under the root, ends up with
  // std::nullopt rather than an output or root name.
  sway::walk(*root, std::nullopt, windows);

  auto foot = window(10, "1", "foot", 100, std::nullopt, true, true);
  auto steam = window(12, "1", std::nullopt, std::nullopt, "Steam");
  auto floating = window(14, "1", "float", std::nullopt);
  auto hidden = window(15, "__i3_scratch", "hidden", std::nullopt);
  auto loose = window(16, std::nullopt, "loose", std::nullopt);
  // ElementsAre compares whole WindowInfo values, so pid, class, visibility and focus must all
  // match, not just the ids.
  EXPECT_THAT(windows, ElementsAre(foot, steam, floating, hidden, loose));
  // Only the window under the "__i3_scratch" workspace is flagged as in the scratchpad; the loose
  // root-level con is not.
  EXPECT_TRUE(windows[3].in_scratchpad);
  EXPECT_FALSE(windows[4].in_scratchpad);
}

// A single bad node refuses the whole tree: a child with no id, a "nodes" value that is an object
// instead of an array, or a negative id. The last case feeds 200 nested node openings.
TEST(SwayTree, ANodeWithoutIdAnywhereMakesTheTreeUnreadable) {
  EXPECT_FALSE(sway::read_tree(R"({"id": 1, "nodes": [{"type": "con"}]})").has_value());
  EXPECT_FALSE(sway::read_tree(R"({"id": 1, "nodes": {}})").has_value());
  EXPECT_FALSE(sway::read_tree(R"({"id": -1})").has_value());
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"id": 1, "nodes": [)";
  EXPECT_FALSE(sway::read_tree(deep).has_value());
}

// Each action becomes a con_id criteria prefix followed by one sway command: kill, move
// scratchpad, or scratchpad show.
TEST(SwayCommands, WindowCommandTexts) {
  EXPECT_EQ(sway::window_command(42, types::WindowAction::Close), "[con_id=42] kill");
  EXPECT_EQ(sway::window_command(42, types::WindowAction::Hide), "[con_id=42] move scratchpad");
  EXPECT_EQ(sway::window_command(7, types::WindowAction::Show), "[con_id=7] scratchpad show");
}

// The fixture's client points swaymsg lookup at the stub directory. PATH is the only environment
// entry, and each call has a 20-second limit.
class SwaymsgTest : public testing::Test {
 protected:
  sway::Client client() const {
    return sway::Client{{{"PATH", stubs.path_with_stubs("")}}, std::chrono::seconds(20)};
  }
  // Flattens a void result to "success" or the error message, so table cases can compare plain
  // strings.
  std::string error_of(const kelvarin_host_api::traits::HostResult<void>& result) {
    return result ? std::string("success") : result.error().message();
  }
  StubDir stubs;
};

// A reply is a JSON array with one entry per command, and an empty array counts as success. The
// first entry with success false fails the call, quoting the command and sway's error text, or
// "unknown sway error" when that text is null. A non-zero exit is reported from stderr even when
// stdout holds a good reply. The invalid byte in stderr is expected to be replaced in the message
// rather than passed through raw.
TEST_F(SwaymsgTest, CommandRepliesAndFailures) {
  struct Case {
    std::string name;
    StubBehaviour swaymsg;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"empty reply", {.stdout_text = "[]"}, "success"},
      {"all successful",
       {.stdout_text = R"([{"success": true}, {"success": true, "error": null}])"},
       "success"},
      {"second fails",
       {.stdout_text = R"([{"success": true}, {"success": false, "error": "No matching node"}])"},
       "Internal error: swaymsg `[con_id=42] move scratchpad` failed: No matching node"},
      {"fails without text",
       {.stdout_text = R"([{"success": false, "error": null}])"},
       "Internal error: swaymsg `[con_id=42] move scratchpad` failed: unknown sway error"},
      {"non-zero exit wins over a good reply",
       {.exit_code = 2, .stdout_text = "[]", .stderr_text = "bad \xff socket\n"},
       "Internal error: swaymsg exited non-zero: bad \xEF\xBF\xBD socket\n"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same stub, so the act_on_window call in the same iteration runs
    // that case's script.
    stubs.write_stub("swaymsg", c.swaymsg);
    EXPECT_EQ(error_of(sway::act_on_window(client(), 42, types::WindowAction::Hide)), c.result)
        << c.name;
  }
  // A top-level object where an array is expected is a parse failure.
  stubs.write_stub("swaymsg", {.stdout_text = "{}"});
  EXPECT_THAT(error_of(sway::run_command(client(), "reload")),
              StartsWith("Internal error: failed to parse swaymsg reply: "));
  // An entry without "success" is also refused, and the message names the missing field.
  stubs.write_stub("swaymsg", {.stdout_text = R"([{"error": "x"}])"});
  EXPECT_THAT(error_of(sway::run_command(client(), "reload")),
              HasSubstr("missing field `success`"));

  // Records accumulate across stub rewrites, so front() is the first table case. Its argv shows
  // the whole command passed as one argument, not split on spaces.
  auto calls = stubs.records("swaymsg");
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(calls.front().argv, ElementsAre("swaymsg", "[con_id=42] move scratchpad"));
}

// list_windows runs get_tree with --raw, walks the tree and carries the node's name, id and pid
// into the result. A non-zero exit reports stderr after "get_tree failed", unparsable output gets
// a parse prefix, and a missing binary gets an invoke error with the system's error text.
TEST_F(SwaymsgTest, ListWindowsAndItsFailures) {
  stubs.write_stub("swaymsg", {.stdout_text = R"({"id": 1, "type": "root", "nodes": [
      {"id": 9, "type": "con", "app_id": "game", "pid": 77, "name": "Game"}]})"});
  auto windows = sway::list_windows(client());
  ASSERT_TRUE(windows.has_value()) << windows.error().message();
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].id, 9u);
  EXPECT_EQ((*windows)[0].name, "Game");
  EXPECT_EQ((*windows)[0].pid, 77u);
  EXPECT_THAT(stubs.records("swaymsg").back().argv,
              ElementsAre("swaymsg", "-t", "get_tree", "--raw"));

  stubs.write_stub("swaymsg", {.exit_code = 1, .stderr_text = "no socket\n"});
  windows = sway::list_windows(client());
  ASSERT_FALSE(windows.has_value());
  EXPECT_EQ(windows.error().message(), "Internal error: swaymsg get_tree failed: no socket\n");

  stubs.write_stub("swaymsg", {.stdout_text = "not json"});
  windows = sway::list_windows(client());
  ASSERT_FALSE(windows.has_value());
  EXPECT_THAT(windows.error().message(),
              StartsWith("Internal error: failed to parse swaymsg output: "));

  // Deleting the stub makes the spawn itself fail, which is distinct from swaymsg running and
  // failing.
  std::filesystem::remove(stubs.bin_dir() / "swaymsg");
  windows = sway::list_windows(client());
  ASSERT_FALSE(windows.has_value());
  EXPECT_EQ(windows.error().message(),
            "Internal error: failed to invoke swaymsg: No such file or directory (os error 2)");
}

// The Linux host adapter is given the fixture's environment through daemon_env, so its swaymsg
// calls reach the stub. list_windows and act_on_window are awaited on io, and the pool is joined
// at the end so its thread finishes before the test returns.
TEST_F(SwaymsgTest, TheHostAdapterListsAndActsThroughSwaymsg) {
  stubs.write_stub("swaymsg", {.stdout_text = R"({"id": 1, "nodes": [
      {"id": 5, "type": "con", "app_id": "a"}]})"});
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  kelvarin_host_linux::adapter::LinuxHostOptions options;
  options.daemon_env = client().env;
  auto host = kelvarin_host_linux::adapter::LinuxHost::create(io.get_executor(),
                                                              pool.get_executor(), options);
  auto windows = kelvarin_testsupport::run_coroutine(io, host->list_windows());
  ASSERT_TRUE(windows.has_value());
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].id, 5u);

  stubs.write_stub("swaymsg", {.stdout_text = "[]"});
  auto acted =
      kelvarin_testsupport::run_coroutine(io, host->act_on_window(5, types::WindowAction::Close));
  EXPECT_TRUE(acted.has_value());
  EXPECT_THAT(stubs.records("swaymsg").back().argv, ElementsAre("swaymsg", "[con_id=5] kill"));
  pool.join();
}

// ---- outputs ----

types::VideoMode mode(uint32_t width, uint32_t height, uint32_t refresh) {
  // Refresh is in the same unit sway reports, millihertz, where 60000 is 60 Hz.
  return types::VideoMode{width, height, refresh};
}

// Parsing rules shown by the first output are that a null model becomes nullopt, a mode without
// refresh gets 0, and an unknown key such as a partial "rect" is ignored. For HDMI-A-1, a null
// current_mode, a missing focused and missing modes give nullopt, false and empty. parse_outputs
// keeps only active outputs and defaults a missing scale to 1.0, so DP-2 is dropped despite its
// scale of 1.5.
TEST(SwayOutputs, RepliesReadAsDisplaysAndScales) {
  const std::string reply = R"([
    {"name": "eDP-1", "active": true, "focused": true, "make": "Panel Co", "model": null,
     "scale": 2.0, "current_mode": {"width": 2560, "height": 1600, "refresh": 60000},
     "modes": [{"width": 2560, "height": 1600, "refresh": 60000}, {"width": 1280, "height": 800}],
     "rect": {"x": 0}},
    {"name": "HDMI-A-1", "active": true, "current_mode": null},
    {"name": "DP-2", "active": false, "scale": 1.5}
  ])";
  auto displays = sway::parse_displays(reply);
  ASSERT_TRUE(displays.has_value()) << displays.error().message();
  ASSERT_EQ(displays->size(), 3u);
  const auto& panel = (*displays)[0];
  EXPECT_EQ(panel.name, "eDP-1");
  EXPECT_TRUE(panel.active);
  EXPECT_TRUE(panel.focused);
  EXPECT_EQ(panel.make, "Panel Co");
  EXPECT_EQ(panel.model, std::nullopt);
  EXPECT_EQ(panel.current_mode, mode(2560, 1600, 60000));
  EXPECT_THAT(panel.modes, ElementsAre(mode(2560, 1600, 60000), mode(1280, 800, 0)));
  EXPECT_EQ((*displays)[1].current_mode, std::nullopt);
  EXPECT_FALSE((*displays)[1].focused);
  EXPECT_TRUE((*displays)[1].modes.empty());
  EXPECT_FALSE((*displays)[2].active);

  auto scales = sway::parse_outputs(reply);
  ASSERT_TRUE(scales.has_value());
  EXPECT_THAT(*scales, ElementsAre(sway::OutputScale{"eDP-1", 2.0},
                                   sway::OutputScale{"HDMI-A-1", 1.0}));
}

// Each reply has exactly one defect: a missing name, a mode missing width, a current_mode missing
// height, a string scale, a top-level object, or text that is not JSON. In the second reply the
// first entry is valid, yet the whole list is refused, and parse_outputs refuses the same replies.
TEST(SwayOutputs, MalformedRepliesAreRefusedWhole) {
  const std::vector<std::string> replies = {
      R"([{"active": true}])",
      R"([{"name": "A"}, {"name": "B", "modes": [{"height": 720}]}])",
      R"([{"name": "A", "current_mode": {"width": 1280}}])",
      R"([{"name": "A", "scale": "2"}])",
      R"({"name": "A"})",
      "not json",
  };
  for (const auto& reply : replies) {
    auto displays = sway::parse_displays(reply);
    ASSERT_FALSE(displays.has_value()) << reply;
    EXPECT_THAT(displays.error().message(),
                StartsWith("Internal error: failed to parse swaymsg outputs: "))
        << reply;
    EXPECT_FALSE(sway::parse_outputs(reply).has_value()) << reply;
  }
  auto missing = sway::parse_displays(R"([{"name": "A", "modes": [{"width": 1}]}])");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("missing field `height`"));
  // A number where a mode object belongs yields a type error that names the parser's mode struct.
  auto wrong = sway::parse_displays(R"([{"name": "A", "current_mode": 5}])");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().message(), HasSubstr("struct RawMode"));
}

// The expected results show how a mirror mode is picked. Sizes common to both displays are
// compared by width times height, ignoring refresh, and the largest wins regardless of list order.
// The primary's mode with the highest refresh at that size is returned, which is why the first
// case gives 60000 rather than the external's 50000. With no common size the primary's current
// mode is used, then its largest mode, and nullopt when it has neither.
TEST(SwayOutputs, PickMirrorMode) {
  auto display = [](std::vector<types::VideoMode> modes,
                    std::optional<types::VideoMode> current = std::nullopt) {
    sway::DisplayInfo info;
    info.name = "X";
    info.modes = std::move(modes);
    info.current_mode = current;
    return info;
  };
  struct Case {
    std::string name;
    sway::DisplayInfo primary;
    sway::DisplayInfo external;
    std::optional<types::VideoMode> expected;
  };
  // For the 32-bit case, 70000 times 70000 is 4,900,000,000, which exceeds 2^32, so the area has
  // to be computed in a wider type.
  const std::vector<Case> cases = {
      {"size match ignores refresh",
       display({mode(1920, 1080, 60000), mode(1280, 720, 60000)}),
       display({mode(1920, 1080, 50000)}), mode(1920, 1080, 60000)},
      {"largest common size wins over list order",
       display({mode(1280, 720, 60000), mode(1920, 1080, 60000), mode(800, 600, 60000)}),
       display({mode(800, 600, 60000), mode(1920, 1080, 60000), mode(1280, 720, 60000)}),
       mode(1920, 1080, 60000)},
      {"higher refresh wins at equal size",
       display({mode(1920, 1080, 144000), mode(1920, 1080, 60000)}),
       display({mode(1920, 1080, 60000), mode(1920, 1080, 144000)}), mode(1920, 1080, 144000)},
      {"area beyond 32 bits compares right",
       display({mode(70000, 70000, 0), mode(65536, 65537, 0)}),
       display({mode(70000, 70000, 0), mode(65536, 65537, 0)}), mode(70000, 70000, 0)},
      {"no common size gives the current mode",
       display({mode(2560, 1600, 60000), mode(1280, 800, 60000)}, mode(1280, 800, 60000)),
       display({mode(1920, 1080, 60000)}), mode(1280, 800, 60000)},
      {"no common size and no current mode gives the largest",
       display({mode(1280, 800, 60000), mode(2560, 1600, 60000), mode(1920, 1200, 60000)}),
       display({mode(1920, 1080, 60000)}), mode(2560, 1600, 60000)},
      {"no modes but a current one", display({}, mode(1280, 720, 60000)),
       display({mode(1280, 720, 60000)}), mode(1280, 720, 60000)},
      {"nothing at all", display({}), display({mode(1920, 1080, 60000)}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sway::pick_mirror_mode(c.primary, c.external), c.expected) << c.name;
}

// Refresh in millihertz prints with three decimals: 59940 gives "@59.940Hz", and 0 drops the "@"
// part entirely. Scales print in their shortest form with no trailing zeros and no exponent, so
// 1e-7 gives "0.0000001" and one third gives 16 digits. Output names containing a space, tab,
// semicolon, comma, bracket, quote, or an empty name are refused with the name quoted. The
// criteria argument of move_to_output_fullscreen may contain quotes and is not refused.
TEST(SwayOutputs, CommandTexts) {
  auto text = [](const kelvarin_host_api::traits::HostResult<std::string>& command) {
    return command ? *command : "refused: " + command.error().message();
  };
  struct Case {
    kelvarin_host_api::traits::HostResult<std::string> command;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {sway::enable_output_command("HDMI-A-1"), "output HDMI-A-1 enable"},
      {sway::disable_output_command("eDP-1"), "output eDP-1 disable"},
      {sway::set_output_mode_command("DP-1", mode(1920, 1080, 59940)),
       "output DP-1 mode 1920x1080@59.940Hz"},
      {sway::set_output_mode_command("DP-1", mode(3840, 2160, 60000)),
       "output DP-1 mode 3840x2160@60.000Hz"},
      {sway::set_output_mode_command("DP-1", mode(1280, 720, 0)), "output DP-1 mode 1280x720"},
      {sway::set_output_scale_command("eDP-1", 1.0), "output eDP-1 scale 1"},
      {sway::set_output_scale_command("eDP-1", 2.0), "output eDP-1 scale 2"},
      {sway::set_output_scale_command("eDP-1", 1.25), "output eDP-1 scale 1.25"},
      {sway::set_output_scale_command("eDP-1", 1.0 / 3.0),
       "output eDP-1 scale 0.3333333333333333"},
      {sway::set_output_scale_command("eDP-1", 1e-7), "output eDP-1 scale 0.0000001"},
      {sway::map_pointer_command("eDP-1"), "input type:pointer map_to_output eDP-1"},
      {sway::map_pointer_command("*"), "input type:pointer map_to_output *"},
      {sway::move_to_output_fullscreen_command(R"(app_id="at.yrlf.wl_mirror")", "HDMI-A-1"),
       R"([app_id="at.yrlf.wl_mirror"] move container to output HDMI-A-1, fullscreen enable)"},
      // Names that could change the command are refused, in every command.
      {sway::enable_output_command("HDMI-A-1; exit"),
       R"(refused: Internal error: refusing output name "HDMI-A-1; exit")"},
      {sway::disable_output_command("a b"), R"(refused: Internal error: refusing output name "a b")"},
      {sway::set_output_scale_command("a\tb", 1.0),
       "refused: Internal error: refusing output name \"a\tb\""},
      {sway::set_output_mode_command("x,y", mode(1, 1, 0)),
       R"(refused: Internal error: refusing output name "x,y")"},
      {sway::map_pointer_command("[a]"), R"(refused: Internal error: refusing output name "[a]")"},
      {sway::move_to_output_fullscreen_command("app_id=x", "\"DP\""),
       R"(refused: Internal error: refusing output name "\"DP\"")"},
      {sway::enable_output_command("it's"), R"(refused: Internal error: refusing output name "it's")"},
      {sway::enable_output_command(""), R"(refused: Internal error: refusing output name "")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.command), c.expected);
}

// Over one reply, get_outputs returns only the active output with its scale, while get_displays
// returns both entries. Both run get_outputs with --raw.
TEST_F(SwaymsgTest, OutputQueriesAndScaleThroughSwaymsg) {
  stubs.write_stub("swaymsg", {.stdout_text = R"([{"name": "eDP-1", "active": true, "scale": 2},
      {"name": "DP-1", "active": false}])"});
  auto scales = sway::get_outputs(client());
  ASSERT_TRUE(scales.has_value()) << scales.error().message();
  EXPECT_THAT(*scales, ElementsAre(sway::OutputScale{"eDP-1", 2.0}));
  auto displays = sway::get_displays(client());
  ASSERT_TRUE(displays.has_value());
  EXPECT_EQ(displays->size(), 2u);
  EXPECT_THAT(stubs.records("swaymsg").back().argv,
              ElementsAre("swaymsg", "-t", "get_outputs", "--raw"));

  stubs.write_stub("swaymsg", {.stdout_text = "[]"});
  EXPECT_EQ(error_of(sway::set_output_scale(client(), "eDP-1", 1.5)), "success");
  EXPECT_THAT(stubs.records("swaymsg").back().argv,
              ElementsAre("swaymsg", "output eDP-1 scale 1.5"));
  // The record count is taken before the refused call, so an unchanged count proves swaymsg was
  // never spawned for that name.
  const auto runs = stubs.records("swaymsg").size();
  EXPECT_EQ(error_of(sway::set_output_scale(client(), "eDP 1", 1.5)),
            R"(Internal error: refusing output name "eDP 1")");
  EXPECT_EQ(stubs.records("swaymsg").size(), runs) << "a refused name must not reach swaymsg";

  // sway reports refusals on standard output with an empty standard error.
  const std::string refusal =
      R"([{"success": false, "parse_error": true, "error": "Unknown/invalid command 'x'"}])";
  stubs.write_stub("swaymsg", {.exit_code = 2, .stdout_text = refusal});
  // With a non-zero exit and empty stderr, the message carries the "error" text from the stdout
  // reply instead.
  EXPECT_EQ(error_of(sway::set_output_scale(client(), "eDP-1", 1.0)),
            "Internal error: swaymsg exited non-zero: Unknown/invalid command 'x'");
  stubs.write_stub("swaymsg",
                   {.exit_code = 2, .stdout_text = R"({"success": false, "error": "No IPC"})"});
  // An object reply on a non-zero exit also supplies its "error" text to the failure message.
  scales = sway::get_outputs(client());
  ASSERT_FALSE(scales.has_value());
  EXPECT_EQ(scales.error().message(), "Internal error: swaymsg get_outputs failed: No IPC");
  stubs.write_stub("swaymsg", {.exit_code = 1, .stderr_text = "no socket\n"});
  displays = sway::get_displays(client());
  ASSERT_FALSE(displays.has_value());
  EXPECT_EQ(displays.error().message(), "Internal error: swaymsg get_outputs failed: no socket\n");
  // An entry with no name fails output parsing even though the exit status is zero.
  stubs.write_stub("swaymsg", {.stdout_text = "[{}]"});
  EXPECT_THAT(sway::get_outputs(client()).error().message(),
              StartsWith("Internal error: failed to parse swaymsg outputs: "));
}

// Each backend method returns an awaitable whose swaymsg call runs on the pool. The second argv
// element of each record is collected in run order, which shows the six valid commands ran in the
// order they were awaited and the refused one never ran. The backend still builds its commands
// with the same validating helpers, so "a;b" is refused before spawning.
TEST_F(SwaymsgTest, BackendRunsEachOperationOnThePool) {
  stubs.write_stub("swaymsg", {.stdout_text = "[]"});
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  sway::SwaymsgBackend backend(pool.get_executor(), client());
  auto run = [&](auto awaitable) {
    return error_of(kelvarin_testsupport::run_coroutine(io, std::move(awaitable)));
  };
  EXPECT_EQ(run(backend.enable_output("HDMI-A-1")), "success");
  EXPECT_EQ(run(backend.disable_output("eDP-1")), "success");
  EXPECT_EQ(run(backend.set_output_mode("eDP-1", mode(1920, 1080, 60000))), "success");
  EXPECT_EQ(run(backend.set_output_scale("eDP-1", 2.0)), "success");
  EXPECT_EQ(run(backend.move_to_output_fullscreen("app_id=m", "HDMI-A-1")), "success");
  EXPECT_EQ(run(backend.map_pointer_to_output("*")), "success");
  EXPECT_EQ(run(backend.enable_output("a;b")),
            R"(Internal error: refusing output name "a;b")");
  std::vector<std::string> commands;
  for (const auto& record : stubs.records("swaymsg")) commands.push_back(record.argv.at(1));
  EXPECT_THAT(commands,
              ElementsAre("output HDMI-A-1 enable", "output eDP-1 disable",
                          "output eDP-1 mode 1920x1080@60.000Hz", "output eDP-1 scale 2",
                          "[app_id=m] move container to output HDMI-A-1, fullscreen enable",
                          "input type:pointer map_to_output *"));

  // get_displays through the backend parses a get_outputs reply just like the synchronous helper.
  stubs.write_stub("swaymsg", {.stdout_text = R"([{"name": "HEADLESS-1", "active": true}])"});
  auto displays = kelvarin_testsupport::run_coroutine(io, backend.get_displays());
  ASSERT_TRUE(displays.has_value());
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].name, "HEADLESS-1");
  pool.join();
}

// The same calls against a real headless sway.
TEST(SwayReal, OutputsAndScalesOnAHeadlessSway) {
  // start() returns a reason only when the compositor could not be started, and the test then
  // skips instead of failing.
  kelvarin_testsupport::sway::HeadlessSway compositor;
  if (auto why = compositor.start()) GTEST_SKIP() << *why;
  kelvarin_host_linux::process::Environment env;
  for (const auto& [name, value] : compositor.client_env()) env.emplace(name, value);
  // The client uses the compositor's environment and the module's own output timeout rather than
  // the fixture's 20 seconds.
  const sway::Client client{env, sway::kOutputTimeout};

  auto displays = sway::get_displays(client);
  ASSERT_TRUE(displays.has_value()) << displays.error().message();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].name, "HEADLESS-1");
  EXPECT_TRUE((*displays)[0].active);
  EXPECT_TRUE((*displays)[0].current_mode.has_value());

  // Setting the scale and then reading it back proves the command text is accepted by a real sway
  // for both 2 and 1.5.
  ASSERT_TRUE(sway::set_output_scale(client, "HEADLESS-1", 2.0).has_value());
  auto scales = sway::get_outputs(client);
  ASSERT_TRUE(scales.has_value()) << scales.error().message();
  EXPECT_THAT(*scales, ElementsAre(sway::OutputScale{"HEADLESS-1", 2.0}));
  ASSERT_TRUE(sway::set_output_scale(client, "HEADLESS-1", 1.5).has_value());
  scales = sway::get_outputs(client);
  ASSERT_TRUE(scales.has_value());
  EXPECT_THAT(*scales, ElementsAre(sway::OutputScale{"HEADLESS-1", 1.5}));

  // A second headless output is listed after the first, at index 1.
  ASSERT_TRUE(compositor.swaymsg("create_output"));
  displays = sway::get_displays(client);
  ASSERT_TRUE(displays.has_value());
  ASSERT_EQ(displays->size(), 2u);
  EXPECT_EQ((*displays)[1].name, "HEADLESS-2");

  // A real sway refuses an unknown command with a non-zero exit, and the message comes from its
  // stdout reply.
  auto refused = sway::run_command(client, "no_such_command");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(),
              StartsWith("Internal error: swaymsg exited non-zero: Unknown/invalid command"));
}

}  // namespace
