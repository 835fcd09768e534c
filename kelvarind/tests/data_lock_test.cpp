#include "kelvarind/data_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kelvarin_testsupport/temp_dir.h"

namespace kelvarind::data_lock {
namespace {

namespace fs = std::filesystem;

std::string lock_file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DataLock : public ::testing::Test {
 protected:
  kelvarin_testsupport::TempDir dir_;
  const fs::path& root_ = dir_.path();
  std::string busy_message(const std::string& pid) const {
    return "Data directory \"" + root_.string() + "\" is in use by another kelvarind (pid " + pid +
           ")";
  }
};

TEST_F(DataLock, OneHolderAtATimeNamedByItsPid) {
  const std::string self = std::to_string(::getpid());
  {
    auto first = DataDirLock::acquire(root_);
    ASSERT_TRUE(first.has_value()) << first.error().report();
    EXPECT_TRUE(first->held());
    EXPECT_EQ(lock_file_text(root_ / kLockFile), self + "\n");

    // flock belongs to the open file, so a second open in this process
    // stands for a second daemon.
    auto second = DataDirLock::acquire(root_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, busy_message(self));
    EXPECT_TRUE(second.error().causes.empty());
    // The refused one did not disturb what the holder wrote.
    EXPECT_EQ(lock_file_text(root_ / kLockFile), self + "\n");

    // Moving the lock keeps it held.
    DataDirLock moved = std::move(*first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(DataDirLock::acquire(root_).has_value());
  }
  // Released with its descriptor; the file left behind does not block.
  EXPECT_TRUE(fs::exists(root_ / kLockFile));
  auto again = DataDirLock::acquire(root_);
  EXPECT_TRUE(again.has_value()) << again.error().report();
}

TEST_F(DataLock, HolderWithoutAPidYetReadsAsUnknown) {
  // A holder between its flock and its pid write, or a file edited by hand.
  for (const char* content : {"", "12x\n"}) {
    std::ofstream(root_ / kLockFile) << content;
    const int fd = ::open((root_ / kLockFile).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto refused = DataDirLock::acquire(root_);
    ::close(fd);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, busy_message("unknown")) << content;
  }
}

TEST_F(DataLock, DirectoryThisUserCannotWriteIsNamed) {
  // Root writes everywhere: the check runs in a child that is nobody.
  ::chmod(root_.c_str(), 0755);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    if (::geteuid() != 0) ::chmod(root_.c_str(), 0555);
    auto refused = DataDirLock::acquire(root_);
    if (refused.has_value()) ::_exit(1);
    const std::string expected = "Data directory \"" + root_.string() +
                                 "\" is not writable by this user (uid " +
                                 std::to_string(::geteuid()) + ")";
    const bool named = refused.error().message == expected && refused.error().causes.size() == 1 &&
                       refused.error().causes[0] == "Permission denied (os error 13)";
    ::_exit(named ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(root_.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: acquired; 2: another message; 3: setuid failed";
  EXPECT_FALSE(fs::exists(root_ / kLockFile));
}

}  // namespace
}  // namespace kelvarind::data_lock
