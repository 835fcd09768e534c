#include "kelvarin_host_linux/device_controls.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace device_controls = kelvarin_host_linux::device_controls;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// The probe of each tool, as the controls run it.
struct Probe {
  const char* tool;
  const char* args;
};
constexpr Probe kWpctl{"wpctl", "status"};
constexpr Probe kPactl{"pactl", "info"};
constexpr Probe kAmixer{"amixer", "sget Master"};
constexpr Probe kBrightnessctl{"brightnessctl", "--version"};

// A private device tree: the tools in bin/ (nothing else on PATH), a backlight class directory
// and an IIO devices directory.
class DeviceTree {
 public:
  DeviceTree() {
    fs::create_directories(bin());
    fs::create_directories(marks());
  }

  fs::path bin() const { return dir.path() / "bin"; }
  fs::path marks() const { return dir.path() / "marks"; }
  fs::path backlight() const { return dir.path() / "backlight"; }
  fs::path iio() const { return dir.path() / "iio"; }

  // A tool whose probe answers `exit_code` after `delay` (seconds, as `sleep` takes them); any
  // other call exits 0 at once.
  void tool(const Probe& probe, const std::string& delay, int exit_code) const {
    write_tool(probe, "sleep " + delay + "\nexit " + std::to_string(exit_code) + "\n");
  }

  // A tool whose probe writes "<tool> start" to the probe log, answers `exit_code` after
  // `delay`, and writes "<tool> end" just before.
  void logged_tool(const Probe& probe, const std::string& delay, int exit_code) const {
    const std::string log = (marks() / "probes.log").string();
    write_tool(probe, "echo '" + std::string(probe.tool) + " start' >> '" + log + "'\nsleep " +
                          delay + "\necho '" + probe.tool + " end' >> '" + log + "'\nexit " +
                          std::to_string(exit_code) + "\n");
  }
  std::vector<std::string> probe_log() const {
    std::ifstream in(marks() / "probes.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }


  void backlight_device(const std::string& name, const std::string& max) const {
    dir.write(fs::path("backlight") / name / "brightness", "0");
    dir.write(fs::path("backlight") / name / "max_brightness", max);
  }

  void light_sensor(const std::string& entry, const std::string& name) const {
    dir.write(fs::path("iio") / entry / "in_illuminance_raw", "100");
    dir.write(fs::path("iio") / entry / "name", name);
  }

  device_controls::DeviceControllers create() {
    device_controls::DeviceSources sources;
    sources.env = {{"PATH", bin().string()}};
    sources.backlight_dir = backlight();
    sources.iio_dir = iio();
    return device_controls::create_controllers(io.get_executor(), pool.get_executor(), sources);
  }

 private:
  void write_tool(const Probe& probe, const std::string& on_probe) const {
    const fs::path path = bin() / probe.tool;
    kelvarin_testsupport::write_file(path, std::string("#!/bin/sh\nPATH=/usr/bin:/bin\n") +
                                               "if [ \"$*\" = '" + probe.args + "' ]; then\n" +
                                               on_probe + "fi\nexit 0\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  TempDir dir;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
};

// The lines of the three device targets, in the order they were logged.
std::vector<std::string> device_lines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    for (const char* target : {"[kelvarin_host_linux::volume]", "[kelvarin_host_linux::brightness]",
                               "[kelvarin_host_linux::light]"}) {
      if (line.find(target) != std::string::npos) out.push_back(line);
    }
  }
  return out;
}

// Whatever probe ends first, the sound back end is chosen by preference and the lines come
// as building the controls one after another writes them: sound, backlight, light sensor.
TEST(DeviceControls, ChoosesByPreferenceAndLogsInBuildingOrderWhicheverProbeEndsFirst) {
  struct Tool {
    Probe probe;
    std::optional<std::string> delay;  // none: not installed
    int exit_code;
  };
  struct Case {
    std::string name;
    std::vector<Tool> tools;
    std::optional<std::string> backend;
    bool backlight_available;
    std::vector<std::string> lines;  // each line holds its text, in this order
  } cases[] = {
      {"the preferred tool answers last",
       {{kWpctl, "0.6", 0}, {kPactl, "0.3", 0}, {kAmixer, "0.1", 0}, {kBrightnessctl, "0", 0}},
       "pipewire",
       true,
       {"info [kelvarin_host_linux::volume] Detected PipeWire sound backend",
        "warning [kelvarin_host_linux::brightness] Backlight reports max_brightness=0; ignoring "
        "device=a_zero",
        "info [kelvarin_host_linux::brightness] Brightness controller initialized device=b_panel "
        "max_brightness=255 backend=brightnessctl",
        "info [kelvarin_host_linux::light] Ambient light sensor initialized device=als"}},
      {"the preferred tool fails last, the backlight tool is missing",
       {{kWpctl, "0.6", 1}, {kPactl, "0", 0}, {kAmixer, "0", 0}},
       "pulseaudio",
       false,
       {"info [kelvarin_host_linux::volume] Detected PulseAudio sound backend",
        "warning [kelvarin_host_linux::brightness] Backlight reports max_brightness=0; ignoring "
        "device=a_zero",
        "warning [kelvarin_host_linux::brightness] Found backlight b_panel but `brightnessctl` is not "
        "on PATH; brightness control disabled.",
        "info [kelvarin_host_linux::light] Ambient light sensor initialized device=als"}},
      {"nothing answers, the backlight tool last",
       {{kWpctl, "0", 1}, {kPactl, "0.2", 1}, {kBrightnessctl, "0.5", 1}},
       std::nullopt,
       false,
       {"warning [kelvarin_host_linux::volume] No sound backend detected",
        "warning [kelvarin_host_linux::brightness] Backlight reports max_brightness=0; ignoring "
        "device=a_zero",
        "warning [kelvarin_host_linux::brightness] Found backlight b_panel but `brightnessctl` is not "
        "on PATH; brightness control disabled.",
        "info [kelvarin_host_linux::light] Ambient light sensor initialized device=als"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceTree tree;
    for (const Tool& t : c.tools) {
      if (t.delay) tree.tool(t.probe, *t.delay, t.exit_code);
    }
    tree.backlight_device("a_zero", "0");
    tree.backlight_device("b_panel", "255");
    tree.light_sensor("iio:device0", "als");

    LogCapture log(spdlog::level::debug);
    auto controls = tree.create();
    ASSERT_TRUE(controls.volume && controls.brightness && controls.light_sensor);
    EXPECT_EQ(controls.volume->capabilities().backend, c.backend);
    EXPECT_EQ(controls.volume->capabilities().available, c.backend.has_value());
    EXPECT_EQ(controls.brightness->capabilities().available, c.backlight_available);
    EXPECT_EQ(controls.brightness->capabilities().device, "b_panel");
    EXPECT_TRUE(controls.light_sensor->capabilities().available);

    const auto lines = device_lines(log);
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos)
          << "line " << i << ": " << lines[i] << "\nexpected: " << c.lines[i];
    }
  }
}

// The sound tools are probed in their order, each only when the one before did not answer,
// and the backlight tool beside them: a start with a sound server waits for one probe.
TEST(DeviceControls, SoundProbesRunInOrderUntilOneAnswersBesideTheBacklightProbe) {
  struct Case {
    std::string name;
    int wpctl, pactl, amixer;  // exit codes of the probes
    std::vector<std::string> sound;  // the sound probes' starts and ends, in order
    std::optional<std::string> backend;
  } cases[] = {
      {"the first answers", 0, 0, 0, {"wpctl start", "wpctl end"}, "pipewire"},
      {"the second answers",
       1,
       0,
       0,
       {"wpctl start", "wpctl end", "pactl start", "pactl end"},
       "pulseaudio"},
      {"none answers",
       1,
       1,
       1,
       {"wpctl start", "wpctl end", "pactl start", "pactl end", "amixer start", "amixer end"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceTree tree;
    tree.logged_tool(kWpctl, "0.5", c.wpctl);
    tree.logged_tool(kPactl, "0.1", c.pactl);
    tree.logged_tool(kAmixer, "0.1", c.amixer);
    tree.logged_tool(kBrightnessctl, "0.1", 0);
    auto controls = tree.create();
    EXPECT_EQ(controls.volume->capabilities().backend, c.backend);
    std::vector<std::string> sound;
    std::ptrdiff_t backlight_started = -1;
    std::ptrdiff_t first_sound_ended = -1;
    for (const auto& line : tree.probe_log()) {
      if (line.starts_with("brightnessctl")) {
        if (line == "brightnessctl start") backlight_started = std::ssize(sound);
        continue;
      }
      sound.push_back(line);
      if (first_sound_ended < 0 && line.ends_with(" end")) first_sound_ended = std::ssize(sound) - 1;
    }
    EXPECT_EQ(sound, c.sound);
    // Started before the first sound probe (0.5 s) had ended.
    EXPECT_GE(backlight_started, 0);
    EXPECT_LE(backlight_started, first_sound_ended);
  }
}

}  // namespace
