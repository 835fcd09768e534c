#pragma once
// The role of a local peer, from what the peer cannot change about itself.
//
// Programs the daemon launches run as the daemon's own user, so the user id alone would make
// every one of them an administrator. A peer is `Admin` only when its user id is 0 or the
// daemon's and it is not one of the daemon's descendants; every launched program, and anything
// it starts, is `Shell`. The daemon is a child subreaper (see main), so a process whose parent
// ends (a double fork, a setsid'd background job) is re-parented to the daemon and stays its
// descendant: the ancestry is something the program cannot shed. No environment variable is
// looked at.
//
// Unknown cases lean to the safe side: a peer of the daemon's user whose ancestry cannot be
// read (gone before it was looked at, an ancestry deeper than `kMaxAncestry`, records that keep
// changing under the walk) is `Shell`. Root keeps `Admin` when its ancestry cannot be read (its
// processes may be hidden from the daemon's user, and root can do anything to the daemon
// anyway).
//
// Reused pids: the credentials name the process that connected; the walk reads /proc by
// number. With a pidfd of the peer (SO_PEERPIDFD, Linux 6.5 and later) the walk is confirmed
// afterwards: a peer that has ended by then is unknown. Older kernels give no pidfd for the
// socket; the pidfd is then opened by number at accept, which leaves the short time between
// the connect and the accept unchecked.
//
// Cost: one read of /proc/<pid>/stat per ancestor, at most `kMaxAncestry` per walk and a few
// walks when the tree changes under it: well under a millisecond. A LineageCache cuts that to
// the peer's own record and those of its ancestors not met before, and to one poll of a pidfd
// when the peer is the last one seen: a program that connects again and again, or a deep tree
// of them, is walked once. Called on the loop thread, once per accepted connection of root or
// the daemon's user.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <unordered_map>

#include "kelvarin_api/commands.h"
#include "kelvarin_util/unique_fd.h"

namespace kelvarin_ipc::peer_role {

using kelvarin_api::commands::ClientRole;

// The longest ancestry walked: deeper than any real desktop session's tree.
inline constexpr int kMaxAncestry = 64;

// The credentials of a connected peer.
struct Peer {
  std::optional<std::uint32_t> uid;   // none when they cannot be read
  std::uint32_t pid = 0;              // 0: unknown (or outside the daemon's pid namespace)
  kelvarin_util::fd::UniqueFd pidfd;  // empty when none could be had
};

// SO_PEERCRED, and a pidfd of the peer (see above). Never fails: what cannot be read stays
// unknown.
Peer read_peer(int socket_fd);

// One process as the walk needs it: its parent and its start time (clock ticks since boot).
struct ProcessLink {
  std::uint32_t ppid = 0;
  std::uint64_t start_ticks = 0;
};

// Where the walk reads processes from; the real one reads /proc.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // None when the process is gone (a zombie still answers) or its record does not parse.
  virtual std::optional<ProcessLink> link(std::uint32_t pid) const = 0;
};

class ProcProcessTable final : public ProcessTable {
 public:
  std::optional<ProcessLink> link(std::uint32_t pid) const override;
};

enum class Lineage {
  descendant,  // the daemon is an ancestor
  outside,     // the walk reached pid 1 without meeting the daemon (or the peer is the daemon)
  unknown,     // the peer is gone, the ancestry is too deep, or it kept changing
};

// "descendant", "outside" or "unknown" (test failures and log lines).
std::ostream& operator<<(std::ostream& out, Lineage lineage);

// Lineages found before, by process. A process keeps its lineage for its whole life: nothing
// outside the daemon's tree can enter it (an orphan is adopted by an ancestor), and a
// descendant whose parent ends is adopted by the daemon, a subreaper (were it none, the
// descendant would be remembered as one after it left the tree: the safe side). So a walk may
// stop at the first process it has met before. A process is known by its pid and start time:
// a reused pid is never taken for an earlier process. Only what a walk settled is kept
// (never `unknown`); when `capacity` entries are held, the cache starts afresh.
class LineageCache {
 public:
  explicit LineageCache(std::size_t capacity = 4096) : capacity_(capacity) {}

  std::optional<Lineage> find(std::uint32_t pid, std::uint64_t start_ticks) const;
  void remember(std::uint32_t pid, std::uint64_t start_ticks, Lineage lineage);
  std::size_t size() const { return entries_.size(); }

  // The last peer settled, held by its pidfd (taken from `peer`): while that process has not
  // ended its pid is its own, and connections are accepted in the order they were made, so a
  // later connection from the same pid is that process's. A program's connect-and-close loop
  // then costs one poll of that pidfd per connection, no read of /proc.
  void remember_peer(Peer& peer, Lineage lineage);
  std::optional<Lineage> find_peer(const Peer& peer) const;

 private:
  struct Entry {
    std::uint64_t start_ticks;
    Lineage lineage;
  };
  std::size_t capacity_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::uint32_t last_pid_ = 0;
  kelvarin_util::fd::UniqueFd last_pidfd_;
  Lineage last_lineage_ = Lineage::unknown;
};

// Walks `pid`'s ancestry up to `daemon_pid` or pid 1. A parent that started after its child is
// a reused number: the child's parent has ended and the child has a new one, so the walk starts
// again (three times at most). With a cache, the walk ends at the first process it holds, and
// every process a settled walk went through is remembered.
Lineage lineage_of(std::uint32_t pid, std::uint32_t daemon_pid, const ProcessTable& table,
                   LineageCache* cache = nullptr);

// Admin for uid 0 and `daemon_uid` unless the peer descends from the daemon; Shell otherwise.
// An unknown lineage is Shell for `daemon_uid` and Admin for root (see above).
ClientRole role_for(std::optional<std::uint32_t> uid, uid_t daemon_uid, Lineage lineage);

// Whether the lineage of a peer of `uid` matters: root's and `daemon_uid`'s peers are
// administrators or launched programs; every other user is Shell whatever its lineage.
bool lineage_matters(std::optional<std::uint32_t> uid, uid_t daemon_uid);

// The lineage of a connected peer as the server takes it: the walk from this process's pid
// through the real process table and `cache`, then the pidfd check (a peer that has ended by
// then is unknown). Only for peers whose lineage matters; others are not walked (`outside`).
// The peer's pidfd may be kept by the cache (LineageCache::remember_peer).
Lineage peer_lineage(Peer& peer, LineageCache& cache);

}  // namespace kelvarin_ipc::peer_role
