#include "kelvarin_host_linux/process/adopted.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "../log.h"
#include "../raw_spawn.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/runtime/task.h"
#include "proc_files.h"

namespace kelvarin_host_linux::process {
namespace {

namespace asio = boost::asio;
using kelvarin_host_linux::detail::process_log;

// The children of every thread of this process, from the kernel's own lists; none when the
// kernel offers no such file.
std::optional<std::set<pid_t>> listed_children() {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/self/task", error);
  if (error) return std::nullopt;
  std::set<pid_t> children;
  for (const auto& task : tasks) {
    auto text = detail::read_file(task.path() / "children");
    if (!text) return std::nullopt;
    const char* at = text->data();
    const char* end = at + text->size();
    while (at < end) {
      pid_t pid = 0;
      auto [next, failed] = std::from_chars(at, end, pid);
      if (failed == std::errc() && pid > 0) children.insert(pid);
      at = next == at ? at + 1 : next;
    }
  }
  return children;
}

std::set<pid_t> children_of_this_process() {
  if (auto listed = listed_children()) return *listed;
  const auto self = static_cast<uint32_t>(::getpid());
  std::set<pid_t> children;
  for (uint32_t pid : detail::list_pids()) {
    auto stat = detail::read_stat(pid);
    if (stat && stat->ppid == self) children.insert(static_cast<pid_t>(pid));
  }
  return children;
}

asio::awaitable<void> reaper_task(std::shared_ptr<asio::signal_set> signals,
                                  asio::any_io_executor pool) {
  for (;;) {
    boost::system::error_code ec;
    co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the loop is going away
    // Signals that come during the pass are kept by the set and wake the next round.
    const std::size_t reaped =
        co_await kelvarin_util::runtime::run_blocking(pool, [] { return reap_adopted(); });
    if (reaped > 0) process_log().debug("Reaped adopted processes count={}", reaped);
  }
}

}  // namespace

std::expected<void, int> become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return std::unexpected(errno);
  return {};
}

std::size_t reap_adopted() {
  kelvarin_host_linux::detail::forget_gone();
  // The scan runs without holding starts back (the loop thread starts children): an ended
  // child cannot change its number or start time until it is reaped, so only the last check,
  // and the reap, need no start between them.
  std::vector<std::pair<pid_t, uint64_t>> ended;
  for (pid_t pid : children_of_this_process()) {
    auto stat = detail::read_stat(static_cast<uint32_t>(pid));
    if (!stat || !detail::has_ended(*stat)) continue;
    if (kelvarin_host_linux::detail::started_here(pid, stat->start_ticks)) continue;
    ended.emplace_back(pid, stat->start_ticks);
  }
  if (ended.empty()) return 0;
  // A start under way when the scan saw its child has recorded it once this is held.
  auto hold = kelvarin_host_linux::detail::hold_starts();
  std::size_t reaped = 0;
  for (const auto& [pid, start_ticks] : ended) {
    if (kelvarin_host_linux::detail::started_here(pid, start_ticks)) continue;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid == pid)
      ++reaped;
  }
  return reaped;
}

std::expected<void, std::string> start_adopted_reaper(asio::any_io_executor loop,
                                                      asio::any_io_executor pool) {
  auto signals = std::make_shared<asio::signal_set>(loop);
  boost::system::error_code ec;
  signals->add(SIGCHLD, ec);
  if (ec) return std::unexpected(ec.message());
  kelvarin_util::runtime::spawn(loop, "adopted reaper", reaper_task(std::move(signals), pool));
  // Whatever ended before the handler was in place.
  asio::post(pool, [] { reap_adopted(); });
  return {};
}

}  // namespace kelvarin_host_linux::process
