#include "kelvarin_host_linux/sway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kelvarin_host_linux/adapter.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/stubs.h"

namespace {

namespace sway = kelvarin_host_linux::sway;
namespace types = kelvarin_api::types;
using kelvarin_testsupport::stubs::StubBehaviour;
using kelvarin_testsupport::stubs::StubDir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

types::WindowInfo window(uint64_t id, std::optional<std::string> workspace,
                         std::optional<std::string> app_id, std::optional<uint32_t> pid,
                         std::optional<std::string> window_class = std::nullopt,
                         bool visible = false, bool focused = false) {
  types::WindowInfo info;
  info.id = id;
  info.app_id = std::move(app_id);
  info.pid = pid;
  info.window_class = std::move(window_class);
  info.in_scratchpad = workspace == "__i3_scratch";
  info.workspace = std::move(workspace);
  info.visible = visible;
  info.focused = focused;
  return info;
}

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
  sway::walk(*root, std::nullopt, windows);

  auto foot = window(10, "1", "foot", 100, std::nullopt, true, true);
  auto steam = window(12, "1", std::nullopt, std::nullopt, "Steam");
  auto floating = window(14, "1", "float", std::nullopt);
  auto hidden = window(15, "__i3_scratch", "hidden", std::nullopt);
  auto loose = window(16, std::nullopt, "loose", std::nullopt);
  EXPECT_THAT(windows, ElementsAre(foot, steam, floating, hidden, loose));
  EXPECT_TRUE(windows[3].in_scratchpad);
  EXPECT_FALSE(windows[4].in_scratchpad);
}

TEST(SwayTree, ANodeWithoutIdAnywhereMakesTheTreeUnreadable) {
  EXPECT_FALSE(sway::read_tree(R"({"id": 1, "nodes": [{"type": "con"}]})").has_value());
  EXPECT_FALSE(sway::read_tree(R"({"id": 1, "nodes": {}})").has_value());
  EXPECT_FALSE(sway::read_tree(R"({"id": -1})").has_value());
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"id": 1, "nodes": [)";
  EXPECT_FALSE(sway::read_tree(deep).has_value());
}

TEST(SwayCommands, WindowCommandTexts) {
  EXPECT_EQ(sway::window_command(42, types::WindowAction::Close), "[con_id=42] kill");
  EXPECT_EQ(sway::window_command(42, types::WindowAction::Hide), "[con_id=42] move scratchpad");
  EXPECT_EQ(sway::window_command(7, types::WindowAction::Show), "[con_id=7] scratchpad show");
}

class SwaymsgTest : public testing::Test {
 protected:
  sway::Client client() const {
    return sway::Client{{{"PATH", stubs.path_with_stubs("")}}, std::chrono::seconds(20)};
  }
  std::string error_of(const kelvarin_host_api::traits::HostResult<void>& result) {
    return result ? std::string("success") : result.error().message();
  }
  StubDir stubs;
};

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
    stubs.write_stub("swaymsg", c.swaymsg);
    EXPECT_EQ(error_of(sway::act_on_window(client(), 42, types::WindowAction::Hide)), c.result)
        << c.name;
  }
  stubs.write_stub("swaymsg", {.stdout_text = "{}"});
  EXPECT_THAT(error_of(sway::run_command(client(), "reload")),
              StartsWith("Internal error: failed to parse swaymsg reply: "));
  stubs.write_stub("swaymsg", {.stdout_text = R"([{"error": "x"}])"});
  EXPECT_THAT(error_of(sway::run_command(client(), "reload")),
              HasSubstr("missing field `success`"));

  auto calls = stubs.records("swaymsg");
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(calls.front().argv, ElementsAre("swaymsg", "[con_id=42] move scratchpad"));
}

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

  std::filesystem::remove(stubs.bin_dir() / "swaymsg");
  windows = sway::list_windows(client());
  ASSERT_FALSE(windows.has_value());
  EXPECT_EQ(windows.error().message(),
            "Internal error: failed to invoke swaymsg: No such file or directory (os error 2)");
}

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

}  // namespace
