#include "kelvarin_util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace kelvarin_util::fd {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int open_null() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesOnDestructionAndAnEmptyOneClosesNothing) {
  int raw = -1;
  {
    UniqueFd owned(open_null());
    raw = owned.get();
    EXPECT_TRUE(owned);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  UniqueFd empty;
  EXPECT_EQ(empty.get(), -1);
  EXPECT_FALSE(empty);
  UniqueFd negative(-5);
  EXPECT_EQ(negative.get(), -1);
}

// The classic double-close fault: the number a closed descriptor had is the lowest free one, so
// the next open gets it. A second close through a stale owner would close that newcomer.
TEST(UniqueFd, AMovedFromOwnerNeverClosesTheNumberAgain) {
  std::optional<UniqueFd> source{UniqueFd(open_null())};
  const int raw = source->get();
  {
    UniqueFd target(std::move(*source));
    EXPECT_EQ(target.get(), raw);
    EXPECT_EQ(source->get(), -1);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  const int newcomer = open_null();
  ASSERT_EQ(newcomer, raw) << "the test needs the number to be reused";
  source.reset();  // the moved-from owner goes
  EXPECT_TRUE(is_open(newcomer));
  ::close(newcomer);
}

TEST(UniqueFd, MoveAssignmentClosesTheOldDescriptorAndTakesTheNewOne) {
  UniqueFd target(open_null());
  UniqueFd source(open_null());
  const int old_raw = target.get();
  const int new_raw = source.get();

  target = std::move(source);
  EXPECT_FALSE(is_open(old_raw));
  EXPECT_EQ(target.get(), new_raw);
  EXPECT_EQ(source.get(), -1);
  EXPECT_TRUE(is_open(new_raw));

  // Assigning an object to itself keeps the descriptor held and open.
  UniqueFd& alias = target;
  target = std::move(alias);
  EXPECT_EQ(target.get(), new_raw);
  EXPECT_TRUE(is_open(new_raw));

  // Assigning an empty one closes what was held.
  target = UniqueFd();
  EXPECT_FALSE(is_open(new_raw));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverWithoutClosingIt) {
  int raw = -1;
  {
    UniqueFd owned(open_null());
    raw = owned.release();
    EXPECT_EQ(owned.get(), -1);
    EXPECT_EQ(owned.release(), -1);
  }
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(UniqueFd, ResetClosesTheHeldDescriptorUnlessItIsTheOneGiven) {
  UniqueFd owned(open_null());
  const int first = owned.get();
  const int second = open_null();

  owned.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(owned.get(), second);

  owned.reset(second);
  EXPECT_TRUE(is_open(second));
  EXPECT_EQ(owned.get(), second);

  owned.reset();
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(owned.get(), -1);
  owned.reset();  // nothing held: nothing to close
  EXPECT_EQ(owned.get(), -1);
}

}  // namespace
}  // namespace kelvarin_util::fd
