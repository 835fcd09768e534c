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
// walks when the tree changes under it: well under a millisecond. Called on the loop thread,
// once per accepted connection.

#include <sys/types.h>

#include <cstdint>
#include <optional>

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

// Walks `pid`'s ancestry up to `daemon_pid` or pid 1. A parent that started after its child is
// a reused number: the child's parent has ended and the child has a new one, so the walk starts
// again (three times at most).
Lineage lineage_of(std::uint32_t pid, std::uint32_t daemon_pid, const ProcessTable& table);

// Admin for uid 0 and `daemon_uid` unless the peer descends from the daemon; Shell otherwise.
// An unknown lineage is Shell for `daemon_uid` and Admin for root (see above).
ClientRole role_for(std::optional<std::uint32_t> uid, uid_t daemon_uid, Lineage lineage);

// The role the server gives a connection: the rule above with this process's real user id and
// pid, the real process table, and the pidfd check.
ClientRole role_of(const Peer& peer);

}  // namespace kelvarin_ipc::peer_role
