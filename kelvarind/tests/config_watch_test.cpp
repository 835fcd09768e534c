#include "kelvarind/config_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace kelvarind::config_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ConfigWatch, WhichNotificationsAskForAReload) {
  struct Case {
    std::uint32_t mask;
    const char* name;
    bool reload;
  };
  const Case cases[] = {
      {IN_MODIFY, "config.toml", true},
      {IN_ATTRIB, "config.toml", true},
      {IN_CREATE, "config.toml", true},
      {IN_MOVED_TO, "config.toml", true},
      {IN_DELETE, "config.toml", false},
      {IN_MOVED_FROM, "config.toml", false},
      {IN_CLOSE_WRITE, "config.toml", false},
      {IN_ACCESS, "config.toml", false},
      {IN_MODIFY, "other.toml", false},
      {IN_MODIFY, "config.toml~", false},
      {IN_Q_OVERFLOW, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asks_for_reload(c.mask, c.name, "config.toml"), c.reload) << c.name << " " << c.mask;
  }
}

TEST(ConfigWatch, AbsoluteForm) {
  EXPECT_EQ(absolute_form("/etc//kelvarin/./config.toml"), "/etc/kelvarin/config.toml");
  EXPECT_EQ(absolute_form("rel/config.toml"), fs::current_path() / "rel/config.toml");
}

class Watching : public ::testing::Test {
 protected:
  void SetUp() override { write(config_, "config_version = 1\n"); }

  static void write(const fs::path& p, const std::string& text) {
    kelvarin_testsupport::write_file(p, text);
  }

  // Runs the loop until `n` signals in total were received (or 20 s passed),
  // then returns the total.
  std::size_t wait_for_total(std::size_t n) {
    kelvarin_testsupport::run_until(io_, [&] {
      while (rx_.try_receive()) ++received_;
      return received_ >= n;
    });
    return received_;
  }

  boost::asio::io_context io_;
  std::pair<ReloadSender, ReloadReceiver> channel_ =
      kelvarin_util::runtime::make_queue<ReloadSignal>(io_.get_executor());
  ReloadReceiver& rx_ = channel_.second;
  std::size_t received_ = 0;
  kelvarin_testsupport::TempDir temp_;
  fs::path dir_ = temp_.path();
  fs::path config_ = dir_ / "config.toml";
};

TEST_F(Watching, SavesOfTheFileSignalAndOtherChangesDoNot) {
  // A relative path is followed like an absolute one. The working directory
  // comes back afterwards: the temporary one is removed with the test.
  struct BackTo {
    fs::path dir;
    ~BackTo() { fs::current_path(dir); }
  } back_to{fs::current_path()};
  fs::current_path(dir_);
  auto watcher = ConfigWatcher::start(io_.get_executor(), "config.toml", channel_.first);
  ASSERT_TRUE(watcher.has_value()) << watcher.error().error;
  EXPECT_EQ((*watcher)->config_path(), config_);

  // Each step ends with a change that gives exactly one signal; inotify keeps
  // the order, so a total that matches shows the steps before gave none.
  write(dir_ / "notes.txt", "other file");
  ::chmod(config_.c_str(), 0640);  // attributes: one signal
  EXPECT_EQ(wait_for_total(1), 1u);

  write(dir_ / "config.toml.tmp", "config_version = 1\n# saved\n");
  fs::rename(dir_ / "config.toml.tmp", config_);  // moved over the file: one signal
  EXPECT_EQ(wait_for_total(2), 2u);

  fs::remove(config_);  // removal: nothing
  int fd = ::open(config_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);  // recreated (empty): one signal
  EXPECT_EQ(wait_for_total(3), 3u);

  write(config_, "config_version = 1\n# edited in place\n");
  EXPECT_GE(wait_for_total(4), 4u);
}

TEST_F(Watching, StopsWhenTheWatcherGoes) {
  auto [tx, rx] = kelvarin_util::runtime::make_queue<ReloadSignal>(io_.get_executor());
  auto watcher = ConfigWatcher::start(io_.get_executor(), config_, std::move(tx));
  ASSERT_TRUE(watcher.has_value());
  watcher->reset();
  // The watch task ends and lets go of the only sender: the channel closes.
  EXPECT_TRUE(kelvarin_testsupport::run_until(io_, [&] { return rx.is_finished(); }));
}

TEST(ConfigWatchSetup, MissingDirectoryIsReported) {
  boost::asio::io_context io;
  auto [tx, rx] = kelvarin_util::runtime::make_queue<ReloadSignal>(io.get_executor());
  auto missing = ConfigWatcher::start(io.get_executor(), "/nonexistent-kelvarin/config.toml", tx);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, SetupStep::WatchDirectory);
  EXPECT_EQ(missing.error().error, "No such file or directory (os error 2)");

  auto root = ConfigWatcher::start(io.get_executor(), "/", tx);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().step, SetupStep::NoParent);
}

}  // namespace
}  // namespace kelvarind::config_watch
