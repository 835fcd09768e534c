/*
 * Tests the display watch coroutine by putting a fake swaymsg shell script first on PATH. Before
 * running its body, the script appends its pid and arguments to a starts file, so tests can count
 * subscriptions and find the child process. The fixture spawns watch::run on an io_context with a
 * shutdown-flag subscription and a CountingTarget. run_until pumps the loop until a condition
 * holds, and the completion handler sets ended once run finishes. Short poll and backoff intervals
 * keep the timing tests fast.
 */
#include "kelvarin_devices/display_watch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace watch = kelvarin_devices::display_watch;
namespace fs = std::filesystem;
using kelvarin_testsupport::run_until;

// Counts each on_output_changed call the watch makes, so tests can compare calls with the number
// of events the fake script printed.
class CountingTarget final : public watch::OutputChanges {
 public:
  asio::awaitable<void> on_output_changed() override {
    ++calls;
    co_return;
  }
  int calls = 0;
};

// The starts file gains one line per swaymsg launch, so this counts subscription starts. If the
// file doesn't exist, the stream fails, the loop never runs, and the result is 0.
std::size_t lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

class DisplayWatchTest : public testing::Test {
 protected:
  // A swaymsg on PATH that runs `body` after recording its start (and its pid).
  void write_swaymsg(const std::string& body) {
    const auto bin = dir.path() / "bin";
    fs::create_directories(bin);
    const auto script = bin / "swaymsg";
    // "$$ $*" records the shell's pid and its arguments. Bodies that use exec replace that shell,
    // so the recorded pid is the long-running sleep that the shutdown test later looks for under
    // /proc.
    std::ofstream(script) << "#!/bin/sh\necho \"$$ $*\" >> '" << starts_file().string() << "'\n"
                          << body << "\n";
    // Without execute permission the watch could not launch the script.
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path starts_file() const { return dir.path() / "starts"; }

  watch::WatchOptions options() const {
    watch::WatchOptions o;
    // The fake bin comes before /usr/bin and /bin, so swaymsg resolves to the script while the
    // script's own sleep and printf still resolve.
    o.env = {{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}};
    o.poll_interval = std::chrono::milliseconds(20);
    // The restart test expects pauses of 50, 100 and then 200 ms, capped by max_backoff.
    o.first_backoff = std::chrono::milliseconds(50);
    o.max_backoff = std::chrono::milliseconds(200);
    return o;
  }

  void start() {
    // The completion handler ignores how run ended and only records that it did.
    asio::co_spawn(io, watch::run(flag.subscribe(), target, options()),
                   [this](std::exception_ptr) { ended = true; });
  }
  void shut_down() { kelvarin_api::channels::request_shutdown(flag); }

  kelvarin_testsupport::TempDir dir;
  asio::io_context io;
  kelvarin_api::channels::ShutdownFlag flag =
      kelvarin_api::channels::make_shutdown_flag(io.get_executor());
  std::shared_ptr<CountingTarget> target = std::make_shared<CountingTarget>();
  bool ended = false;
  kelvarin_testsupport::LogCapture logs;
};

TEST_F(DisplayWatchTest, EveryEventLineLooksAtTheOutputsAndShutdownKillsTheChild) {
  write_swaymsg(
      "echo '{ \"change\": \"new\", \"container\": null }'\n"
      "echo '{ \"change\": \"unspecified\" }'\necho '{ \"change\": \"x\" }'\nexec sleep 1000");
  start();
  // Each of the three JSON lines counts once, whatever its change value or extra fields.
  ASSERT_TRUE(run_until(io, [&] { return target->calls == 3; }));
  std::ifstream in(starts_file());
  int pid = 0;
  std::string args;
  in >> pid;
  // `in >> pid` stops before the space after the pid, so the rest of the line keeps a leading
  // space, as the expected args show.
  std::getline(in, args);
  EXPECT_EQ(args, R"( -t subscribe -m ["output"])");
  EXPECT_TRUE(logs.contains("info [kelvarind::display_watch] Watching sway output events for docking"));
  shut_down();
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
  // /proc/<pid> exists while the process or its unreaped zombie does, so its absence shows the
  // child was both killed and waited on.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the child is killed and reaped";
  EXPECT_EQ(lines_of(starts_file()), 1u);
}

// Text that no document starts or continues with (a stray warning, a document cut off and
// followed by another, a document that never closes) is dropped, and the events after it
// still count.
TEST_F(DisplayWatchTest, UnreadableTextIsDroppedAndLaterEventsStillCount) {
  write_swaymsg(
      "echo 'warning: something odd'\n"
      "echo '{ \"change\": \"new\" }'\n"
      "printf '{\\n  \"change\": \"multi\"\\n}\\n'\n"
      "echo '{ \"change\":'\necho 'oops not json'\n"
      "echo '{ \"change\": \"after\" }'\n"
      "echo '{ \"change\": \"cut\"'\necho '{ \"change\": \"restart\" }'\n"
      // An array that grows past any event's size without closing.
      "echo '['\ni=0; while [ $i -lt 2000 ]; do "
      "echo '\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\",'; "
      "i=$((i+1)); done\n"
      "echo '{ \"change\": \"last\" }'\n"
      "exec sleep 1000");
  start();
  // Five events count: new, multi, after, restart and last. The stray warning, the cut-off
  // "change": line with the non-JSON line after it, and the unclosed array are dropped.
  ASSERT_TRUE(run_until(io, [&] { return target->calls == 5; }))
      << target->calls << " calls; " << testing::PrintToString(logs.lines());
  EXPECT_EQ(lines_of(starts_file()), 1u) << "the same subscription goes on";
  // The test expects that warning exactly once, even though several pieces of text are dropped.
  EXPECT_EQ(logs.count("warning [kelvarind::display_watch] Dropping unreadable sway output event "
                       "text"),
            1u);
  shut_down();
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
  EXPECT_EQ(target->calls, 5);
}

TEST_F(DisplayWatchTest, ARefusedSubscriptionIsReplacedByPolling) {
  // What sway 1.7 answers: a pretty-printed refusal, exit status 2.
  write_swaymsg("printf '{\\n  \"success\": false\\n}\\n'\nexit 2");
  start();
  // With the 20 ms poll interval the target is called again and again, while the starts file keeps
  // its single line.
  ASSERT_TRUE(run_until(io, [&] { return target->calls >= 3; }));
  EXPECT_EQ(lines_of(starts_file()), 1u) << "no new subscription after a refusal";
  EXPECT_EQ(logs.count("Sway refuses output events; polling its outputs instead"), 1u);
  shut_down();
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
}

TEST_F(DisplayWatchTest, AnEndingSubscriptionIsRestartedWithGrowingPauses) {
  write_swaymsg("exit 1");  // no sway to talk to
  start();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until(io, [&] { return lines_of(starts_file()) >= 4; }));
  // Pauses of 50, 100 and 200 ms come before the fourth start.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(350));
  EXPECT_EQ(target->calls, 0);
  EXPECT_EQ(logs.count("Sway output events ended; subscribing again"), 1u) << "once per streak";
  shut_down();
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
}

TEST_F(DisplayWatchTest, NoSwaymsgOrAnEarlyShutdownEndsTheWatch) {
  // Shutdown is requested before run starts, so run ends without launching a child.
  shut_down();
  write_swaymsg("exec sleep 1000");
  start();
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
  EXPECT_FALSE(fs::exists(starts_file())) << "no child after shutdown";

  ended = false;
  // A new flag is needed because the old one has already requested shutdown.
  flag = kelvarin_api::channels::make_shutdown_flag(io.get_executor());
  fs::remove(dir.path() / "bin" / "swaymsg");
  auto o = options();
  // With only the empty fake bin on PATH, launching swaymsg fails and run ends with the error log.
  o.env["PATH"] = (dir.path() / "bin").string();
  asio::co_spawn(io, watch::run(flag.subscribe(), target, o),
                 [this](std::exception_ptr) { ended = true; });
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
  EXPECT_TRUE(logs.contains(
      "Failed to subscribe to sway output events; docking hotplug disabled error="));
}

}  // namespace
