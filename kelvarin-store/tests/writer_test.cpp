// The pending store's writer thread: writes answered at once and written
// behind in call order, reads that count each queued write exactly once
// while batches commit beside them, outages kept and retried, and the
// administrator's writes that wait for the queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <string>

#include "kelvarin_store/forwarding.h"
#include "kelvarin_store/pending.h"
#include "kelvarin_store/sqlite.h"
#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"
#include "kelvarin_util/runtime/loop_thread_check.h"
#include "test_values.h"

namespace {

using namespace kelvarin_store;
using kelvarin_store::pending::PendingWritesStore;
using kelvarin_testsupport::FakeStore;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::TempDir;
using kelvarin_testsupport::TmpdirScope;
using kelvarin_testsupport::wait_until;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDate;
using kelvarin_util::time::LocalDateTime;
using kelvarin_util::time::MonotonicInstant;
using Op = FakeStore::Op;
using test_values::game;
using test_values::kDay;
using test_values::kFull;
using test_values::mono;

LocalDateTime at_second(int second) {
  return LocalDateTime::local_at(kDay, 9, static_cast<unsigned>(second / 60),
                                 static_cast<unsigned>(second % 60));
}

traits::TokenSettlement earn(int n) {
  return {
      "s" + std::to_string(n) + "/game/earn", game(), kDay, false, 1, std::nullopt, std::nullopt};
}

audit::AuditEvent loaded(std::uint64_t n) {
  return audit::AuditEvent::make(audit::PolicyLoaded{n});
}

// Every read made right after a write sees it and every earlier one, once:
// the writer commits small batches on its own thread all the while, so reads
// fall before, between and after commits.
TEST(PendingWriter, ReadsCountEveryQueuedWriteOnceWhileBatchesCommit) {
  TempDir dir;
  auto sqlite = sqlite::SqliteStore::open(dir.path() / "kelvarind.db").value();
  PendingWritesStore store(sqlite, {.max_batch = 3});
  store.start_writer();

  constexpr int kRounds = 600;
  for (int i = 1; i <= kRounds; ++i) {
    ASSERT_TRUE(store.add_usage(EntryId("game"), kDay, Duration::from_secs(1)));
    ASSERT_TRUE(store.append_audit(loaded(static_cast<std::uint64_t>(i))));
    ASSERT_TRUE(store.set_cooldown_until(game(), at_second(i)));
    ASSERT_TRUE(store.apply_token_settlement(earn(i)));

    ASSERT_EQ(store.get_usage(EntryId("game"), kDay).value(), Duration::from_secs(i)) << i;
    const auto all = store.get_all_usage_for_date(kDay).value();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].second, Duration::from_secs(i)) << i;
    ASSERT_EQ(store.get_cooldown_until(game()).value(), at_second(i)) << i;
    ASSERT_EQ(store.list_cooldowns().value(),
              (std::vector<traits::SubjectCooldown>{{game(), at_second(i)}}))
        << i;
    ASSERT_EQ(store.get_token_state(game(), kDay, false).value().balance, Duration::from_secs(i))
        << i;
    const auto newest = store.get_recent_audits(2).value();
    ASSERT_EQ(newest.size(), i == 1 ? 1u : 2u);
    ASSERT_EQ(newest[0].event, audit::AuditEventType(audit::PolicyLoaded{std::uint64_t(i)}));
  }

  ASSERT_TRUE(store.flush());
  EXPECT_EQ(store.pending_count(), 0u);
  EXPECT_EQ(sqlite->get_usage(EntryId("game"), kDay).value(), Duration::from_secs(kRounds));
  EXPECT_EQ(sqlite->get_token_state(game(), kDay, false).value().balance,
            Duration::from_secs(kRounds));
  // The records are in the file in call order: row ids rise with the count.
  const auto records = sqlite->get_recent_audits(kRounds).value();
  ASSERT_EQ(records.size(), std::size_t(kRounds));
  for (std::size_t k = 0; k < records.size(); ++k) {
    EXPECT_EQ(records[k].event, audit::AuditEventType(audit::PolicyLoaded{kRounds - k}));
    if (k > 0) {
      EXPECT_LT(records[k].id, records[k - 1].id);
    }
  }
}

// Reads do not wait for the writer: while its batch cannot get at the file
// (another batch holds the writer's side, as a long flush to the disk
// would), reads from another thread answer from what was committed and count
// the writes queued just before them.
TEST(PendingWriter, ReadsAnswerWhileTheWritersBatchIsHeldUp) {
  TempDir dir;
  auto sqlite = sqlite::SqliteStore::open(dir.path() / "kelvarind.db").value();
  PendingWritesStore store(sqlite);
  store.start_writer();
  ASSERT_TRUE(store.add_usage(EntryId("game"), kDay, Duration::from_secs(10)));
  ASSERT_TRUE(store.flush());

  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto batch = sqlite->write_batch();
    held = true;
    wait_until([&] { return release.load(); }, std::chrono::seconds(60));
  });
  ASSERT_TRUE(wait_until([&] { return held.load(); }));
  ASSERT_TRUE(store.add_usage(EntryId("game"), kDay, Duration::from_secs(5)));
  ASSERT_TRUE(store.set_cooldown_until(game(), at_second(7)));
  ASSERT_TRUE(store.apply_token_settlement(earn(1)));

  std::atomic<bool> done{false};
  std::optional<Duration> used;
  std::optional<LocalDateTime> cooldown;
  std::optional<Duration> balance;
  bool healthy = false;
  std::thread loop([&] {
    used = store.get_usage(EntryId("game"), kDay).value_or(Duration::zero());
    cooldown = store.get_cooldown_until(game()).value_or(std::nullopt);
    balance = store.get_token_state(game(), kDay, false).value().balance;
    healthy = store.is_healthy();
    done = true;
  });
  const bool answered = wait_until([&] { return done.load(); }, std::chrono::seconds(10));
  const std::size_t queued = store.pending_count();
  release = true;
  holder.join();
  loop.join();

  EXPECT_TRUE(answered) << "a read waited for the writer's batch";
  EXPECT_EQ(queued, 3u) << "the writer had not written them yet";
  EXPECT_EQ(used, Duration::from_secs(15));
  EXPECT_EQ(cooldown, at_second(7));
  EXPECT_EQ(balance, Duration::from_secs(1));
  EXPECT_TRUE(healthy);
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(sqlite->get_usage(EntryId("game"), kDay).value(), Duration::from_secs(15));
}

// With usage writes flooding in from another thread and the writer
// committing batch after batch, each flushed to the disk, the reads of an
// evaluation stay quick and see the write made just before them. The bound
// on the 99th percentile is a generous 50 ms so that a loaded machine passes;
// reads that waited for the writer's commits took up to hundreds of ms.
TEST(PendingWriter, ReadsStayQuickWhileUsageWritesFlood) {
  TempDir dir;
  auto sqlite = sqlite::SqliteStore::open(dir.path() / "kelvarind.db").value();
  PendingWritesStore store(sqlite);
  store.start_writer();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> flooded{0};
  std::thread flood([&] {
    while (!stop) {
      // Keeps the queue short, so the reads' cost is the store's, not the
      // queue's length.
      if (store.pending_count() > 500) {
        std::this_thread::yield();
        continue;
      }
      const std::uint64_t n = flooded++;
      (void)store.add_usage(EntryId("flood" + std::to_string(n % 40)), kDay,
                            Duration::from_secs(1));
    }
  });
  ASSERT_TRUE(wait_until([&] { return sqlite->get_all_usage_for_date(kDay).value().size() > 0; }));

  constexpr int kReads = 400;
  std::vector<double> millis;
  for (int i = 1; i <= kReads; ++i) {
    ASSERT_TRUE(store.add_usage(EntryId("game"), kDay, Duration::from_secs(1)));
    const auto start = std::chrono::steady_clock::now();
    const auto used = store.get_usage(EntryId("game"), kDay);
    const auto state = store.get_token_state(game(), kDay, false);
    const auto cooldown = store.get_cooldown_until(game());
    const auto all = store.get_all_usage_for_date(kDay);
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    ASSERT_TRUE(state && cooldown && all);
    ASSERT_EQ(used.value(), Duration::from_secs(i)) << "the write just queued counts once";
  }
  const std::uint64_t flooded_before_stop = flooded.load();
  stop = true;
  flood.join();
  ASSERT_TRUE(store.flush());

  std::sort(millis.begin(), millis.end());
  const double p99 = millis[millis.size() * 99 / 100];
  EXPECT_LT(p99, 50.0) << "p99 of the reads in ms";
  EXPECT_GT(flooded_before_stop, std::uint64_t{kReads}) << "the flood kept the writer busy";
  Duration total = Duration::zero();
  for (const auto& [entry, used] : sqlite->get_all_usage_for_date(kDay).value()) {
    if (entry != EntryId("game")) total = total + used;
  }
  EXPECT_EQ(total, Duration::from_secs(flooded.load()));
}

// A batch the store cannot take is kept whole: writes queued after it answer
// the outage, the retry interval is kept, and the queue is written in order
// once the store takes batches again.
TEST(PendingWriter, AFailedBatchIsKeptAndRetriedInOrder) {
  LogCapture logs;
  auto fake = std::make_shared<FakeStore>();
  PendingWritesStore store(fake);
  store.start_writer();
  fake->fail(Op::WriteBatch, kFull);

  ASSERT_TRUE(store.append_audit(loaded(1))) << "no outage known yet: answered at once";
  EXPECT_FALSE(store.flush());
  EXPECT_EQ(logs.count("Store write failed; kept to retry write=audit type=policy_loaded "
                       "error=Database error: database or disk is full"),
            1u);
  EXPECT_EQ(store.add_usage(EntryId("game"), kDay, Duration::from_secs(5)).error(), kFull);
  EXPECT_EQ(store.apply_token_settlement(earn(1)).error(), kFull);
  ASSERT_EQ(store.append_audit(loaded(2)).error(), kFull);
  EXPECT_FALSE(store.is_healthy());
  EXPECT_EQ(store.get_usage(EntryId("game"), kDay).value(), Duration::from_secs(5));

  fake->succeed(Op::WriteBatch);
  const std::size_t tries = fake->calls(Op::WriteBatch);
  store.retry_pending(mono(0));  // starts the interval
  store.retry_pending(mono(1));
  EXPECT_EQ(fake->calls(Op::WriteBatch), tries) << "no try before the interval has passed";
  store.retry_pending(mono(2));
  ASSERT_TRUE(wait_until([&] { return store.pending_count() == 0; }));
  EXPECT_TRUE(store.is_healthy());
  ASSERT_EQ(fake->audits().size(), 2u);
  EXPECT_EQ(fake->audits()[0].event, audit::AuditEventType(audit::PolicyLoaded{1}));
  EXPECT_EQ(fake->audits()[1].event, audit::AuditEventType(audit::PolicyLoaded{2}));
  EXPECT_EQ(fake->get_usage(EntryId("game"), kDay).value(), Duration::from_secs(5));
  EXPECT_EQ(fake->get_token_state(game(), kDay, false).value().balance, Duration::from_secs(1));
  EXPECT_TRUE(wait_until([&] {
    return logs.count("Store writes recovered; kept writes written written=4 dropped_audits=0") ==
           1u;
  }));
}

// The administrator's token writes never overtake queued settlements of the
// subject: they wait for the writer, or answer its error when it cannot
// write them.
TEST(PendingWriter, AnAdministratorsWriteWaitsForQueuedSettlements) {
  auto fake = std::make_shared<FakeStore>();
  PendingWritesStore store(fake);
  store.start_writer();
  fake->fail(Op::WriteBatch, kFull);
  ASSERT_TRUE(store.apply_token_settlement(earn(1)));
  ASSERT_FALSE(store.flush());

  const auto refused = store.adjust_token_balance(game(), kDay, false, 60);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kFull);
  EXPECT_EQ(fake->calls(Op::AdjustTokenBalance), 0u);

  fake->succeed(Op::WriteBatch);
  const auto adjusted = store.adjust_token_balance(game(), kDay, false, 60);
  ASSERT_TRUE(adjusted);
  EXPECT_EQ(adjusted->balance, Duration::from_secs(61)) << "the settlement, then the adjustment";
}

// Holds the file's writer side from a thread of its own, as a long flush to
// the disk would, until released.
class HeldWriter {
 public:
  explicit HeldWriter(std::shared_ptr<sqlite::SqliteStore> file)
      : thread_([this, file] {
          auto batch = file->write_batch();
          held_ = true;
          wait_until([&] { return release_.load(); }, std::chrono::seconds(60));
        }) {
    wait_until([&] { return held_.load(); });
  }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;
  ~HeldWriter() { release(); }
  bool held() const { return held_; }
  void release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

// The file's store, saying when an administrator's balance write has reached
// it: `entered` for adjust_token_balance, `adjustment_entered` for a
// settlement with the empty key (the daemon's adjustment).
class EnteredStore final : public forwarding::ForwardingStore {
 public:
  explicit EnteredStore(std::shared_ptr<traits::Store> inner) : ForwardingStore(std::move(inner)) {}
  traits::StoreResult<traits::TokenState> adjust_token_balance(const LimitSubject& subject,
                                                               const LocalDate& today,
                                                               bool carry_over,
                                                               std::int64_t delta_secs) override {
    entered = true;
    return ForwardingStore::adjust_token_balance(subject, today, carry_over, delta_secs);
  }
  traits::StoreResult<traits::TokenSettlementOutcome> apply_token_settlement(
      const traits::TokenSettlement& settlement) override {
    if (settlement.key.empty()) adjustment_entered = true;
    return ForwardingStore::apply_token_settlement(settlement);
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> adjustment_entered{false};
};

// The administrator's token and cooldown writes come after the queued writes
// of their subject, and while they wait (for the writer, or for the file
// another batch holds) they hold up no read: reads from another thread
// answer, counting the queued writes.
TEST(PendingWriter, AdministratorsWritesComeAfterQueuedWritesAndHoldUpNoRead) {
  struct Case {
    const char* name;
    bool queue_same_subject;  // else only another subject's writes are queued
    // The administrator's write; answers a text of its result.
    std::function<std::string(PendingWritesStore&)> write;
    // The subject's state read back, before and after.
    std::string before;
    std::string after;
  };
  auto balance = [](traits::Store& s) {
    return std::to_string(s.get_token_state(game(), kDay, false).value().balance.secs);
  };
  auto cooldown = [](traits::Store& s) {
    const auto until = s.get_cooldown_until(game()).value();
    return until ? until->to_rfc3339() : std::string("none");
  };
  const std::vector<Case> cases{
      {"adjust_token_balance", true,
       [](PendingWritesStore& s) {
         return std::to_string(s.adjust_token_balance(game(), kDay, false, 60).value().balance.secs);
       },
       "2", "62"},
      {"an adjustment settlement", true,
       [](PendingWritesStore& s) {
         const auto outcome =
             s.apply_token_settlement({"", game(), kDay, false, 60, 40, std::nullopt}).value();
         return std::to_string(outcome.state.balance.secs) + (outcome.applied ? " applied" : "");
       },
       "2", "40 applied"},
      {"clear_cooldown", true,
       [](PendingWritesStore& s) { return s.clear_cooldown(game()) ? "ok" : "failed"; }, "",
       "ok"},
      {"adjust_token_balance, the file held", false,
       [](PendingWritesStore& s) {
         return std::to_string(s.adjust_token_balance(game(), kDay, false, 60).value().balance.secs);
       },
       "0", "60"},
      {"an adjustment settlement, the file held", false,
       [](PendingWritesStore& s) {
         const auto outcome =
             s.apply_token_settlement({"", game(), kDay, false, 60, std::nullopt, std::nullopt})
                 .value();
         return std::to_string(outcome.state.balance.secs) + (outcome.applied ? " applied" : "");
       },
       "0", "60 applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = sqlite::SqliteStore::open(dir.path() / "kelvarind.db").value();
    auto entered = std::make_shared<EnteredStore>(file);
    PendingWritesStore store(entered);
    store.start_writer();
    const bool cooldowns = std::string(c.name) == "clear_cooldown";
    HeldWriter holder(file);
    ASSERT_TRUE(holder.held());
    ASSERT_TRUE(store.add_usage(EntryId("other"), kDay, Duration::from_secs(5)));
    if (c.queue_same_subject) {
      if (cooldowns) {
        ASSERT_TRUE(store.set_cooldown_until(game(), at_second(7)));
      } else {
        ASSERT_TRUE(store.apply_token_settlement(earn(1)));
        ASSERT_TRUE(store.apply_token_settlement(earn(2)));
      }
    }

    std::atomic<bool> answered{false};
    std::string answer;
    std::thread admin([&] {
      answer = c.write(store);
      answered = true;
    });
    // With nothing of its subject queued, it goes to the file at once and
    // waits there, for the batch that holds the file.
    if (!c.queue_same_subject) {
      ASSERT_TRUE(wait_until(
          [&] { return entered->entered.load() || entered->adjustment_entered.load(); }));
    }
    // Reads from another thread answer while the write waits.
    std::atomic<bool> read{false};
    std::string seen;
    std::thread reader([&] {
      (void)store.get_usage(EntryId("other"), kDay);
      seen = cooldowns ? cooldown(store) : balance(store);
      read = true;
    });
    const bool reads_answered = wait_until([&] { return read.load(); }, std::chrono::seconds(10));
    const bool waited = !answered.load();  // it cannot write while the file is held
    holder.release();
    admin.join();
    reader.join();

    EXPECT_TRUE(reads_answered) << "a read waited for the administrator's write";
    EXPECT_TRUE(waited);
    if (cooldowns) {
      EXPECT_EQ(seen, at_second(7).to_rfc3339());
    } else {
      EXPECT_EQ(seen, c.before);
    }
    EXPECT_EQ(answer, c.after);
    ASSERT_TRUE(store.flush());
    EXPECT_EQ(cooldowns ? cooldown(*file) : balance(*file), cooldowns ? "none" : c.after.substr(0, 2));
    EXPECT_EQ(file->get_usage(EntryId("other"), kDay).value(), Duration::from_secs(5));
  }
}

// On the daemon's loop thread (marked as such) the reads and the kept writes
// of a running writer go on; every call that would wait for the disk or the
// writer stops the process instead of stalling the loop.
TEST(PendingWriter, WaitsForTheDiskAbortOnTheLoopThread) {
  if (!kelvarin_util::runtime::thread_checks_enabled())
    GTEST_SKIP() << "built without thread checks (NDEBUG set, KELVARIN_THREAD_CHECKS off)";
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  TmpdirScope child_scratch;  // the child runs this body again, to the death, and leaves files
  TempDir dir;
  auto file = sqlite::SqliteStore::open(dir.path() / "kelvarind.db").value();
  PendingWritesStore store(file);
  store.start_writer();
  struct Marked {
    Marked() { kelvarin_util::runtime::mark_loop_thread(); }
    ~Marked() { kelvarin_util::runtime::mark_loop_thread(false); }
  };
  {
    Marked loop;
    ASSERT_TRUE(store.add_usage(EntryId("game"), kDay, Duration::from_secs(5)));
    ASSERT_TRUE(store.apply_token_settlement(earn(1)));
    ASSERT_TRUE(store.append_audit(loaded(1)));
    EXPECT_EQ(store.get_usage(EntryId("game"), kDay).value(), Duration::from_secs(5));
    EXPECT_EQ(store.get_token_state(game(), kDay, false).value().balance, Duration::from_secs(1));
    EXPECT_TRUE(store.get_setting("x").has_value());
    EXPECT_TRUE(file->get_usage(EntryId("game"), kDay).has_value());
    store.retry_pending(mono(0));
  }
  // Nothing is left queued: flush is refused on the loop all the same, not
  // only when it would have waited.
  ASSERT_TRUE(store.flush());
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } waits[] = {
      {"adjust_token_balance", [&] { (void)store.adjust_token_balance(game(), kDay, false, 1); },
       "PendingWritesStore::adjust_token_balance called on the loop thread"},
      {"an adjustment settlement",
       [&] {
         (void)store.apply_token_settlement(
             {"", game(), kDay, false, 1, std::nullopt, std::nullopt});
       },
       "PendingWritesStore::apply_token_settlement called on the loop thread"},
      {"flush, nothing queued", [&] { (void)store.flush(); },
       "PendingWritesStore::flush called on the loop thread"},
      {"clear_cooldown", [&] { (void)store.clear_cooldown(game()); },
       "PendingWritesStore::clear_cooldown called on the loop thread"},
      {"set_setting", [&] { (void)store.set_setting("x", "1"); },
       "PendingWritesStore::set_setting called on the loop thread"},
      {"stop_writer", [&] { store.stop_writer(); },
       "PendingWritesStore::stop_writer called on the loop thread"},
      {"the file's own write", [&] { (void)file->set_setting("x", "1"); },
       "SqliteStore: a write called on the loop thread"},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    EXPECT_DEATH(
        {
          Marked loop;
          w.call();
        },
        w.message);
  }
}

// Stopping the writer writes what it holds; later writes go through at once.
TEST(PendingWriter, StoppingWritesTheQueueAndWritesAtOnceAfter) {
  auto fake = std::make_shared<FakeStore>();
  PendingWritesStore store(fake);
  store.start_writer();
  for (std::uint64_t n = 1; n <= 50; ++n) ASSERT_TRUE(store.append_audit(loaded(n)));
  store.stop_writer();
  EXPECT_EQ(store.pending_count(), 0u);
  ASSERT_EQ(fake->audits().size(), 50u);
  EXPECT_EQ(fake->audits().back().event, audit::AuditEventType(audit::PolicyLoaded{50}));

  ASSERT_TRUE(store.add_usage(EntryId("game"), kDay, Duration::from_secs(3)));
  EXPECT_EQ(fake->calls(Op::AddUsage), 1u) << "written before the call returned";
}

}  // namespace
