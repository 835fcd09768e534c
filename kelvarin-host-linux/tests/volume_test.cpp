#include "kelvarin_host_linux/volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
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
namespace volume = kelvarin_host_linux::volume;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::read_file;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::TempDir;
using testing::ElementsAre;
using volume::LinuxVolumeController;
using volume::SoundBackend;
using volume::VolumeStatus;

// The wpctl value is multiplied by 100 and rounded half away from zero, so 0.005 gives 1. It
// saturates at 255, so 3.00 gives 255 rather than 300. " [MUTED]" sets muted, and a missing or
// non-numeric value gives nullopt.
TEST(VolumeParse, WpctlOutput) {
  struct Case {
    std::string output;
    std::optional<VolumeStatus> status;
  } cases[] = {
      {"Volume: 0.40 [MUTED]\n", VolumeStatus{40, true}},
      {"Volume: 0.40\n", VolumeStatus{40, false}},
      {"Volume: 1.50\n", VolumeStatus{150, false}},
      {"Volume: 3.00\n", VolumeStatus{255, false}},
      {"Volume: 0.005\n", VolumeStatus{1, false}},  // halves away from zero
      {"Volume: 0.00 [MUTED]", VolumeStatus{0, true}},
      {"", std::nullopt},
      {"Volume:", std::nullopt},
      {"Volume: loud", std::nullopt},
      {"Could not connect to PipeWire\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(volume::parse_wpctl_volume(c.output), c.status) << "output '" << c.output << "'";
}

// The first channel's percent is taken, so the second case gives 40 and not the right channel's
// 50. Unlike wpctl, a percent beyond 255, such as 300, is refused rather than capped.
TEST(VolumeParse, PactlOutput) {
  struct Case {
    std::string output;
    std::optional<std::uint8_t> percent;
  } cases[] = {
      {"Volume: front-left: 98304 / 150% / 10.57 dB,   front-right: 98304 / 150% / 10.57 dB\n"
       "        balance 0.00\n",
       150},
      {"Volume: front-left: 26214 /  40% / -23.88 dB,   front-right: 32768 /  50% / -18.06 dB", 40},
      {"Volume: mono: 0 /   0% / -inf dB", 0},
      {"Volume: front-left: 196608 / 300% / 28.63 dB", std::nullopt},  // beyond 8 bits
      {"Volume: front-left: 65536 / lots / 0 dB", std::nullopt},
      {"", std::nullopt},
      {"Connection failure: Connection refused\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(volume::parse_pactl_volume(c.output), c.percent) << "output '" << c.output << "'";

  EXPECT_EQ(volume::parse_pactl_mute("Mute: yes\n"), true);
  EXPECT_EQ(volume::parse_pactl_mute("Mute: no\n"), false);
  EXPECT_EQ(volume::parse_pactl_mute(""), std::nullopt);
}

// The first line holding both "Playback" and a bracketed percent gives the status, and its [off]
// means muted. A trailing carriage return is tolerated, and the Front Right line is ignored.
TEST(VolumeParse, AmixerOutput) {
  const std::string head =
      "Simple mixer control 'Master',0\n"
      "  Capabilities: pvolume pswitch pswitch-joined\n"
      "  Playback channels: Front Left - Front Right\n"
      "  Limits: Playback 0 - 65536\n"
      "  Mono:\n";
  struct Case {
    std::string output;
    std::optional<VolumeStatus> status;
  } cases[] = {
      {head + "  Front Left: Playback 65536 [100%] [off]\r\n  Front Right: Playback 0 [0%] [on]\n",
       VolumeStatus{100, true}},
      {head + "  Front Left: Playback 26214 [40%] [on]\n", VolumeStatus{40, false}},
      {head, std::nullopt},  // no line with both "Playback" and "%"
      {head + "  Front Left: Playback 26214 40% [on]\n", std::nullopt},  // no "[" before the "%"
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(volume::parse_amixer(c.output), c.status) << "output '" << c.output << "'";
}

// Probes and status reads differ per backend, and PulseAudio needs two commands to read volume and
// mute. ALSA mutes with the words mute and unmute where the others pass 1 and 0.
TEST(VolumeCommands, ArgumentVectorsOfEachBackend) {
  using V = std::vector<std::string>;
  EXPECT_EQ(volume::probe_command(SoundBackend::PipeWire), (V{"wpctl", "status"}));
  EXPECT_EQ(volume::probe_command(SoundBackend::PulseAudio), (V{"pactl", "info"}));
  EXPECT_EQ(volume::probe_command(SoundBackend::Alsa), (V{"amixer", "sget", "Master"}));

  EXPECT_THAT(volume::status_commands(SoundBackend::PipeWire),
              ElementsAre(V{"wpctl", "get-volume", "@DEFAULT_AUDIO_SINK@"}));
  EXPECT_THAT(volume::status_commands(SoundBackend::PulseAudio),
              ElementsAre(V{"pactl", "get-sink-volume", "@DEFAULT_SINK@"},
                          V{"pactl", "get-sink-mute", "@DEFAULT_SINK@"}));
  EXPECT_THAT(volume::status_commands(SoundBackend::Alsa),
              ElementsAre(V{"amixer", "sget", "Master"}));

  EXPECT_EQ(volume::set_volume_command(SoundBackend::PipeWire, 40),
            (V{"wpctl", "set-volume", "@DEFAULT_AUDIO_SINK@", "40%"}));
  EXPECT_EQ(volume::set_volume_command(SoundBackend::PulseAudio, 0),
            (V{"pactl", "set-sink-volume", "@DEFAULT_SINK@", "0%"}));
  EXPECT_EQ(volume::set_volume_command(SoundBackend::Alsa, 100),
            (V{"amixer", "sset", "Master", "100%"}));

  EXPECT_EQ(volume::toggle_mute_command(SoundBackend::PipeWire),
            (V{"wpctl", "set-mute", "@DEFAULT_AUDIO_SINK@", "toggle"}));
  EXPECT_EQ(volume::toggle_mute_command(SoundBackend::PulseAudio),
            (V{"pactl", "set-sink-mute", "@DEFAULT_SINK@", "toggle"}));
  EXPECT_EQ(volume::toggle_mute_command(SoundBackend::Alsa),
            (V{"amixer", "sset", "Master", "toggle"}));

  EXPECT_EQ(volume::set_mute_command(SoundBackend::PipeWire, true),
            (V{"wpctl", "set-mute", "@DEFAULT_AUDIO_SINK@", "1"}));
  EXPECT_EQ(volume::set_mute_command(SoundBackend::PulseAudio, false),
            (V{"pactl", "set-sink-mute", "@DEFAULT_SINK@", "0"}));
  EXPECT_EQ(volume::set_mute_command(SoundBackend::Alsa, true),
            (V{"amixer", "sset", "Master", "mute"}));
  EXPECT_EQ(volume::set_mute_command(SoundBackend::Alsa, false),
            (V{"amixer", "sset", "Master", "unmute"}));
}

// Script tools in a bin directory of their own: `wpctl` keeps a volume in a file, logs every
// call, and fails on demand.
class ScriptedVolumeTest : public testing::Test {
 protected:
  fs::path bin() const { return dir.path() / "bin"; }
  fs::path state(const std::string& name) const { return dir.path() / name; }

  // The fixed PATH line lets a script's own commands work even though the controller's PATH holds
  // only bin(). Every call appends "$*" to the calls file, and owner_all makes the script
  // executable.
  void write_tool(const std::string& name, const std::string& body) const {
    kelvarin_testsupport::write_file(bin() / name,
                                     "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                                     "echo \"$*\" >> '" +
                                         state("calls").string() + "'\n" + body);
    fs::permissions(bin() / name, fs::perms::owner_all);
  }

  // A wpctl whose volume lives in the file "level" (a percent); "set-volume" can be made slow.
  void write_wpctl() const {
    kelvarin_testsupport::write_file(state("level"), "50");
    // The level starts at 50. get-volume prints it as a fraction, so 40 becomes "Volume: 0.40".
    // set-volume strips the trailing percent sign from its third argument, writes begin and end
    // markers to the order file around the write, and sleeps 0.3 s first if the slow file exists.
    write_tool("wpctl",
               "case \"$1\" in\n"
               "status) exit 0;;\n"
               "get-volume) l=$(cat '" +
                   state("level").string() +
                   "');"
                   " printf 'Volume: %d.%02d\\n' $((l / 100)) $((l % 100));;\n"
                   "set-volume) echo begin >> '" +
                   state("order").string() +
                   "';"
                   " [ -f '" +
                   state("slow").string() +
                   "' ] && sleep 0.3;"
                   " echo \"${3%\\%}\" > '" +
                   state("level").string() +
                   "';"
                   " echo end >> '" +
                   state("order").string() +
                   "';;\n"
                   "esac\n");
  }

  std::shared_ptr<LinuxVolumeController> make() {
    // The environment holds only PATH, so detection sees nothing but the scripts in bin().
    return LinuxVolumeController::create(io.get_executor(), pool.get_executor(),
                                         {{"PATH", bin().string()}});
  }

  TempDir dir;
  boost::asio::io_context io;
  // Two threads would let overlapping operations run tools at once if the controller did not
  // serialise them.
  boost::asio::thread_pool pool{2};
};

// Tools are probed as wpctl, then pactl, then amixer, and the first probe that exits 0 is chosen
// and logged. max_volume is 100 even when no backend is found.
TEST_F(ScriptedVolumeTest, DetectsTheFirstToolThatAnswersInOrder) {
  struct Case {
    std::vector<std::string> answering;  // tools whose probe exits 0; the others exit 1
    std::optional<std::string> backend;
    std::string log;
  } cases[] = {
      {{"wpctl", "pactl", "amixer"}, "pipewire", "Detected PipeWire sound backend"},
      {{"pactl", "amixer"}, "pulseaudio", "Detected PulseAudio sound backend"},
      {{"amixer"}, "alsa", "Detected ALSA sound backend"},
      {{}, std::nullopt, "No sound backend detected"},
  };
  for (const auto& c : cases) {
    // Clearing bin() removes the previous case's answering scripts, so each case starts from
    // failing wpctl and pactl.
    fs::remove_all(bin());
    for (const char* tool : {"wpctl", "pactl"}) write_tool(tool, "exit 1\n");
    // amixer is left out entirely unless it answers: a missing tool is a failed probe.
    for (const auto& tool : c.answering) write_tool(tool, "exit 0\n");
    LogCapture log;
    auto controller = make();
    const auto& caps = controller->capabilities();
    EXPECT_EQ(caps.backend, c.backend);
    EXPECT_EQ(caps.available, c.backend.has_value());
    EXPECT_EQ(caps.supports_mute, c.backend.has_value());
    EXPECT_EQ(caps.max_volume, 100);
    EXPECT_TRUE(log.contains(c.log)) << c.log;
  }
}

// The range check runs before the availability check: 101 is out of range, while 100 reports no
// backend.
TEST_F(ScriptedVolumeTest, WithoutABackendEveryOperationIsNotAvailableAfterTheRangeCheck) {
  auto controller = make();
  ASSERT_FALSE(controller->capabilities().available);
  const std::string none = "Volume control not available: No sound backend available";
  EXPECT_EQ(error_text(run_coroutine(io, controller->get_status())), none);
  EXPECT_EQ(error_text(run_coroutine(io, controller->set_volume(100))), none);
  EXPECT_EQ(error_text(run_coroutine(io, controller->set_volume(101))), "Volume out of range: 101");
  EXPECT_EQ(error_text(run_coroutine(io, controller->volume_up(5))), none);
  EXPECT_EQ(error_text(run_coroutine(io, controller->toggle_mute())), none);
  EXPECT_EQ(error_text(run_coroutine(io, controller->set_mute(true))), none);
}

TEST_F(ScriptedVolumeTest, StepsClampToTheMaximumBothWays) {
  write_wpctl();
  auto controller = make();
  struct Case {
    int from;
    bool up;
    int step;
    int to;
  } cases[] = {{98, true, 5, 100},   {150, true, 5, 100}, {3, false, 5, 0},
               {150, false, 5, 100}, {60, false, 5, 55},  {250, true, 255, 100}};
  for (const auto& c : cases) {
    kelvarin_testsupport::write_file(state("level"), std::to_string(c.from));
    auto step = static_cast<std::uint8_t>(c.step);
    auto done =
        run_coroutine(io, c.up ? controller->volume_up(step) : controller->volume_down(step));
    ASSERT_TRUE(done) << error_text(done);
    EXPECT_EQ(read_file(state("level")), std::to_string(c.to) + "\n")
        << c.from << (c.up ? " up " : " down ") << c.step;
  }
  // No set-volume above the maximum was ever sent to the tool.
  EXPECT_EQ(read_file(state("calls")).find("set-volume @DEFAULT_AUDIO_SINK@ 101%"),
            std::string::npos);
}

// Three operations are spawned together while each set-volume sleeps 0.3 s. The order file shows
// each write ended before the next began, and the calls file shows volume_up read 30 and set 40
// before the 70 was applied.
TEST_F(ScriptedVolumeTest, OperationsRunOneAtATime) {
  write_wpctl();
  kelvarin_testsupport::write_file(state("slow"), "");
  auto controller = make();
  int finished = 0;
  // This is the completion-handler shape co_spawn uses: an exception pointer plus the coroutine's
  // result.
  auto count = [&](std::exception_ptr, std::expected<void, volume::VolumeError> result) {
    EXPECT_TRUE(result) << error_text(result);
    ++finished;
  };
  boost::asio::co_spawn(io, controller->set_volume(30), count);
  boost::asio::co_spawn(io, controller->volume_up(10), count);
  boost::asio::co_spawn(io, controller->set_volume(70), count);
  ASSERT_TRUE(kelvarin_testsupport::run_until(io, [&] { return finished == 3; }));
  // Each change ended before the next began, and volume_up read 30 with nothing in between.
  EXPECT_EQ(read_file(state("order")), "begin\nend\nbegin\nend\nbegin\nend\n");
  EXPECT_THAT(read_file(state("calls")),
              testing::HasSubstr("set-volume @DEFAULT_AUDIO_SINK@ 30%\n"
                                 "get-volume @DEFAULT_AUDIO_SINK@\n"
                                 "set-volume @DEFAULT_AUDIO_SINK@ 40%\n"
                                 "set-volume @DEFAULT_AUDIO_SINK@ 70%\n"));
}

// Failures carry the tool name, its exit status and its stderr. volume_up fails on its get-volume
// read with exit 2, before any set-volume. A get-volume that exits 0 with nothing printed is
// reported as unreadable, and a deleted tool reports the system's error text.
TEST_F(ScriptedVolumeTest, FailedOrSilentToolsAreBackendErrors) {
  write_tool("wpctl",
             "case \"$1\" in\n"
             "status) exit 0;;\n"
             "get-volume) [ -f '" +
                 state("silent").string() +
                 "' ] && exit 0;"
                 " echo 'Could not connect to PipeWire' >&2; exit 2;;\n"
                 "*) echo 'Object not found' >&2; exit 1;;\n"
                 "esac\n");
  auto controller = make();
  ASSERT_EQ(controller->backend(), SoundBackend::PipeWire);
  EXPECT_EQ(error_text(run_coroutine(io, controller->get_status())),
            "Backend error: wpctl exited exit status: 2: Could not connect to PipeWire");
  EXPECT_EQ(error_text(run_coroutine(io, controller->volume_up(5))),
            "Backend error: wpctl exited exit status: 2: Could not connect to PipeWire");
  EXPECT_EQ(error_text(run_coroutine(io, controller->set_volume(40))),
            "Backend error: wpctl exited exit status: 1: Object not found");
  EXPECT_EQ(error_text(run_coroutine(io, controller->toggle_mute())),
            "Backend error: wpctl exited exit status: 1: Object not found");
  EXPECT_EQ(error_text(run_coroutine(io, controller->set_mute(false))),
            "Backend error: wpctl exited exit status: 1: Object not found");

  kelvarin_testsupport::write_file(state("silent"), "");
  EXPECT_EQ(error_text(run_coroutine(io, controller->get_status())),
            "Backend error: wpctl get-volume printed no readable status");

  fs::remove(bin() / "wpctl");
  EXPECT_EQ(error_text(run_coroutine(io, controller->get_status())),
            "Backend error: wpctl: No such file or directory (os error 2)");
}

TEST_F(ScriptedVolumeTest, AHangingToolIsStoppedAtTheTimeLimit) {
  // Only the info probe succeeds; every other call execs sleep in place of the shell. get_status
  // must give up at the 5000 ms limit, and the 30-second bound leaves slack for a slow machine.
  write_tool("pactl", "[ \"$1\" = info ] && exit 0\nexec sleep 60\n");
  auto controller = make();
  ASSERT_EQ(controller->backend(), SoundBackend::PulseAudio);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(run_coroutine(io, controller->get_status())),
            "Backend error: pactl: timed out after 5000 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(ScriptedVolumeTest, ChangeToolsOutputIsCapturedAndToolsRunInTheCLocale) {
  // The script answers the sget probe with exit 0, so ALSA is chosen. It dumps its environment and
  // prints a status-like line. That output must not reach the test's stdout, LC_ALL=C must be set
  // for the tool, and the same line later parses as 40 percent, unmuted.
  write_tool("amixer",
             "env > '" + state("env").string() +
                 "'\n"
                 "echo 'Simple mixer control' ; echo '  Front Left: Playback 1 [40%] [on]'\n");
  auto controller = make();
  ASSERT_EQ(controller->backend(), SoundBackend::Alsa);
  testing::internal::CaptureStdout();
  auto set = run_coroutine(io, controller->set_volume(40));
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(set) << error_text(set);
  EXPECT_EQ(printed.find("Simple mixer control"), std::string::npos);
  EXPECT_THAT(read_file(state("env")), testing::HasSubstr("LC_ALL=C\n"));
  auto status = run_coroutine(io, controller->get_status());
  ASSERT_TRUE(status) << error_text(status);
  EXPECT_EQ(*status, (VolumeStatus{40, false}));
}

}  // namespace
