/*
 * Checks that a reaping pass, run while this process is a child subreaper, collects only orphans
 * reparented to it and leaves children it spawned itself alone. The test starts one child through
 * ManagedProcess and makes a grandchild orphan through an intermediate fork. Once both have ended,
 * it runs the pass and checks that the own child's exit status still reaches try_wait.
 */
#include "kelvarin_host_linux/process/adopted.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "kelvarin_host_linux/process/managed_process.h"
#include "kelvarin_testsupport/wait.h"

namespace {

namespace process = kelvarin_host_linux::process;
using kelvarin_testsupport::wait_until;

// 'Z' once the process has ended and waits to be collected.
bool is_zombie(pid_t pid) {
  std::error_code error;
  const auto stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!std::filesystem::exists(stat, error)) return false;
  FILE* file = std::fopen(stat.c_str(), "r");
  if (file == nullptr) return false;
  char text[512] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  const std::string_view view(text, n);
  // The command name in parentheses may itself contain ')', so the last one is used. The state
  // letter follows it after one space: "12 (sh) Z ..." gives 'Z' at close + 2.
  const auto close = view.rfind(')');
  return close != std::string_view::npos && close + 2 < view.size() && view[close + 2] == 'Z';
}

// An orphan adopted by this process (a subreaper) is collected by a pass; a child this process
// started itself, ended at the same time, is left to its starter with its exit status.
TEST(AdoptedChildren, APassReapsOrphansAndLeavesOwnChildrenToTheirStarters) {
  ASSERT_TRUE(process::become_subreaper().has_value());
  process::SpawnRequest request;
  request.args = {"/bin/sh", "-c", "exit 7"};
  request.daemon_env = process::Environment{{"PATH", "/usr/bin:/bin"}};
  auto own = process::ManagedProcess::spawn(request);
  ASSERT_TRUE(own.has_value());

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t orphan = ::fork();
    if (orphan == 0) ::_exit(3);
    (void)::write(pipe_fds[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  pid_t orphan = -1;
  // Blocks until the middle process writes the orphan's pid, or gets end of file if it exits
  // first.
  ASSERT_EQ(::read(pipe_fds[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(pipe_fds[0]);
  // Reaping the middle process here means the orphan's parent is gone, so the kernel reparents the
  // orphan to this subreaper.
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);

  const auto own_pid = static_cast<pid_t>(own->pid());
  ASSERT_TRUE(wait_until([&] { return is_zombie(orphan) && is_zombie(own_pid); }));
  EXPECT_EQ(process::reap_adopted(), 1u);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(orphan)));
  EXPECT_TRUE(is_zombie(own_pid)) << "still there for its starter";
  // The own child stays out of every pass, so a second pass finds nothing.
  EXPECT_EQ(process::reap_adopted(), 0u);
  auto status = own->try_wait();
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->exit_code(), 7);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

}  // namespace
