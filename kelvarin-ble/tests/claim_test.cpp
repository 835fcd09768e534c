/*
 * Tests the rule for matching a peer to the stored administrator, and tests the claim machine that
 * owns the administrator record. The fixture builds each machine on an io_context for the loop and
 * a one-thread pool for file work, and stores the record as admin.toml in a temporary directory.
 * Holding that single pool thread lets a test freeze a save while it is in progress. The tests
 * check three things: readers keep reporting the old state until the save lands, a failed factory
 * reset leaves the claim in place, and claim logging never includes the HTTP token.
 */
#include "kelvarin_ble/claim.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvarin_ble;
using claim::ClaimMachine;
using claim::PeerIdentity;
using kelvarin_testsupport::run_coroutine;

// Builds a record claimed at the current time, with a 64-character token of 'b's and the Admin
// role; tests vary only the address and the address type.
admin::AdminRecord record_for(std::string address, std::string type = "public") {
  return admin::AdminRecord{std::move(address), std::move(type), "Pixel",
                            kelvarin_util::time::now(), std::string(64, 'b'),
                            admin::AdminRole::Admin};
}

TEST(PeerIdentityTest, MatchesIgnoringAddressCaseOnly) {
  const auto record = record_for("AA:BB:CC:DD:EE:0f");
  struct Case {
    PeerIdentity peer;
    bool matches;
  };
  // The cases spell out the rule: the address compares without regard to case, but the address
  // type must match exactly, and a trailing space in the address is enough to fail.
  for (const auto& c : {Case{{"AA:BB:CC:DD:EE:0F", "public"}, true},
                        Case{{"aa:bb:cc:dd:ee:0f", "public"}, true},
                        Case{{"AA:BB:CC:DD:EE:0F", "random"}, false},
                        Case{{"AA:BB:CC:DD:EE:0F", "Public"}, false},
                        Case{{"AA:BB:CC:DD:EE:0E", "public"}, false},
                        Case{{"AA:BB:CC:DD:EE:0F ", "public"}, false}}) {
    SCOPED_TRACE(c.peer.address + "/" + c.peer.address_type);
    EXPECT_EQ(c.peer.matches(record), c.matches);
  }
}

class ClaimMachineTest : public ::testing::Test {
 protected:
  // Joining the pool first waits for any queued file work, so it finishes before the members, the
  // temporary directory among them, are destroyed.
  ~ClaimMachineTest() override { pool.join(); }
  // Every machine made here uses the same file path. A record passed as initial makes the machine
  // start claimed whatever is on disk, which the reset test relies on.
  std::shared_ptr<ClaimMachine> make(std::optional<admin::AdminRecord> initial = std::nullopt) {
    return std::make_shared<ClaimMachine>(io.get_executor(), pool.get_executor(),
                                          admin::AdminStore(path), std::move(initial));
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  kelvarin_testsupport::TempDir dir;
  fs::path path = dir.path() / "admin.toml";
};

TEST_F(ClaimMachineTest, ReadersSeeTheNewAdministratorOnlyOnceItIsOnDisk) {
  auto machine = make();
  int changes = 0;
  machine->on_change([&] { ++changes; });
  // Hold the one pool thread so the save cannot run yet.
  std::promise<void> release;
  auto gate = release.get_future().share();
  // The posted task blocks the pool's only thread on the shared future, so the save the claim
  // queues behind it cannot start until release is set.
  boost::asio::post(pool, [gate] { gate.wait(); });

  std::optional<std::expected<admin::AdminRecord, claim::ClaimError>> result;
  boost::asio::co_spawn(io, machine->claim({"AA:BB:CC:DD:EE:01", "public"}, "Pixel"),
                        [&](std::exception_ptr, auto r) { result.emplace(std::move(r)); });
  // Twenty milliseconds of loop time let the claim coroutine get as far as waiting on the save,
  // while its completion handler has not fired.
  io.run_for(std::chrono::milliseconds(20));
  // The loop is free and the readers answer at once, with the old state.
  EXPECT_FALSE(result);
  EXPECT_FALSE(machine->is_claimed());
  EXPECT_EQ(machine->current_http_token(), std::nullopt);
  EXPECT_EQ(machine->authorize({"AA:BB:CC:DD:EE:01", "public"}).error(), "device is not claimed");
  EXPECT_FALSE(fs::exists(path));

  release.set_value();
  // run_until drives the loop until the completion handler stores the result; only then does the
  // file exist and the readers report the new token.
  ASSERT_TRUE(kelvarin_testsupport::run_until(io, [&] { return result.has_value(); }));
  ASSERT_TRUE(*result);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(machine->current_http_token(), (*result)->http_token);
  EXPECT_TRUE(machine->authorize({"aa:bb:cc:dd:ee:01", "public"}));
  EXPECT_EQ(machine->authorize({"AA:BB:CC:DD:EE:02", "public"}).error(), "peer is not the admin");
  // One claim fires the on_change callback exactly once, after the save.
  EXPECT_EQ(changes, 1);
}

TEST_F(ClaimMachineTest, FactoryResetKeepsTheAdministratorWhenDeletionFails) {
  kelvarin_testsupport::LogCapture logs;
  // A directory where the record file should be cannot be unlinked.
  fs::create_directory(path);
  auto machine = make(record_for("AA:BB:CC:DD:EE:01"));
  // The store error carries a chain of messages. Only its prefix is checked, so the
  // operating-system text that follows is not pinned.
  auto failed = run_coroutine(io, machine->factory_reset());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, claim::ClaimError::Kind::Store);
  EXPECT_EQ(failed.error().message().rfind("admin store error: admin record I/O error: ", 0), 0u)
      << failed.error().message();
  EXPECT_TRUE(machine->is_claimed());
  EXPECT_EQ(logs.count("Admin claim cleared"), 0u);

  // The file deleted by hand: the reset succeeds and returns the record.
  fs::remove(path);
  auto reset = run_coroutine(io, machine->factory_reset());
  // A successful reset yields an optional: it holds the removed record when the machine was
  // claimed and is empty when it was not, as the third part shows.
  ASSERT_TRUE(reset && *reset);
  EXPECT_EQ((*reset)->identity_address, "AA:BB:CC:DD:EE:01");
  EXPECT_FALSE(machine->is_claimed());
  EXPECT_TRUE(logs.contains("info [kelvarin_ble::claim] Admin claim cleared (factory reset)"));

  // Unclaimed: a stray record file is still deleted; nothing is logged.
  logs.clear();
  dir.write("admin.toml", "stray");
  auto none = run_coroutine(io, machine->factory_reset());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(path));
  // Counting the bare prefix "Admin claim" covers both the recorded and the cleared messages.
  EXPECT_EQ(logs.count("Admin claim"), 0u);
}

TEST_F(ClaimMachineTest, ClaimLogsWithoutTheToken) {
  kelvarin_testsupport::LogCapture logs;
  auto machine = make();
  // The name holds an apostrophe and double quotes, so the log check shows the value quoted with
  // its inner quotes backslash-escaped.
  auto r = run_coroutine(io, machine->claim({"AA:BB:CC:DD:EE:01", "public"}, "Kid's \"phone\""));
  ASSERT_TRUE(r);
  EXPECT_TRUE(logs.contains(
      "info [kelvarin_ble::claim] Admin claim recorded identity=\"AA:BB:CC:DD:EE:01\" "
      "device=\"Kid's \\\"phone\\\"\""));
  // Every captured line is searched for the token, not only the claim line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(r->http_token), std::string::npos);
  // Loading through a fresh store shows that the returned record equals what was persisted.
  EXPECT_EQ(admin::AdminStore(path).load().value().value(), *r);
}

}  // namespace
