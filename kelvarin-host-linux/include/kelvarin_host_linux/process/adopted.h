#pragma once
// The daemon as a child subreaper. Whatever a launched program starts stays the daemon's
// descendant even when its parent ends (a double fork, a setsid'd background job): the process
// is re-parented to the daemon instead of to pid 1. That keeps the ancestry that tells a
// launched program from an administrator's tool (kelvarin_ipc/peer_role.h), and it makes the
// daemon the parent of those orphans, so it must reap them.
//
// Reaping stays "each child by its own pid": the daemon's own children (every start goes
// through one function, which records each child with its start time) are reaped by their
// starters only; a pass reaps, by pid, only ended children that no start recorded. Starts and a
// pass exclude each other, so a child that ends at once after its start is never taken for an
// adopted one.
//
// Threading: `reap_adopted` blocks (it reads /proc) and may run on any thread.
// `AdoptedReaper::start` is called on the loop thread; its passes run on the pool.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <expected>
#include <string>

namespace kelvarin_host_linux::process {

// prctl(PR_SET_CHILD_SUBREAPER). Errno on failure.
std::expected<void, int> become_subreaper();

// One pass: reaps every ended child of this process that it did not start itself, and returns
// how many. The children are found in /proc/self/task/*/children, or by a scan of /proc where
// the kernel offers no such file.
std::size_t reap_adopted();

// Runs a pass on `pool` whenever SIGCHLD arrives on `loop` (one pass at a time; a signal during
// a pass gives one more pass after it). SIGCHLD must reach the loop thread (the daemon blocks it
// on every other thread). Runs until the loop ends; the text of the failure to install the
// handler otherwise.
std::expected<void, std::string> start_adopted_reaper(boost::asio::any_io_executor loop,
                                                      boost::asio::any_io_executor pool);

}  // namespace kelvarin_host_linux::process
