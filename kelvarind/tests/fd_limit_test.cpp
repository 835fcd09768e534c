/*
 * Checks raise_to_hard_limit, which lifts the soft open-file limit to the hard one and reports the
 * before, after and hard values. In a forked child it lowers the soft limit to 128, then checks
 * the report, the limit now in force, and that a second call changes nothing. Each failed check
 * exits with its own status, from 2 to 5.
 */
#include "kelvarind/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvarind::fd_limit {
namespace {

// Runs in a child process, whose limits are its own.
TEST(FdLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Skipped below 256 so that the drop to 128 stays well under the hard limit.
  if (files.rlim_max < 256) GTEST_SKIP() << "hard open-file limit too low here";
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit low{128, files.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    auto raised = raise_to_hard_limit();
    if (!raised || raised->before != 128 || raised->after != files.rlim_max ||
        raised->hard != files.rlim_max) {
      ::_exit(3);
    }
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != files.rlim_max) ::_exit(4);
    // Already at the hard limit: nothing changes.
    auto again = raise_to_hard_limit();
    if (!again || again->before != again->after) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvarind::fd_limit
