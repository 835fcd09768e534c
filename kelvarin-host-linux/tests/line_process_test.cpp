/*
 * Tests LineProcess, which starts a program with a given argv and environment and lets a coroutine
 * read its standard output one line at a time. Each read_line result has two layers: an outer
 * failure for a read error, an inner empty value for the end of output, otherwise the next line.
 * start_shell wraps a start through sh -c, and read_all drives read_line on an io_context until an
 * error or the end. The tests cover line joining and splitting, null standard input and error, a
 * line length limit, a failed start, and what dropping a LineProcess does to its process group.
 */
#include "kelvarin_host_linux/process/line_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/wait.h"

namespace {

namespace asio = boost::asio;
using kelvarin_host_linux::process::Environment;
using kelvarin_host_linux::process::LineProcess;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::stubs::process_alive;
using testing::ElementsAre;
using testing::HasSubstr;

// Only PATH and GREETING reach the shell; the first test prints $GREETING, so "hello" in its
// output shows the environment was passed.
Environment line_process_env() { return {{"PATH", "/usr/bin:/bin"}, {"GREETING", "hello"}}; }

// Throws instead of asserting so that it can return a LineProcess by value; a failed start carries
// its reason as a string in error().
LineProcess start_shell(asio::io_context& io, const std::string& script) {
  auto child = LineProcess::start(io.get_executor(), {"sh", "-c", script}, line_process_env());
  if (!child) throw std::runtime_error("sh did not start: " + child.error());
  return std::move(*child);
}

// Every line until the end of output; a read error ends the list with "<error>".
std::vector<std::string> read_all(asio::io_context& io, LineProcess& child) {
  // The lambda captures io and child by reference, so both must outlive the run.
  return run_coroutine(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> lines;
    for (;;) {
      auto line = co_await child.read_line();
      // The outer layer is checked first: a read error ends the list with the marker, and the loop
      // stops there.
      if (!line) {
        lines.push_back("<error>");
        co_return lines;
      }
      // A clean end of output returns without a marker, so "<error>" appears only after a failed
      // read.
      if (!*line) co_return lines;
      lines.push_back(**line);
    }
  }());
}

TEST(LineProcessTest, ReadsLinesInOrderThenEndOfOutput) {
  asio::io_context io;
  // Blank lines, a line split over two writes, and a last line without a newline.
  auto child = start_shell(io, "printf 'one\\n\\n'; printf \"$GREETING \"; printf 'two\\nlast'");
  // "hello " and "two\n" come from separate printf calls yet form one line, and "last" has no
  // newline but is still returned before the end.
  EXPECT_THAT(read_all(io, child), ElementsAre("one", "", "hello two", "last"));
  // The end of output stays the end.
  auto again = run_coroutine(io, child.read_line());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(LineProcessTest, StandardInputAndErrorAreNull) {
  asio::io_context io;
  // readlink shows where descriptors 0 and 2 point; "noise" goes to standard error, so it never
  // shows up among the lines read from standard output.
  auto child = start_shell(
      io, "readlink /proc/self/fd/0; echo noise >&2; readlink /proc/self/fd/2");
  EXPECT_THAT(read_all(io, child), ElementsAre("/dev/null", "/dev/null"));
}

TEST(LineProcessTest, OverlongLineIsAnError) {
  asio::io_context io;
  // The fourth argument 8 caps the line length; the 16-character line exceeds it, so the very
  // first read fails and read_all returns only "<error>".
  auto child = LineProcess::start(io.get_executor(), {"sh", "-c", "printf '0123456789abcdef\\n'"},
                                  line_process_env(), 8);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_THAT(read_all(io, *child), ElementsAre("<error>"));
}

TEST(LineProcessTest, MissingProgramIsRefused) {
  asio::io_context io;
  auto child =
      LineProcess::start(io.get_executor(), {"no-such-program-here"}, line_process_env());
  ASSERT_FALSE(child.has_value());
  // A program that cannot be executed makes start itself fail, with the system's reason in the
  // text.
  EXPECT_THAT(child.error(), HasSubstr("No such file"));
}

TEST(LineProcessTest, DropKillsAndReapsTheChildAndItsGroup) {
  asio::io_context io;
  pid_t pid = -1;
  int grandchild = -1;
  {
    // The shell starts a background sleep, prints its pid, then execs a second sleep, so pid() is
    // that second sleep and the printed pid is its child.
    auto child = start_shell(io, "sleep 1000 & echo $!; exec sleep 1000");
    pid = child.pid();
    auto line = run_coroutine(io, child.read_line());
    ASSERT_TRUE(line.has_value() && line->has_value());
    grandchild = std::stoi(**line);
    ASSERT_TRUE(process_alive(pid));
    ASSERT_TRUE(process_alive(grandchild));
  }
  // Reaped at once: no zombie is left to collect.
  int status = 0;
  // waitpid returning -1 with ECHILD means no child with that pid is left, so dropping the
  // LineProcess both killed and reaped it.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(process_alive(pid));
  // The grandchild is not this process's child and cannot be waited on, so its end is polled for.
  EXPECT_TRUE(wait_until([&] { return !process_alive(grandchild); }));
}

}  // namespace
