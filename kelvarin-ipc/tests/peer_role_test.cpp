#include "kelvarin_ipc/peer_role.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace kelvarin_ipc::peer_role {
namespace {

// A process tree given as pid -> (parent, start time); `changes` are applied after the given
// number of reads (a parent ending while the walk runs).
class FakeTable : public ProcessTable {
 public:
  std::map<std::uint32_t, ProcessLink> links;
  std::map<int, std::map<std::uint32_t, ProcessLink>> changes;
  mutable std::map<std::uint32_t, int> pids_read;
  int reads() const { return reads_; }

  std::optional<ProcessLink> link(std::uint32_t pid) const override {
    ++pids_read[pid];
    if (auto change = changes.find(reads_); change != changes.end())
      for (const auto& [p, l] : change->second) links_now()[p] = l;
    ++reads_;
    auto it = links.find(pid);
    if (it == links.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::uint32_t, ProcessLink>& links_now() const {
    return const_cast<std::map<std::uint32_t, ProcessLink>&>(links);
  }
  mutable int reads_ = 0;
};

constexpr std::uint32_t kDaemon = 500;

// init(1) -> session(100) -> terminal(200) -> daemon(500) -> game(600) -> mod(700)
//                         -> shell tool(300)
FakeTable desktop() {
  FakeTable table;
  table.links = {{1, {0, 1}},          {100, {1, 10}},       {200, {100, 20}}, {300, {100, 30}},
                 {kDaemon, {200, 40}}, {600, {kDaemon, 50}}, {700, {600, 60}}};
  return table;
}

TEST(PeerLineage, FollowsTheAncestryToTheDaemonOrToInit) {
  struct Case {
    const char* name;
    std::uint32_t pid;
    Lineage expected;
  };
  const Case cases[] = {
      {"launched program", 600, Lineage::descendant},
      {"what it started", 700, Lineage::descendant},
      {"the administrator's tool", 300, Lineage::outside},
      {"the daemon's own ancestor", 200, Lineage::outside},
      {"the daemon itself", kDaemon, Lineage::outside},
      {"a peer gone before the look", 999, Lineage::unknown},
      {"no pid", 0, Lineage::unknown},
  };
  const FakeTable table = desktop();
  for (const Case& c : cases) EXPECT_EQ(lineage_of(c.pid, kDaemon, table), c.expected) << c.name;
}

TEST(PeerLineage, AnOrphanAdoptedByTheDaemonStaysItsDescendant) {
  // The game double-forked and its middle process ended: the daemon, a subreaper, adopted it.
  FakeTable table = desktop();
  table.links[800] = {kDaemon, 70};
  EXPECT_EQ(lineage_of(800, kDaemon, table), Lineage::descendant);
}

TEST(PeerLineage, AReusedParentNumberRestartsTheWalk) {
  // 700's parent 600 ended and its number went to a younger process outside the daemon's tree;
  // by the second read 700 has been re-parented to the daemon.
  FakeTable table = desktop();
  table.links[600] = {300, 90};
  table.changes[2] = {{700, {kDaemon, 60}}};
  EXPECT_EQ(lineage_of(700, kDaemon, table), Lineage::descendant);

  // A tree that never settles gives up.
  FakeTable unsettled = desktop();
  unsettled.links[600] = {300, 90};
  EXPECT_EQ(lineage_of(700, kDaemon, unsettled), Lineage::unknown);
}

TEST(PeerLineage, AnAncestryDeeperThanTheLimitIsUnknown) {
  FakeTable table;
  table.links[1] = {0, 1};
  std::uint32_t parent = 1;
  for (std::uint32_t pid = 1000; pid < 1000 + kMaxAncestry + 2; ++pid) {
    table.links[pid] = {parent, pid};
    parent = pid;
  }
  EXPECT_EQ(lineage_of(parent, kDaemon, table), Lineage::unknown);
  EXPECT_EQ(lineage_of(1010, kDaemon, table), Lineage::outside);
}

TEST(PeerRole, OnlyRootAndTheDaemonsUserOutsideItsTreeAreAdmin) {
  struct Case {
    std::optional<std::uint32_t> uid;
    Lineage lineage;
    ClientRole expected;
  };
  const Case cases[] = {
      {1000, Lineage::outside, ClientRole::Admin},
      {1000, Lineage::descendant, ClientRole::Shell},
      {1000, Lineage::unknown, ClientRole::Shell},
      {0, Lineage::outside, ClientRole::Admin},
      {0, Lineage::unknown, ClientRole::Admin},
      {0, Lineage::descendant, ClientRole::Shell},
      {1001, Lineage::outside, ClientRole::Shell},
      {std::nullopt, Lineage::outside, ClientRole::Shell},
  };
  for (const Case& c : cases)
    EXPECT_EQ(role_for(c.uid, 1000, c.lineage), c.expected)
        << "uid=" << (c.uid ? std::to_string(*c.uid) : "none") << " lineage=" << c.lineage;
}

// A walk stops at the first process it has met before, and a settled walk
// remembers every process it went through; a reused pid (another start
// time) is walked afresh, and what is unknown is never remembered.
TEST(PeerLineage, ACacheEndsTheWalkAtAProcessMetBefore) {
  FakeTable table = desktop();
  LineageCache cache;
  EXPECT_EQ(lineage_of(700, kDaemon, table, &cache), Lineage::descendant);
  EXPECT_EQ(cache.find(700, 60), Lineage::descendant);
  EXPECT_EQ(cache.find(600, 50), Lineage::descendant);
  EXPECT_EQ(cache.find(kDaemon, 40), std::nullopt) << "the daemon is no descendant of itself";

  // The mod connects again: only its own record is read.
  int before = table.reads();
  EXPECT_EQ(lineage_of(700, kDaemon, table, &cache), Lineage::descendant);
  EXPECT_EQ(table.reads() - before, 1);
  // A new child of the mod: its record and its parent's.
  table.links[710] = {700, 61};
  before = table.reads();
  EXPECT_EQ(lineage_of(710, kDaemon, table, &cache), Lineage::descendant);
  EXPECT_EQ(table.reads() - before, 2);

  // The administrator's tool is walked to init once, then read alone.
  EXPECT_EQ(lineage_of(300, kDaemon, table, &cache), Lineage::outside);
  before = table.reads();
  EXPECT_EQ(lineage_of(300, kDaemon, table, &cache), Lineage::outside);
  EXPECT_EQ(table.reads() - before, 1);

  // 700 ended and its number went to a process outside the tree: not the
  // remembered one.
  table.links[700] = {300, 95};
  EXPECT_EQ(lineage_of(700, kDaemon, table, &cache), Lineage::outside);
  EXPECT_EQ(cache.find(700, 95), Lineage::outside);

  // Gone before the look: unknown, and nothing remembered.
  const std::size_t held = cache.size();
  EXPECT_EQ(lineage_of(999, kDaemon, table, &cache), Lineage::unknown);
  EXPECT_EQ(cache.size(), held);
}

TEST(PeerLineage, ACacheWithNoRoomLeftStartsAfresh) {
  LineageCache cache(2);
  cache.remember(1, 1, Lineage::outside);
  cache.remember(2, 2, Lineage::descendant);
  cache.remember(2, 3, Lineage::outside);  // the same pid again takes no more room
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find(2, 3), Lineage::outside);
  EXPECT_EQ(cache.find(2, 2), std::nullopt);
  cache.remember(3, 3, Lineage::descendant);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(3, 3), Lineage::descendant);
  EXPECT_EQ(cache.find(1, 1), std::nullopt);
  cache.remember(4, 4, Lineage::unknown);
  EXPECT_EQ(cache.size(), 1u);
}

// The last peer is known by its pidfd while its process lives: its next
// connection needs no walk; once it has ended, its pid is walked again.
TEST(PeerLineage, TheLastPeerIsKnownWhileItLives) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto peer_of = [&] {
    Peer peer;
    peer.uid = ::getuid();
    peer.pid = static_cast<std::uint32_t>(child);
    peer.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    return peer;
  };
  LineageCache cache;
  Peer first = peer_of();
  ASSERT_TRUE(static_cast<bool>(first.pidfd));
  EXPECT_EQ(cache.find_peer(first), std::nullopt);
  EXPECT_EQ(peer_lineage(first, cache), Lineage::descendant);
  EXPECT_FALSE(static_cast<bool>(first.pidfd)) << "kept by the cache";
  Peer again = peer_of();
  EXPECT_EQ(cache.find_peer(again), Lineage::descendant);
  Peer other;
  other.uid = ::getuid();
  other.pid = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(cache.find_peer(other), std::nullopt);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(cache.find_peer(again), std::nullopt);
}

// A failed assertion names the values.
TEST(PeerLineage, LineagesAndRolesPrintTheirNames) {
  EXPECT_EQ(::testing::PrintToString(Lineage::descendant), "descendant");
  EXPECT_EQ(::testing::PrintToString(Lineage::outside), "outside");
  EXPECT_EQ(::testing::PrintToString(Lineage::unknown), "unknown");
  EXPECT_EQ(::testing::PrintToString(ClientRole::Admin), "Admin");
  EXPECT_EQ(::testing::PrintToString(ClientRole::Shell), "Shell");
}

// The real /proc: a child of this process is its descendant, this process is not its child's.
TEST(PeerLineage, ReadsTheRealProcessTable) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const ProcProcessTable table;
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(lineage_of(static_cast<std::uint32_t>(child), self, table), Lineage::descendant);
  EXPECT_EQ(lineage_of(self, static_cast<std::uint32_t>(child), table), Lineage::outside);
  auto link = table.link(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->ppid, self);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(table.link(static_cast<std::uint32_t>(child)).has_value());
}

// The credentials of a socket peer: this process, with a pidfd that says it still runs.
TEST(PeerRole, ReadsThePeersCredentials) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Peer peer = read_peer(pair[0]);
  ASSERT_TRUE(peer.uid.has_value());
  EXPECT_EQ(*peer.uid, ::getuid());
  EXPECT_EQ(peer.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(static_cast<bool>(peer.pidfd));
  // The peer is this process, which hosts the "server": not a descendant of itself.
  LineageCache cache;
  const Lineage lineage = peer_lineage(peer, cache);
  EXPECT_EQ(lineage, Lineage::outside);
  EXPECT_EQ(role_for(peer.uid, ::getuid(), lineage), ClientRole::Admin);
  // Its next connection is known by the pidfd the cache kept.
  Peer again = read_peer(pair[0]);
  EXPECT_EQ(cache.find_peer(again), Lineage::outside);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace kelvarin_ipc::peer_role
