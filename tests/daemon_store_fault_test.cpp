// A full disk under the data directory: a session that ends meanwhile is
// still counted against the quota, the failure is in the log, and once
// there is room again its usage and records reach the database, in order and
// with the times they were made.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "daemon_fixture.h"
#include "kelvarin_util/time.h"

namespace kelvarind_e2e {
namespace {

class DaemonStoreFault : public DaemonTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the data directory is a small tmpfs mounted for the test";
    }
    // A mount namespace of this test process alone (the daemon it starts
    // inherits it): the tmpfs is seen by no other process and goes with it.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    std::filesystem::create_directories(tree.data_dir());
    ASSERT_EQ(::mount("tmpfs", tree.data_dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      "size=4m,mode=0700"),
              0)
        << std::strerror(errno);
    mounted_ = true;
  }

  void TearDown() override {
    daemon.reset();  // killed if still running, before its directory goes
    if (mounted_) ::umount2(tree.data_dir().c_str(), MNT_DETACH);
  }

  std::filesystem::path filler() const { return tree.data_dir() / "filler"; }

  // Writes a file until the tmpfs has no block left.
  void fill_disk() const {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(64 * 1024, 'x');
    for (std::size_t size : {block.size(), std::size_t{4096}, std::size_t{512}, std::size_t{1}}) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(error, ENOSPC) << std::strerror(error);
  }

  // The entry's longest run now, as `list_entries` reports it.
  std::uint64_t max_run_secs(IpcClient& client, const std::string& id) {
    auto entries = client.call("list_entries", json::object());
    for (const auto& e : entries["result"]["ok"]) {
      if (e["entry_id"] == id) return e["max_run_if_started_now"]["secs"].get<std::uint64_t>();
    }
    ADD_FAILURE() << "no entry " << id << " in " << entries.dump();
    return 0;
  }

  bool mounted_ = false;
};

struct StoredAudit {
  std::string type;
  std::int64_t unix_seconds = 0;  // of the stored timestamp
};

std::vector<StoredAudit> stored_audits(const std::filesystem::path& db) {
  SQLite::Database database(db.string(), SQLite::OPEN_READONLY, 5000);
  SQLite::Statement query(database, "SELECT timestamp, event_json FROM audit_log ORDER BY id");
  std::vector<StoredAudit> out;
  while (query.executeStep()) {
    const auto made =
        kelvarin_util::time::LocalDateTime::parse_rfc3339(query.getColumn(0).getString());
    out.push_back({json::parse(query.getColumn(1).getString()).value("type", ""),
                   made ? made->unix_seconds() : -1});
  }
  return out;
}

TEST_F(DaemonStoreFault, UsageOfASessionEndedOnAFullDiskIsCountedAndWrittenLater) {
  const auto program = tree.private_program("/bin/sleep");
  start(std::string(kServiceHeader) +
        program_entry("short", program, {"2"}, "limits = { daily_quota_seconds = 600 }"));
  auto client = subscriber();
  ASSERT_EQ(max_run_secs(*client, "short"), 600u);

  fill_disk();
  // A client that connects now: its record is the first write refused.
  IpcClient second(tree.socket_path());
  ASSERT_EQ(second.call("ping")["result"], json({{"ok", nullptr}}));
  ASSERT_TRUE(daemon->wait_for_log(
      "Store write failed; kept to retry write=audit type=client_connected error=Database error: "))
      << daemon->out();

  auto launched = client->call("launch", {{"id", "short"}});
  ASSERT_TRUE(launched["result"]["ok"].contains("Approved")) << launched.dump();
  auto ended = client->events_until("session_ended");
  const auto duration = ended.back()["payload"]["duration"]["secs"].get<std::uint64_t>();
  ASSERT_GE(duration, 2u);

  // Nothing reached the database, yet the quota counts the session.
  EXPECT_TRUE(usage_rows(tree.db_path()).empty());
  EXPECT_EQ(max_run_secs(*client, "short"), 600u - duration);
  auto state = client->call("service_state");
  ASSERT_EQ(state["result"]["ok"]["entries"].size(), 1u) << state.dump();
  EXPECT_EQ(state["result"]["ok"]["entries"][0]["max_run_if_started_now"]["secs"], 600u - duration);
  // One error line for the whole outage, however many writes wait.
  EXPECT_EQ(count_of(daemon->out(), "Store write failed; kept to retry"), 1u) << daemon->out();

  // Room again: the kept writes go in at the next retry.
  const std::int64_t freed_at = kelvarin_util::time::now().unix_seconds();
  std::filesystem::remove(filler());
  ASSERT_TRUE(daemon->wait_for_log("Store writes recovered")) << daemon->out();
  const auto today = kelvarin_util::time::now().date.to_string();
  const auto usage = usage_rows(tree.db_path());
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].entry_id, "short");
  EXPECT_EQ(usage[0].day, today);
  EXPECT_EQ(usage[0].seconds, static_cast<std::int64_t>(duration));
  EXPECT_EQ(max_run_secs(*client, "short"), 600u - duration);

  // The records in the order they were made, with the times they were made:
  // the daemon's own record of the second client before the session's.
  const auto audits = stored_audits(tree.db_path());
  auto last = [&](const std::string& type) -> const StoredAudit* {
    auto it = std::find_if(audits.rbegin(), audits.rend(),
                           [&](const StoredAudit& a) { return a.type == type; });
    return it == audits.rend() ? nullptr : &*it;
  };
  const StoredAudit* connected = last("client_connected");
  const StoredAudit* started = last("session_started");
  const StoredAudit* finished = last("session_ended");
  ASSERT_TRUE(connected && started && finished);
  EXPECT_LT(connected, started);
  EXPECT_LT(started, finished);
  EXPECT_LT(connected->unix_seconds, freed_at) << "made while the disk was full, written later";
  EXPECT_LE(connected->unix_seconds, started->unix_seconds);
  EXPECT_LE(started->unix_seconds, finished->unix_seconds);

  daemon->signal(SIGTERM);
  const auto exit = daemon->wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(stored_audits(tree.db_path()).back().type, "service_stopped");
  EXPECT_EQ(usage_rows(tree.db_path()).size(), 1u);
}

}  // namespace
}  // namespace kelvarind_e2e
