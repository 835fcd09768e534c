// The built overlay program: refusals of bad command lines (no compositor needed), and the
// panel on screen over fullscreen windows on two outputs of a private headless sway, looked at
// with grim, gone again once the program is killed.
//
// Set KELVARIN_SCREENSHOT_DIR to keep PNG copies of the pictures the test compares.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvarin_host_linux/command.h"
#include "kelvarin_testsupport/headless_sway.h"
#include "kelvarin_testsupport/wait.h"

namespace {

using kelvarin_host_linux::process::Environment;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::sway::HeadlessSway;
using kelvarin_testsupport::sway::Screenshot;

constexpr const char* kProgram = KELVARIN_PAIRING_DISPLAY_PROGRAM;
constexpr const char* kUsageStart = "usage: kelvarin-pairing-display --passkey <0..999999>";

TEST(OverlayCommandLine, BadCommandLinesAreRefusedWithTheUsageText) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the program name
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"help", {"--help"}},
      {"no_method", {"--passkey", "42", "--device", "AA:BB:CC:DD:EE:01"}},
      {"method_without_value", {"--passkey", "42", "--device", "d", "--method"}},
      {"passkey_not_digits", {"--passkey", "12a4", "--device", "d", "--method", "compare"}},
      {"passkey_negative", {"--passkey", "-1", "--device", "d", "--method", "compare"}},
      {"passkey_over_six_digits", {"--passkey", "1000000", "--device", "d", "--method", "enter"}},
      {"unknown_method", {"--passkey", "42", "--device", "d", "--method", "display"}},
      {"extra_argument", {"--passkey", "42", "--device", "d", "--method", "enter", "x"}},
  };
  // No compositor either: a refusal exits 2, a failure to connect 1 (below).
  const Environment env = {{"PATH", "/usr/bin:/bin"}, {"WAYLAND_DISPLAY", "wayland-404"}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = kelvarin_host_linux::command::run(argv, env, std::chrono::seconds(30));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    EXPECT_TRUE(result->status.exited()) << c.name;
    EXPECT_EQ(result->status.exit_code(), 2) << c.name << ": " << result->err;
    EXPECT_NE(result->err.find(kUsageStart), std::string::npos) << c.name << ": " << result->err;
    EXPECT_EQ(result->out, "") << c.name;
  }
}

TEST(OverlayCommandLine, WithoutACompositorItSaysSoAndEnds) {
  const Environment env = {{"PATH", "/usr/bin:/bin"},
                           {"XDG_RUNTIME_DIR", "/nonexistent"},
                           {"WAYLAND_DISPLAY", "wayland-404"}};
  auto result = kelvarin_host_linux::command::run(
      {kProgram, "--passkey", "42", "--device", "d", "--method", "compare"}, env,
      std::chrono::seconds(30));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->status.exited());
  EXPECT_EQ(result->status.exit_code(), 1) << result->err;
  EXPECT_NE(result->err.find("cannot connect to a Wayland compositor"), std::string::npos)
      << result->err;
}

// Two outputs, each with a fullscreen terminal standing in for a game.
class OverlayOnScreen : public ::testing::Test {
 protected:
  static constexpr const char* kOutputs[] = {"HEADLESS-1", "HEADLESS-2"};

  void SetUp() override {
    if (::access("/usr/bin/grim", X_OK) != 0) GTEST_SKIP() << "grim is not installed";
    if (::access("/usr/bin/foot", X_OK) != 0) GTEST_SKIP() << "foot is not installed";
    if (auto why = sway.start("xwayland disable\n"
                              "for_window [app_id=\"kelvarin-game\"] fullscreen enable\n"))
      GTEST_SKIP() << "no sway for this test: " << *why;
    ASSERT_TRUE(sway.swaymsg("create_output"));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(sway.swaymsg(std::string("focus output ") + kOutputs[i]));
      ASSERT_TRUE(sway.swaymsg("exec \"/usr/bin/foot --app-id=kelvarin-game sh -c 'sleep 1000'\""));
      ASSERT_TRUE(wait_until(
          [&] {
            return sway.shell("test $(swaymsg -t get_tree --raw | tr -d ' \\n' | grep -Eo "
                              "'\"fullscreen_mode\":1,[^{}]*\"app_id\":\"kelvarin-game\"' | "
                              "wc -l) -eq " + std::to_string(i + 1));
          },
          std::chrono::seconds(30)))
          << "the fullscreen window on " << kOutputs[i] << " did not appear";
    }
    // The terminals have drawn once two pictures in a row are the same.
    for (int i = 0; i < 2; ++i) {
      auto settled = sway.settled_screenshot(kOutputs[i]);
      ASSERT_TRUE(settled.has_value()) << kOutputs[i] << " did not settle";
      before[i] = *settled;
      keep(kOutputs[i], "before");
    }
  }

  void TearDown() override {
    if (overlay > 0) {
      ::kill(overlay, SIGKILL);
      ::waitpid(overlay, nullptr, 0);
    }
  }

  Environment overlay_env() const {
    Environment env = {{"XDG_RUNTIME_DIR", sway.runtime_dir().string()}};
    for (const auto& [name, value] : sway.client_env()) env[name] = value;
    return env;
  }

  // A PNG copy of what `output` shows now, for a person to look at.
  void keep(const std::string& output, const std::string& moment) const {
    const char* dir = std::getenv("KELVARIN_SCREENSHOT_DIR");
    if (dir == nullptr) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    sway.screenshot(output, std::filesystem::path(dir) /
                                (std::string(info->name()) + "-" + output + "-" + moment + ".png"));
  }

  // The top left corner, where the terminal shows its text.
  static bool corner_same(const Screenshot& a, const Screenshot& b) {
    return a.same_region(b, 0, 0, a.width / 8, a.height / 8);
  }

  // A picture of `shot`'s size in the colour of its top left pixel.
  static Screenshot flat_like(const Screenshot& shot) {
    Screenshot flat{shot.width, shot.height, {}};
    for (std::size_t i = 0; i < shot.rgb.size(); i += 3)
      flat.rgb.insert(flat.rgb.end(), shot.rgb.begin(), shot.rgb.begin() + 3);
    return flat;
  }

  HeadlessSway sway;
  Screenshot before[2];
  pid_t overlay = -1;
};

TEST_F(OverlayOnScreen, PanelShowsAboveFullscreenWindowsOnEveryOutputUntilKilled) {
  auto started = kelvarin_host_linux::command::start_tied(
      {kProgram, "--passkey", "42", "--device", "AA:BB:CC:DD:EE:01", "--method", "compare"},
      overlay_env());
  ASSERT_TRUE(started.has_value()) << started.error();
  overlay = *started;

  for (int i = 0; i < 2; ++i) {
    std::optional<Screenshot> shown;
    EXPECT_TRUE(wait_until([&] {
      shown = sway.screenshot(kOutputs[i]);
      return shown && !shown->same_middle(before[i]);
    }, std::chrono::seconds(30))) << "no panel on " << kOutputs[i];
    ASSERT_TRUE(shown.has_value());
    keep(kOutputs[i], "shown");
    // A panel in the middle: the terminal's corner is as it was.
    EXPECT_TRUE(corner_same(*shown, before[i])) << kOutputs[i];
  }
  // An output plugged in later gets a panel as well. Without one its screen would be the bare
  // background, one flat colour (the corner's).
  ASSERT_TRUE(sway.swaymsg("create_output"));
  std::optional<Screenshot> plugged;
  EXPECT_TRUE(wait_until([&] {
    plugged = sway.screenshot("HEADLESS-3");
    return plugged && !plugged->same_middle(flat_like(*plugged));
  }, std::chrono::seconds(30))) << "no panel on the new output";
  ASSERT_TRUE(plugged.has_value());
  keep("HEADLESS-3", "shown");
  EXPECT_TRUE(corner_same(*plugged, flat_like(*plugged)));
  // Still running: nothing ends it but the kill.
  int status = 0;
  EXPECT_EQ(::waitpid(overlay, &status, WNOHANG), 0);

  ASSERT_EQ(::kill(overlay, SIGKILL), 0);
  ASSERT_EQ(::waitpid(overlay, &status, 0), overlay);
  overlay = -1;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(wait_until([&] {
      auto shot = sway.screenshot(kOutputs[i]);
      return shot && *shot == before[i];
    }, std::chrono::seconds(30))) << kOutputs[i] << " did not go back to its picture before";
    keep(kOutputs[i], "after");
  }
}

}  // namespace
