#include "kelvarind/state_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "kelvarin_testsupport/temp_dir.h"

namespace kelvarind::state_dir {
namespace {

namespace fs = std::filesystem;

class StateDir : public ::testing::Test {
 protected:
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  kelvarin_testsupport::TempDir dir_;
  const fs::path& root_ = dir_.path();
};

TEST_F(StateDir, CreatesMissingDirectoriesPrivate) {
  const auto old_mask = ::umask(0);  // even with no umask nothing is opened up
  auto dir = root_ / "a" / "b" / "data";
  auto made = ensure_private_dir(dir, ::geteuid());
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().report();
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(StateDir, ExistingDirectoryIsUsedUnchanged) {
  auto dir = root_ / "data";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0750);
  ASSERT_TRUE(ensure_private_dir(dir, ::geteuid()).has_value());
  EXPECT_EQ(mode_of(dir), 0750u);
}

TEST_F(StateDir, RefusesWhatIsNotOurs) {
  auto file = root_ / "file";
  { std::ofstream(file) << "x"; }
  auto not_dir = ensure_private_dir(file, ::geteuid());
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message, file.string() + " exists and is not a directory");

  auto below_file = ensure_private_dir(file / "data", ::geteuid());
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().message, "Not a directory (os error 20)");

  // A directory that belongs to somebody else. As root we can make one; as
  // another user, our own directory is somebody else's to a daemon of
  // another uid.
  auto foreign_dir = root_ / "foreign";
  fs::create_directory(foreign_dir);
  uid_t owner = ::geteuid();
  uid_t stranger = owner + 4242;
  if (owner == 0) {
    ASSERT_EQ(::chown(foreign_dir.c_str(), stranger, stranger), 0);
  } else {
    std::swap(owner, stranger);
  }
  auto foreign = ensure_private_dir(foreign_dir, owner);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message, foreign_dir.string() + " is owned by uid " +
                                         std::to_string(stranger) + ", not by this user (uid " +
                                         std::to_string(owner) + ")");
  // Root's directories are trusted (/var/lib on a system install).
  if (::geteuid() == 0) {
    EXPECT_TRUE(ensure_private_dir(root_, 1000).has_value());
  }
}

}  // namespace
}  // namespace kelvarind::state_dir
