#include "kelvarin_ipc/limits.h"

#include <gtest/gtest.h>

namespace kelvarin_ipc::limits {
namespace {

using namespace std::chrono_literals;

TEST(LineBudget, GivesWhatIsLeftAndTakesItBack) {
  LineBudget budget(100);
  EXPECT_EQ(budget.take(60), 60u);
  EXPECT_EQ(budget.take(60), 40u);
  EXPECT_EQ(budget.take(1), 0u);
  EXPECT_EQ(budget.available(), 0u);
  budget.give_back(30);
  EXPECT_EQ(budget.used(), 70u);
  budget.give_back(1000);  // never below empty
  EXPECT_EQ(budget.used(), 0u);
}

TEST(InputAccount, OwnAllowanceFirstThenAWholeShareOfTheBudget) {
  LineBudget budget(100);
  InputAccount a(/*own_bytes=*/10, /*share=*/40);
  EXPECT_EQ(a.room(), 10u);
  a.hold(10);
  EXPECT_EQ(a.room(), 0u);
  ASSERT_TRUE(a.grow(budget));
  EXPECT_EQ(a.share(), 40u);
  EXPECT_EQ(a.room(), 40u);
  EXPECT_FALSE(a.grow(budget));  // one share per connection
  EXPECT_EQ(budget.used(), 40u);
  a.hold(40);
  EXPECT_EQ(a.room(), 0u);

  // Another connection takes the second share; a third finds less than a
  // share left and gets nothing, so no share is ever split.
  InputAccount b(10, 40);
  EXPECT_TRUE(b.grow(budget));
  InputAccount c(10, 40);
  EXPECT_FALSE(c.grow(budget));
  EXPECT_EQ(budget.used(), 80u);
  EXPECT_EQ(c.room(), 10u);  // its own allowance is still there

  // The share stays while more than the own allowance is held ...
  EXPECT_FALSE(a.release(35, budget));  // holds 15
  EXPECT_EQ(a.share(), 40u);
  EXPECT_FALSE(a.release(0, budget));
  // ... and goes back whole once no more is.
  EXPECT_TRUE(a.release(5, budget));  // holds 10
  EXPECT_EQ(a.share(), 0u);
  EXPECT_EQ(budget.used(), 40u);
  EXPECT_TRUE(c.grow(budget));
  // A connection that goes away gives everything back.
  EXPECT_TRUE(b.close(budget));
  EXPECT_FALSE(b.close(budget));
  EXPECT_TRUE(c.close(budget));
  EXPECT_EQ(budget.used(), 0u);
  // A share larger than the whole budget is never had.
  InputAccount greedy(10, 200);
  EXPECT_FALSE(greedy.grow(budget));
}

TEST(PeerCounts, LimitPerUidAndUnknownUidsCountedTogether) {
  PeerCounts peers;
  EXPECT_TRUE(peers.admit(1000, 2));
  EXPECT_TRUE(peers.admit(1000, 2));
  EXPECT_FALSE(peers.admit(1000, 2));
  EXPECT_EQ(peers.count(1000), 2u);
  EXPECT_TRUE(peers.admit(1001, 2));  // another user has its own count
  EXPECT_TRUE(peers.admit(std::nullopt, 1));
  EXPECT_FALSE(peers.admit(std::nullopt, 1));
  EXPECT_EQ(peers.count(1001), 1u);
  peers.release(1000);
  EXPECT_TRUE(peers.admit(1000, 2));
  peers.release(std::nullopt);
  EXPECT_EQ(peers.count(std::nullopt), 0u);
  peers.release(4242);  // never admitted: nothing changes
  EXPECT_EQ(peers.count(4242), 0u);
  EXPECT_FALSE(peers.admit(7, 0));
  EXPECT_EQ(peers.count(7), 0u);
}

// A user's launched programs are counted apart from its other connections,
// for the cap and for the budget of new connections.
TEST(PeerGroups, AUsersLaunchedProgramsAreCountedApart) {
  const PeerGroup admin{1000u, false};
  const PeerGroup programs{1000u, true};
  PeerCounts peers;
  EXPECT_TRUE(peers.admit(programs, 2));
  EXPECT_TRUE(peers.admit(programs, 2));
  EXPECT_FALSE(peers.admit(programs, 2));
  EXPECT_TRUE(peers.admit(admin, 2));
  EXPECT_EQ(peers.count(admin), 1u);
  EXPECT_EQ(peers.count(PeerGroup(1000u)), 1u);
  EXPECT_EQ(peers.count(programs), 2u);
  // Keys never meet: another uid, the unknown one, and their launched ones.
  for (const PeerGroup& other : {PeerGroup(1001u), PeerGroup(1001u, true), PeerGroup(std::nullopt),
                                 PeerGroup(std::nullopt, true), PeerGroup(0u), PeerGroup(0u, true)})
    EXPECT_EQ(peers.count(other), 0u);

  const auto t0 = Clock::now();
  ConnectionBudget budget(2, 1);
  EXPECT_TRUE(budget.take(programs, t0));
  EXPECT_TRUE(budget.take(programs, t0));
  EXPECT_FALSE(budget.left(programs, t0));
  EXPECT_TRUE(budget.left(admin, t0));
  EXPECT_TRUE(budget.take(admin, t0));
}

TEST(ConnectionBudget, ABurstThenTheRatePerUserFromFull) {
  const auto t0 = Clock::now();
  ConnectionBudget budget(/*burst=*/3, /*per_second=*/2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take(1000, t0)) << i;
  EXPECT_FALSE(budget.take(1000, t0));
  EXPECT_FALSE(budget.take(1000, t0 + 499ms));  // half a connection is none
  EXPECT_TRUE(budget.take(1000, t0 + 500ms));
  EXPECT_FALSE(budget.take(1000, t0 + 500ms));
  // Other users, the unknown one among them, have buckets of their own.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take(std::nullopt, t0)) << i;
  EXPECT_FALSE(budget.take(std::nullopt, t0));
  EXPECT_TRUE(budget.take(1001, t0));
  // Never fuller than the burst, however long the pause.
  const auto later = t0 + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take(1000, later)) << i;
  EXPECT_FALSE(budget.take(1000, later));
  // Many users come and go: a user still short of connections keeps its
  // state when the table is tidied.
  for (std::uint32_t u = 2000; u < 2200; ++u) EXPECT_TRUE(budget.take(u, later));
  EXPECT_FALSE(budget.take(1000, later));
  // Looking takes nothing.
  EXPECT_FALSE(budget.left(1000, later));
  EXPECT_TRUE(budget.left(1000, later + 500ms));
  EXPECT_TRUE(budget.left(1000, later + 500ms));
  EXPECT_TRUE(budget.take(1000, later + 500ms));
  EXPECT_FALSE(budget.left(1000, later + 500ms));
  EXPECT_TRUE(budget.left(3000, later));  // a user never seen
}

TEST(RefusalStretches, OneStretchPerUserUntilAQuietSpellOrTheLongest) {
  const auto t0 = Clock::now();
  RefusalStretches stretches(/*quiet=*/1s, /*longest=*/10s);
  EXPECT_TRUE(stretches.empty());
  EXPECT_EQ(stretches.next_end(), std::nullopt);
  for (int i = 0; i < 5; ++i) stretches.add(1000, t0 + i * 100ms);
  stretches.add(std::nullopt, t0);
  EXPECT_EQ(stretches.next_end(), t0 + 1s);  // the unknown user's
  auto ended = stretches.take_ended(t0 + 1s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].uid, std::nullopt);
  EXPECT_EQ(ended[0].count, 1u);
  EXPECT_EQ(stretches.next_end(), t0 + 1400ms);
  EXPECT_TRUE(stretches.take_ended(t0 + 1399ms).empty());
  ended = stretches.take_ended(t0 + 1400ms);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].uid, std::optional<std::uint32_t>(1000));
  EXPECT_EQ(ended[0].count, 5u);
  EXPECT_EQ(ended[0].last - ended[0].first, 400ms);
  EXPECT_TRUE(stretches.empty());

  // A flood that never pauses is summed up every `longest`; its next
  // refusal opens the next stretch.
  const auto t1 = t0 + 1min;
  std::uint64_t taken = 0;
  std::size_t records = 0;
  for (auto t = t1; t < t1 + 25s; t += 10ms) {
    stretches.add(1000, t);
    for (const auto& s : stretches.take_ended(t)) {
      taken += s.count;
      ++records;
    }
  }
  EXPECT_EQ(records, 2u);
  ended = stretches.take_ended(t1 + 1h);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(taken + ended[0].count, 2500u);
}

}  // namespace
}  // namespace kelvarin_ipc::limits
