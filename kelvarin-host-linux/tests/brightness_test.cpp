/*
 * Tests the Linux backlight code: parsing numeric sysfs files, turning raw levels into
 * percentages, picking a backlight device from a class directory, and the controller that reads
 * levels directly and sets them by running `brightnessctl`. BacklightTree builds a throwaway tree
 * of devices/ directories with symlinks under class/backlight, plus a shell script named
 * brightnessctl in bin/ that appends each call to a calls file. Controller tests create the
 * controller on a one-thread pool and drive its coroutines to completion on an io_context through
 * run_coroutine. Failures are checked as message text through error_text, and log lines through
 * LogCapture.
 */
#include "kelvarin_host_linux/brightness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "result_text.h"

namespace {

namespace fs = std::filesystem;
namespace brightness = kelvarin_host_linux::brightness;
using brightness::BacklightDevice;
using brightness::LinuxBrightnessController;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::read_file;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::TempDir;

// A sysfs-like tree: devices live under devices/, the class directory holds symbolic links.
class BacklightTree {
 public:
  // The directory handed to detect and create in place of the system's backlight class directory.
  fs::path class_dir() const { return dir.path() / "class" / "backlight"; }
  fs::path bin_dir() const { return dir.path() / "bin"; }

  // A device with the given files ("" leaves a file out), linked into the class directory.
  fs::path add(const std::string& name, const std::string& brightness_text,
               const std::string& max_text) const {
    // The real files live under devices/; dir.write is given each file's path relative to the temp
    // root.
    const fs::path device = dir.path() / "devices" / name;
    fs::create_directories(device);
    if (!brightness_text.empty())
      dir.write(device.lexically_relative(dir.path()) / "brightness", brightness_text);
    if (!max_text.empty())
      dir.write(device.lexically_relative(dir.path()) / "max_brightness", max_text);
    fs::create_directories(class_dir());
    // Detection sees the link, so a chosen device's path is the link under class_dir, not this
    // devices/ path.
    fs::create_directory_symlink(device, class_dir() / name);
    return device;
  }

  // A `brightnessctl` that logs its arguments and, for "set N%", writes N% of the device's
  // max_brightness into its brightness file, as the real one does.
  void write_tool(const std::string& extra = "") const {
    fs::create_directories(bin_dir());
    const fs::path tool = bin_dir() / "brightnessctl";
    // `extra` goes before the --version answer, so a test can make later calls fail while
    // creation's version probe still succeeds. For "--device NAME set N%", $2 is the name and $4
    // is "N%", and `p` strips the '%'. Example: 40% of max 255 gives 40*255/100 = 102 by shell
    // integer division. The script sets its own PATH so cat still resolves even though the
    // controller's PATH holds only bin/.
    kelvarin_testsupport::write_file(tool,
                                     "#!/bin/sh\n"
                                     "PATH=/usr/bin:/bin\n"
                                     "echo \"$*\" >> '" +
                                         (dir.path() / "calls").string() + "'\n" + extra +
                                         "[ \"$1\" = --version ] && { echo 0.5; exit 0; }\n"
                                         "d='" +
                                         class_dir().string() +
                                         "'/\"$2\"\n"
                                         "p=${4%\\%}\n"
                                         "m=$(cat \"$d/max_brightness\")\n"
                                         "echo $((p * m / 100)) > \"$d/brightness\"\n"
                                         "echo \"Updated device '$2'\"\n");
    // Owner read, write and execute, so the controller can run it.
    fs::permissions(tool, fs::perms::owner_all);
  }

  // The environment given to the controller; every tool it runs is looked up in bin/ alone.
  kelvarin_host_linux::process::Environment env() const {
    // Only the test's own tools: this machine may have the real brightnessctl.
    return {{"PATH", bin_dir().string()}};
  }
  // One line per invocation, holding the arguments exactly as the script received them.
  std::string calls() const { return read_file(dir.path() / "calls"); }

  TempDir dir;
};

// The expected column holds either the parsed value or the reason that follows "Backend error:
// parse <path>: ". Surrounding whitespace is trimmed and a leading '+' is accepted. 4294967295 is
// the largest u32, so one more overflows.
TEST(BrightnessReadU32, ReadsTrimmedDecimalsAndNamesEachParseFailure) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string expected;  // the value, or the error's reason
  } cases[] = {
      {" 128 \n", "128"},
      {"+7", "7"},
      {"4294967295", "4294967295"},
      {"", "cannot parse integer from empty string"},
      {"  \n", "cannot parse integer from empty string"},
      {"-5", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"12a", "invalid digit found in string"},
      {"4294967296", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the path in the expected message stays the same.
    const fs::path file = dir.write("value", c.text);
    auto read = brightness::read_u32(file);
    if (read) {
      EXPECT_EQ(std::to_string(*read), c.expected) << "text '" << c.text << "'";
    } else {
      EXPECT_EQ(read.error().message(), "Backend error: parse " + file.string() + ": " + c.expected)
          << "text '" << c.text << "'";
    }
  }
  // A missing file is an IO error whose message does not name the path.
  auto missing = brightness::read_u32(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "IO error: No such file or directory (os error 2)");
}

// level_percent is raw*100/max rounded to the nearest whole number, with halves going up, then
// capped at 100. Examples: 1/3 = 33.3 gives 33, 2/3 = 66.7 gives 67, 127/255 = 49.8 gives 50, and
// 1/200 = 0.5 gives 1. 600/200 caps to 100, and so does 4294967295/1, whose raw*100 exceeds the
// u32 range.
TEST(BrightnessPercent, RoundsToTheNearestPercentHalvesUpAndCapsAt100) {
  struct Case {
    std::uint32_t raw, max;
    int percent;
  } cases[] = {{0, 200, 0}, {1, 200, 1},     {200, 200, 100},       {1, 3, 33},
               {2, 3, 67},  {600, 200, 100}, {4294967295u, 1, 100}, {127, 255, 50}};
  for (const auto& c : cases)
    EXPECT_EQ(brightness::level_percent(c.raw, c.max), c.percent) << c.raw << "/" << c.max;
}

// Devices are tried in name order, not creation order: acpi_video0 wins over intel_backlight
// although it was added second, and its max_brightness is read during detection.
TEST(BacklightDetect, ChoosesTheFirstUsableDeviceInNameOrder) {
  LogCapture log;
  {
    BacklightTree tree;
    tree.add("intel_backlight", "10", "100");
    tree.add("acpi_video0", "5", "255");
    auto device = BacklightDevice::detect(tree.class_dir());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, "acpi_video0");
    EXPECT_EQ(device->path, tree.class_dir() / "acpi_video0");
    EXPECT_EQ(device->max_brightness, 255u);
  }
  {
    // Without "brightness": left out silently. Max 0 and an unreadable max: skipped with a
    // warning each.
    BacklightTree tree;
    // A device without a brightness file is skipped with no log line. A zero max and an unparsable
    // max are each skipped with one warning, so d_good is the first usable device.
    tree.add("a_no_level", "", "100");
    tree.add("b_zero", "0", "0");
    tree.add("c_garbage", "0", "lots");
    tree.add("d_good", "3", "7");
    // Drops the first block's lines so the counts below see only this detection.
    log.clear();
    auto device = BacklightDevice::detect(tree.class_dir());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, "d_good");
    EXPECT_EQ(log.count("Backlight reports max_brightness=0; ignoring device=b_zero"), 1u);
    EXPECT_EQ(
        log.count("Failed to read max_brightness device=c_garbage error=Backend error: parse "),
        1u);
    EXPECT_FALSE(log.contains("a_no_level"));
  }
  {
    BacklightTree tree;
    tree.add("only_zero", "0", "0");
    // No usable device and a missing class directory both give an empty result rather than an
    // error.
    EXPECT_FALSE(BacklightDevice::detect(tree.class_dir()));
    EXPECT_FALSE(BacklightDevice::detect(tree.dir.path() / "no-such-dir"));
  }
}

// io runs the test's coroutines, and pool's executor is what the controller is created with.
class BrightnessControllerTest : public testing::Test {
 protected:
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  BacklightTree tree;
};

// Creation probes the tool once with --version and logs the chosen device and backend. Each set is
// read back from the file: 40% writes 102, and 102*100/255 is exactly 40, so get_status returns
// the percent that was set.
TEST_F(BrightnessControllerTest, SetsThroughTheToolAndReadsTheLevelBack) {
  const fs::path device = tree.add("panel", "0", "255");
  tree.write_tool();
  LogCapture log;
  auto controller =
      LinuxBrightnessController::create(pool.get_executor(), tree.class_dir(), tree.env());
  EXPECT_EQ(controller->capabilities(),
            (brightness::BrightnessCapabilities{"brightnessctl", "panel", true}));
  EXPECT_TRUE(log.contains(
      "Brightness controller initialized device=panel max_brightness=255 backend=brightnessctl"));

  for (int percent : {40, 0, 100}) {
    auto set = run_coroutine(io, controller->set_brightness(static_cast<std::uint8_t>(percent)));
    ASSERT_TRUE(set) << error_text(set);
    EXPECT_EQ(read_file(device / "brightness"), std::to_string(percent * 255 / 100) + "\n");
    auto status = run_coroutine(io, controller->get_status());
    ASSERT_TRUE(status) << error_text(status);
    EXPECT_EQ(status->percent, percent);
  }
  // Exactly one --version probe, then one call per set, each naming the device explicitly.
  EXPECT_EQ(tree.calls(),
            "--version\n"
            "--device panel set 40%\n"
            "--device panel set 0%\n"
            "--device panel set 100%\n");

  // Above 100 runs nothing.
  auto too_high = run_coroutine(io, controller->set_brightness(101));
  // 101 is rejected before the tool runs, so no call mentions it.
  EXPECT_EQ(error_text(too_high), "Brightness out of range: 101");
  EXPECT_EQ(tree.calls().find("101"), std::string::npos);
}

// The failures are injected only for --device calls, so creation still sees a working tool. A
// nonzero exit is reported with the exit status and the trimmed stderr (" no permission " becomes
// "no permission").
TEST_F(BrightnessControllerTest, ToolFailuresAreBackendErrorsWithStatusAndErrorText) {
  tree.add("panel", "0", "255");
  tree.write_tool("[ \"$1\" = --device ] && { echo ' no permission ' >&2; exit 1; }\n");
  auto controller =
      LinuxBrightnessController::create(pool.get_executor(), tree.class_dir(), tree.env());
  ASSERT_TRUE(controller->capabilities().available);
  EXPECT_EQ(error_text(run_coroutine(io, controller->set_brightness(50))),
            "Backend error: brightnessctl exited exit status: 1: no permission");

  // Rewriting the tool after creation still takes effect, so the tool is run by name on each set.
  // `kill -9 $$` kills the shell itself, which leaves stderr empty after the final ": ".
  tree.write_tool("[ \"$1\" = --device ] && kill -9 $$\n");
  EXPECT_EQ(error_text(run_coroutine(io, controller->set_brightness(50))),
            "Backend error: brightnessctl exited signal: 9 (SIGKILL): ");

  // A tool that cannot be started is reported as a spawn error rather than an exit status.
  fs::remove(tree.bin_dir() / "brightnessctl");
  EXPECT_EQ(error_text(run_coroutine(io, controller->set_brightness(50))),
            "Backend error: brightnessctl: No such file or directory (os error 2)");
}

// No tool is written, so PATH finds nothing: the backend is empty and control is unavailable, but
// the device is still found. Reading still works: 100 of 200 is 50%.
TEST_F(BrightnessControllerTest, WithoutTheToolTheLevelIsStillReadButNotSet) {
  tree.add("panel", "100", "200");
  LogCapture log;
  auto controller =
      LinuxBrightnessController::create(pool.get_executor(), tree.class_dir(), tree.env());
  EXPECT_EQ(controller->capabilities(),
            (brightness::BrightnessCapabilities{std::nullopt, "panel", false}));
  EXPECT_TRUE(
      log.contains("Found backlight panel but `brightnessctl` is not on PATH; brightness "
                   "control disabled. Install the `brightnessctl` package and retry. "
                   "device=panel"));
  auto status = run_coroutine(io, controller->get_status());
  ASSERT_TRUE(status) << error_text(status);
  EXPECT_EQ(status->percent, 50);
  EXPECT_EQ(error_text(run_coroutine(io, controller->set_brightness(50))),
            "Brightness control not available: Brightness control unavailable (no backlight or "
            "`brightnessctl` not installed)");
}

// The class directory does not exist. The log names the system path whatever directory was passed,
// and status and set both fail.
TEST_F(BrightnessControllerTest, WithoutADeviceNothingWorks) {
  tree.write_tool();
  LogCapture log;
  auto controller = LinuxBrightnessController::create(pool.get_executor(),
                                                      tree.dir.path() / "absent", tree.env());
  EXPECT_EQ(controller->capabilities(),
            (brightness::BrightnessCapabilities{std::nullopt, std::nullopt, false}));
  EXPECT_TRUE(log.contains("No backlight device detected under /sys/class/backlight"));
  EXPECT_EQ(error_text(run_coroutine(io, controller->get_status())),
            "Brightness control not available: No backlight device");
  EXPECT_EQ(error_text(run_coroutine(io, controller->set_brightness(50))),
            "Brightness control not available: Brightness control unavailable (no backlight or "
            "`brightnessctl` not installed)");
}

// Creation succeeds because detection reads only max_brightness. The bad level surfaces on
// get_status, with the path taken through the class-directory link.
TEST_F(BrightnessControllerTest, AnUnreadableLevelIsReported) {
  tree.add("panel", "-5", "255");
  auto controller =
      LinuxBrightnessController::create(pool.get_executor(), tree.class_dir(), tree.env());
  EXPECT_EQ(error_text(run_coroutine(io, controller->get_status())),
            "Backend error: parse " + (tree.class_dir() / "panel" / "brightness").string() +
                ": invalid digit found in string");
}

}  // namespace
