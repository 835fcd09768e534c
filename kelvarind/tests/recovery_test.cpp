// Settling a session that an earlier run of the daemon left in the snapshot,
// against the real engine, an in-memory store and a host that reports what
// it was asked to stop.

#include "kelvarind/recovery.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kelvarin_config/config.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/fake_host.h"
#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/log_capture.h"

namespace kelvarind::recovery {
namespace {

namespace asio = boost::asio;
namespace host = kelvarin_host_api::traits;
namespace audit = kelvarin_store::audit;
using kelvarin_core::engine::CoreEngine;
using kelvarin_store::traits::SessionProcess;
using kelvarin_store::traits::SessionSnapshot;
using kelvarin_store::traits::StateSnapshot;
using kelvarin_testsupport::FakeStore;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::SessionId;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDateTime;

constexpr const char* kConfig = R"(config_version = 1
[[entries]]
id = "paint"
label = "Paint"
kind = { type = "process", command = "/bin/true" }
limits = { max_run_seconds = 600 }
)";

// Answers stop_leftover as told and remembers what it was asked.
class LeftoverHost : public kelvarin_testsupport::FakeHostAdapter {
 public:
  using FakeHostAdapter::FakeHostAdapter;
  host::Awaitable<host::HostResult<host::LeftoverStop>> stop_leftover(
      const host::LeftoverSession& leftover, Duration timeout) override {
    asked.push_back(leftover);
    timeouts.push_back(timeout);
    if (error) co_return std::unexpected(*error);
    co_return host::LeftoverStop{still_running};
  }
  bool still_running = false;
  std::optional<host::HostError> error;
  std::vector<host::LeftoverSession> asked;
  std::vector<Duration> timeouts;
};

class Recovery : public ::testing::Test {
 protected:
  Recovery() {
    auto policy = kelvarin_config::parse_config(kConfig);
    EXPECT_TRUE(policy.has_value());
    engine_ = std::make_shared<CoreEngine>(std::move(*policy), store_, host_->capabilities());
  }

  // A session of "paint" that started `ran_secs` before its last refresh,
  // which lies `refreshed_secs_ago` in the past.
  SessionSnapshot leave_session(std::uint64_t ran_secs, std::uint64_t refreshed_secs_ago,
                                std::optional<SessionProcess> process,
                                std::optional<std::string> wipe_profile = std::nullopt) {
    const LocalDateTime refreshed =
        kelvarin_util::time::now().add_seconds(-static_cast<std::int64_t>(refreshed_secs_ago));
    SessionSnapshot session{SessionId::generate(),
                            EntryId("paint"),
                            refreshed.add_seconds(-static_cast<std::int64_t>(ran_secs)),
                            refreshed.add_seconds(600),
                            {},
                            std::move(process),
                            std::move(wipe_profile)};
    EXPECT_TRUE(store_->save_snapshot(StateSnapshot{refreshed, session}));
    return session;
  }

  std::optional<kelvarin_core::engine::RecoveredSession> settle() {
    return kelvarin_testsupport::run_coroutine(io_,
                                               settle_leftover_session(*store_, *engine_, *host_));
  }

  std::vector<audit::SessionEnded> ended_records() const {
    std::vector<audit::SessionEnded> out;
    for (const auto& record : store_->audits()) {
      if (const auto* e = std::get_if<audit::SessionEnded>(&record.event)) out.push_back(*e);
    }
    return out;
  }
  bool snapshot_cleared() {
    auto loaded = store_->load_snapshot();
    return loaded && *loaded && !(*loaded)->active_session;
  }

  asio::io_context io_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<LeftoverHost> host_ = std::make_shared<LeftoverHost>(io_.get_executor());
  std::shared_ptr<CoreEngine> engine_;
};

const SessionProcess kProgram{4242, 4242, 123456, "paint", std::nullopt, "org.example.Paint", 7};

// Still running: stopped through the host with the recorded identity, and
// its time counted up to now, not just up to the last refresh.
TEST_F(Recovery, RunningProgramIsStoppedAndCountedUntilNow) {
  host_->still_running = true;
  // The browser profile to wipe goes with the rest of the recorded identity.
  const auto session = leave_session(100, 50, kProgram, "/home/kid/profiles/kid");
  kelvarin_testsupport::LogCapture log;
  const auto recovered = settle();
  ASSERT_TRUE(recovered.has_value());

  ASSERT_EQ(host_->asked.size(), 1u);
  EXPECT_EQ(host_->asked[0],
            (host::LeftoverSession{4242, 4242, 123456, "paint", std::nullopt, "org.example.Paint",
                                   7, session.session_id.to_string(), "/home/kid/profiles/kid"}));
  EXPECT_EQ(host_->timeouts[0], kLeftoverStopTimeout);
  EXPECT_GE(recovered->duration.secs, 150u);
  EXPECT_LE(recovered->duration.secs, 160u);
  EXPECT_EQ(*store_->get_usage(EntryId("paint"), kelvarin_util::time::now().date),
            Duration::from_secs(recovered->duration.secs));
  const auto ended = ended_records();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].session_id, session.session_id);
  EXPECT_EQ(ended[0].reason, kelvarin_api::types::SessionEndReason(
                                 kelvarin_api::types::end_reason::ServiceShutdown{}));
  EXPECT_TRUE(snapshot_cleared());
  EXPECT_EQ(log.count("warning [kelvarind] Settled a session left running by an earlier run "
                      "entry_id=paint session_id=" +
                      session.session_id.to_string() + " recorded_secs=" +
                      std::to_string(recovered->duration.secs) + " program_was_running=true"),
            1u);
}

// Gone (or another process under the same pid): counted up to the last
// refresh. A host that fails still leaves the session settled. Without a
// recorded program the host is still asked, by the session alone.
TEST_F(Recovery, OtherwiseCountedUpToTheLastRefresh) {
  struct Case {
    const char* name;
    std::optional<SessionProcess> process;
    std::optional<host::HostError> host_error;
    std::size_t host_calls;
  };
  const Case cases[] = {
      {"program gone", kProgram, std::nullopt, 1},
      {"host failed", kProgram, host::HostError::internal("no /proc"), 1},
      {"no program recorded", std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<FakeStore>();
    engine_ = std::make_shared<CoreEngine>(engine_->policy(), store_, host_->capabilities());
    host_->asked.clear();
    host_->error = c.host_error;
    leave_session(180, 40, c.process);
    const auto recovered = settle();
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(host_->asked.size(), c.host_calls);
    EXPECT_EQ(recovered->duration, Duration::from_secs(180));
    EXPECT_EQ(ended_records().size(), 1u);
    EXPECT_TRUE(snapshot_cleared());
  }
}

// The earlier run died between the start and the record of the program's
// pid: the host looks for the session's own processes, and what it found
// running counts until now.
TEST_F(Recovery, ProgramWithoutARecordedPidIsStoppedBySessionAndCountedUntilNow) {
  host_->still_running = true;
  const auto session = leave_session(100, 50, std::nullopt);
  const auto recovered = settle();
  ASSERT_TRUE(recovered.has_value());
  ASSERT_EQ(host_->asked.size(), 1u);
  host::LeftoverSession by_session;
  by_session.session_id = session.session_id.to_string();
  EXPECT_EQ(host_->asked[0], by_session);
  EXPECT_GE(recovered->duration.secs, 150u);
  EXPECT_LE(recovered->duration.secs, 160u);
  EXPECT_TRUE(snapshot_cleared());
}

TEST_F(Recovery, NothingToSettle) {
  // No snapshot at all, then one without a session.
  EXPECT_EQ(settle(), std::nullopt);
  ASSERT_TRUE(store_->save_snapshot(StateSnapshot{kelvarin_util::time::now(), std::nullopt}));
  EXPECT_EQ(settle(), std::nullopt);
  EXPECT_TRUE(host_->asked.empty());
  EXPECT_TRUE(ended_records().empty());
}

TEST_F(Recovery, UnreadableSnapshotIsLoggedAndLeftAlone) {
  leave_session(100, 10, kProgram);
  store_->fail(FakeStore::Op::LoadSnapshot,
               kelvarin_store::StoreError::serialization("expected value at line 1 column 1"));
  kelvarin_testsupport::LogCapture log;
  EXPECT_EQ(settle(), std::nullopt);
  EXPECT_TRUE(host_->asked.empty());
  EXPECT_TRUE(ended_records().empty());
  EXPECT_EQ(log.count("error [kelvarind] Failed to read the session snapshot"), 1u);
}

}  // namespace
}  // namespace kelvarind::recovery
