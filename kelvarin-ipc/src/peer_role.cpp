#include "kelvarin_ipc/peer_role.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_ipc::peer_role {

namespace {

// Linux 6.5 and later; this system's headers may not name it yet.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

constexpr int kWalkAttempts = 3;

// Field `index` (counted from field 3, the state) of the text after the command's ")".
std::optional<std::uint64_t> stat_field(std::string_view rest, int index) {
  std::size_t at = 0;
  for (int field = 0;; ++field) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    const std::size_t end = std::min(rest.find(' ', at), rest.size());
    if (at >= end) return std::nullopt;
    if (field == index) {
      std::uint64_t value = 0;
      auto [ptr, error] = std::from_chars(rest.data() + at, rest.data() + end, value);
      if (error != std::errc() || ptr != rest.data() + end) return std::nullopt;
      return value;
    }
    at = end;
  }
}

// One walk; none when the records changed under it.
std::optional<Lineage> walk(std::uint32_t pid, std::uint32_t daemon_pid, const ProcessTable& table,
                            LineageCache* cache) {
  auto link = table.link(pid);
  if (!link) return Lineage::unknown;
  struct Seen {
    std::uint32_t pid;
    std::uint64_t start_ticks;
  };
  std::vector<Seen> seen;
  auto settled = [&](Lineage lineage) {
    if (cache && lineage != Lineage::unknown)
      for (const Seen& s : seen) cache->remember(s.pid, s.start_ticks, lineage);
    return lineage;
  };
  std::uint32_t at = pid;
  for (int step = 0; step < kMaxAncestry; ++step) {
    if (cache) {
      if (auto known = cache->find(at, link->start_ticks)) return settled(*known);
      seen.push_back({at, link->start_ticks});
    }
    const std::uint32_t parent = link->ppid;
    if (parent == daemon_pid) return settled(Lineage::descendant);
    if (parent <= 1) return settled(Lineage::outside);
    auto up = table.link(parent);
    // Gone, or younger than its child: the parent ended, and the child has another by now.
    if (!up || up->start_ticks > link->start_ticks) return std::nullopt;
    link = up;
    at = parent;
  }
  return Lineage::unknown;
}

bool has_ended(const kelvarin_util::fd::UniqueFd& pidfd) {
  pollfd watch{pidfd.get(), POLLIN, 0};
  const int ready = ::poll(&watch, 1, 0);
  return ready != 0;  // readable (ended), or the check itself failed: treat both as ended
}

}  // namespace

Peer read_peer(int socket_fd) {
  Peer peer;
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
    return peer;
  peer.uid = static_cast<std::uint32_t>(cred.uid);
  peer.pid = cred.pid > 0 ? static_cast<std::uint32_t>(cred.pid) : 0;
  if (peer.pid == 0) return peer;
  int pidfd = -1;
  len = sizeof(pidfd);
  const int got = ::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len);
  if (got == 0 && pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    peer.pidfd.reset(pidfd);
  } else if (got != 0 && (errno == ESRCH || errno == EINVAL)) {
    // The kernel has the option but no pidfd of the peer (some give none
    // of a process that has ended): its number may be another process's
    // by now, so it is not opened by number; the peer is unknown.
    peer.pid = 0;
  } else {
    peer.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0)));
  }
  return peer;
}

std::optional<ProcessLink> ProcProcessTable::link(std::uint32_t pid) const {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  // The command may hold spaces and parentheses: the fields start after the last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(close + 1);
  // Field 4 (ppid) and field 22 (starttime), counted from field 3.
  auto ppid = stat_field(rest, 1);
  auto start = stat_field(rest, 19);
  if (!ppid || !start) return std::nullopt;
  return ProcessLink{static_cast<std::uint32_t>(*ppid), *start};
}

std::ostream& operator<<(std::ostream& out, Lineage lineage) {
  switch (lineage) {
    case Lineage::descendant:
      return out << "descendant";
    case Lineage::outside:
      return out << "outside";
    case Lineage::unknown:
      return out << "unknown";
  }
  return out << "Lineage(" << static_cast<int>(lineage) << ")";
}

std::optional<Lineage> LineageCache::find(std::uint32_t pid, std::uint64_t start_ticks) const {
  auto it = entries_.find(pid);
  if (it == entries_.end() || it->second.start_ticks != start_ticks) return std::nullopt;
  return it->second.lineage;
}

void LineageCache::remember(std::uint32_t pid, std::uint64_t start_ticks, Lineage lineage) {
  if (lineage == Lineage::unknown) return;
  if (entries_.size() >= capacity_ && !entries_.contains(pid)) entries_.clear();
  entries_.insert_or_assign(pid, Entry{start_ticks, lineage});
}

void LineageCache::remember_peer(Peer& peer, Lineage lineage) {
  if (lineage == Lineage::unknown || peer.pid == 0 || !peer.pidfd) return;
  last_pid_ = peer.pid;
  last_pidfd_ = std::move(peer.pidfd);
  last_lineage_ = lineage;
}

std::optional<Lineage> LineageCache::find_peer(const Peer& peer) const {
  if (peer.pid == 0 || peer.pid != last_pid_ || !last_pidfd_ || has_ended(last_pidfd_))
    return std::nullopt;
  return last_lineage_;
}

Lineage lineage_of(std::uint32_t pid, std::uint32_t daemon_pid, const ProcessTable& table,
                   LineageCache* cache) {
  if (pid == 0) return Lineage::unknown;
  // The daemon talking to itself (a test hosting the server) is no descendant.
  if (pid == daemon_pid) return Lineage::outside;
  for (int attempt = 0; attempt < kWalkAttempts; ++attempt)
    if (auto lineage = walk(pid, daemon_pid, table, cache)) return *lineage;
  return Lineage::unknown;
}

ClientRole role_for(std::optional<std::uint32_t> uid, uid_t daemon_uid, Lineage lineage) {
  if (!uid || lineage == Lineage::descendant) return ClientRole::Shell;
  if (*uid == 0) return ClientRole::Admin;
  if (*uid == daemon_uid && lineage == Lineage::outside) return ClientRole::Admin;
  return ClientRole::Shell;
}

bool lineage_matters(std::optional<std::uint32_t> uid, uid_t daemon_uid) {
  return uid && (*uid == 0 || *uid == daemon_uid);
}

Lineage peer_lineage(Peer& peer, LineageCache& cache) {
  if (!lineage_matters(peer.uid, ::getuid())) return Lineage::outside;
  if (auto known = cache.find_peer(peer)) return *known;
  Lineage lineage =
      lineage_of(peer.pid, static_cast<std::uint32_t>(::getpid()), ProcProcessTable{}, &cache);
  // What was read under the number may be a later process once the peer has ended.
  if (lineage != Lineage::descendant && peer.pidfd && has_ended(peer.pidfd))
    lineage = Lineage::unknown;
  cache.remember_peer(peer, lineage);
  return lineage;
}

}  // namespace kelvarin_ipc::peer_role
