// The volume controller against a real PipeWire server on a null sink, through each of its
// three tools (chosen by a PATH that holds only that tool).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>

#include "kelvarin_host_linux/volume.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/sound_server.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "result_text.h"

namespace {

namespace fs = std::filesystem;
namespace volume = kelvarin_host_linux::volume;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::TempDir;
using kelvarin_testsupport::sound::SoundServer;
using volume::LinuxVolumeController;
using volume::VolumeStatus;

// Parameterised by tool name. One sound server is shared by every test in the suite: it is started
// once, and its failure reason is kept so that SetUp skips each test instead of retrying.
class RealPipeWireTest : public testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    server_ = new SoundServer();
    why_not_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (why_not_) GTEST_SKIP() << "no PipeWire for this test: " << *why_not_;
  }

  // A controller whose PATH holds only `tool`.
  std::shared_ptr<LinuxVolumeController> controller_with(const std::string& tool) {
    // Each tool gets its own bin directory holding a symlink to the system copy, so detection can
    // find no other tool. A tool missing from /usr/bin yields nullptr and the test skips.
    const fs::path bin = dir.path() / ("bin-" + tool);
    fs::create_directories(bin);
    const fs::path system_tool = fs::path("/usr/bin") / tool;
    if (!fs::exists(system_tool)) return nullptr;
    fs::create_symlink(system_tool, bin / tool);
    kelvarin_host_linux::process::Environment env{{"PATH", bin.string()}};
    // Server entries overwrite same-named ones, so a PATH from the server's environment would
    // replace the single-tool PATH.
    for (const auto& [name, value] : server_->client_env()) env[name] = value;
    return LinuxVolumeController::create(io.get_executor(), pool.get_executor(), env);
  }

  static SoundServer* server_;
  static std::optional<std::string> why_not_;
  TempDir dir;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
};

SoundServer* RealPipeWireTest::server_ = nullptr;
std::optional<std::string> RealPipeWireTest::why_not_;

// Each tool must map to its backend name and read back a set level. From unmuted, one toggle gives
// muted at 40 and a second toggle unmutes. Stepping 98 up by 5 ends at 100, not 103.
TEST_P(RealPipeWireTest, SetsReadsStepsAndMutes) {
  const std::string tool = GetParam();
  auto controller = controller_with(tool);
  if (!controller) GTEST_SKIP() << tool << " is not installed";
  const std::map<std::string, std::string> names{
      {"wpctl", "pipewire"}, {"pactl", "pulseaudio"}, {"amixer", "alsa"}};
  ASSERT_EQ(controller->capabilities().backend, names.at(tool));

  auto set = run_coroutine(io, controller->set_volume(40));
  ASSERT_TRUE(set) << error_text(set);
  auto status = run_coroutine(io, controller->get_status());
  ASSERT_TRUE(status) << error_text(status);
  EXPECT_EQ(status->percent, 40);

  ASSERT_TRUE(run_coroutine(io, controller->set_mute(false)));
  ASSERT_TRUE(run_coroutine(io, controller->toggle_mute()));
  status = run_coroutine(io, controller->get_status());
  ASSERT_TRUE(status) << error_text(status);
  EXPECT_EQ(*status, (VolumeStatus{40, true}));
  ASSERT_TRUE(run_coroutine(io, controller->toggle_mute()));
  status = run_coroutine(io, controller->get_status());
  ASSERT_TRUE(status) << error_text(status);
  EXPECT_FALSE(status->muted);

  ASSERT_TRUE(run_coroutine(io, controller->set_volume(98)));
  auto up = run_coroutine(io, controller->volume_up(5));
  ASSERT_TRUE(up) << error_text(up);
  status = run_coroutine(io, controller->get_status());
  ASSERT_TRUE(status) << error_text(status);
  EXPECT_EQ(status->percent, 100);
}

INSTANTIATE_TEST_SUITE_P(EachTool, RealPipeWireTest, testing::Values("wpctl", "pactl", "amixer"),
                         [](const auto& info) { return info.param; });

TEST(RealPipeWireDown, StatusFailsOnceWirePlumberIsGone) {
  SoundServer server;
  if (auto why_not = server.start()) GTEST_SKIP() << "no PipeWire for this test: " << *why_not;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  // With the system PATH every tool is reachable, and wpctl is probed first, so the backend is
  // pipewire.
  kelvarin_host_linux::process::Environment env{{"PATH", "/usr/bin:/bin"}};
  for (const auto& [name, value] : server.client_env()) env[name] = value;
  auto controller = LinuxVolumeController::create(io.get_executor(), pool.get_executor(), env);
  ASSERT_EQ(controller->capabilities().backend, "pipewire");
  ASSERT_TRUE(run_coroutine(io, controller->get_status()));

  ASSERT_TRUE(server.kill_part("wireplumber"));
  auto status = run_coroutine(io, controller->get_status());
  // The message is only built when the assertion fails, which is when status holds a value, so
  // reading percent there is valid.
  ASSERT_FALSE(status) << "read " << int(status->percent) << "% without WirePlumber";
  EXPECT_EQ(status.error().kind(), volume::VolumeError::Kind::Backend);

  // And with the server itself gone: no hang beyond the time limit, an error.
  ASSERT_TRUE(server.kill_part("pipewire"));
  status = run_coroutine(io, controller->get_status());
  EXPECT_FALSE(status);
}

}  // namespace
