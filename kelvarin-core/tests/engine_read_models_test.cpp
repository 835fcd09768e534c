/*
 * Tests the engine's token adjustments and its read models against the store set up by the
 * `EngineTest` fixture. Each test builds a `Policy`, loads it with `build`, and seeds usage,
 * tokens and day overrides through fixture helpers. It then checks the engine's answers and the
 * audit records the store kept. Covered are `adjust_tokens` capping, ratcheting and failing, the
 * planned adjustment run as separate steps, group views and internet status views. The full state
 * snapshot and group list are serialised to JSON and compared with golden files, which an
 * environment variable can rewrite.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine_fixture.h"
#include "kelvarin_api/json_forms.h"
#include "kelvarin_store/forwarding.h"
#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/log_capture.h"

namespace kelvarin_core::testing {
namespace {

using kelvarin_testsupport::FakeStore;
using kelvarin_testsupport::read_file;
using Kind = TokenAdjustError::Kind;

class ReadModelsTest : public EngineTest {
 protected:
  // One fixed instant serves both as the wall time passed to the engine and, through `.date`, as
  // the day whose balances are read back.
  const LocalDateTime now_ = at(2025, 6, 6, 12, 0);
};

// ---- adjust_tokens ----

TEST_F(ReadModelsTest, AdjustTokensCapsRatchetsAndAudits) {
  Policy policy;
  Entry game = make_entry("game");
  // A gate with a 900 s minimum and, next line, a 3600 s cap on the balance.
  game.tokens = make_gate(secs(900));
  game.tokens->max_balance = secs(3600);
  policy.entries = {game};
  build(policy);

  // +900 from zero reaches the minimum exactly, which unlocks the gate and sets the day's ratchet.
  auto status = engine->adjust_tokens(entry_subject("game"), 900, now_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->balance, secs(900));
  EXPECT_TRUE(status->unlocked);
  EXPECT_TRUE(balance(entry_subject("game"), now_.date).ratcheted);

  status = engine->adjust_tokens(entry_subject("game"), -100, now_);
  EXPECT_EQ(status->balance, secs(800));
  EXPECT_TRUE(status->unlocked) << "ratcheted: stays open below the minimum";

  // 800 + 5000 would be 5800; the cap clamps the stored balance to 3600.
  status = engine->adjust_tokens(entry_subject("game"), 5000, now_);
  EXPECT_EQ(status->balance, secs(3600));
  EXPECT_EQ(status->max_balance, secs(3600));
  EXPECT_EQ(status->minimum, secs(900));
  EXPECT_FALSE(status->carry_over);

  // 3600 − 5000 stops at zero instead of going negative, and reaching zero clears the ratchet, so
  // the gate locks again.
  status = engine->adjust_tokens(entry_subject("game"), -5000, now_);
  EXPECT_EQ(status->balance, Duration::zero());
  EXPECT_FALSE(status->unlocked);
  EXPECT_FALSE(balance(entry_subject("game"), now_.date).ratcheted);

  // One record per successful call, in call order.
  const auto records = audits<audit::TokensAdjusted>();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].delta_seconds, 5000) << "the requested delta, not the effective one";
  EXPECT_EQ(records[2].balance, secs(3600));
  // Records hold the resulting balance, here the zero left by the floor.
  EXPECT_EQ(records[3].balance, Duration::zero());
}

TEST_F(ReadModelsTest, AdjustTokensRefusesSubjectsWithoutAGate) {
  Policy policy;
  // Only the group carries a gate; the entry "game" has none of its own.
  Group g = make_group("games");
  g.tokens = make_gate();
  policy.entries = {make_entry("game")};
  policy.groups = {g};
  build(policy);

  // The group's gate does not stand in for the member entry: an entry subject needs its own gate.
  EXPECT_EQ(engine->adjust_tokens(entry_subject("game"), 10, now_).error().kind, Kind::NoTokenGate);
  // Subject kinds are not interchangeable: a group subject named after an entry, or an entry
  // subject named after a group, matches nothing.
  EXPECT_EQ(engine->adjust_tokens(group_subject("game"), 10, now_).error().kind,
            Kind::UnknownSubject);
  EXPECT_EQ(engine->adjust_tokens(entry_subject("games"), 10, now_).error().kind,
            Kind::UnknownSubject);
  // Refusals write neither a balance nor an audit record.
  EXPECT_TRUE(audits<audit::TokensAdjusted>().empty());
  EXPECT_EQ(balance(entry_subject("game"), now_.date).balance, Duration::zero());

  // The group's own subject is accepted, and its balance goes from zero to 60.
  const auto group_status = engine->adjust_tokens(group_subject("games"), 60, now_);
  ASSERT_TRUE(group_status.has_value());
  EXPECT_EQ(group_status->balance, secs(60));
}

// One entry, "game", behind a token gate of 60 s.
Policy one_gated_game() {
  Policy policy;
  Entry game = make_entry("game");
  game.tokens = make_gate(secs(60));
  policy.entries = {game};
  return policy;
}

// The delta, the cap and the ratchet are one write: when it fails nothing of
// the adjustment is stored or audited.
TEST_F(ReadModelsTest, AdjustTokensReportsAFailedWrite) {
  auto fake = std::make_shared<FakeStore>();
  const Policy policy = one_gated_game();
  CoreEngine eng(policy, fake, HostCapabilities::linux_full(), clock);
  // Only the combined settlement write is made to fail; the error text is expected to come back
  // with a "Database error: " prefix.
  fake->fail(FakeStore::Op::ApplyTokenSettlement, kelvarin_store::StoreError::database("locked"));
  const auto result = eng.adjust_tokens(entry_subject("game"), 90, now_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::StoreFailure);
  EXPECT_EQ(result.error().store_error, "Database error: locked");
  EXPECT_EQ(fake->audits().size(), 1u) << "only policy_loaded";
  // The stored state is still a zero balance with no ratchet.
  EXPECT_EQ(fake->get_token_state(entry_subject("game"), now_.date, false).value(),
            (TokenState{Duration::zero(), false}));
  // After the combined write fails the engine does not retry through the separate balance and
  // ratchet operations.
  EXPECT_EQ(fake->calls(FakeStore::Op::AdjustTokenBalance), 0u);
  EXPECT_EQ(fake->calls(FakeStore::Op::SetTokenRatchet), 0u);
}

// A store that answers every settlement as one it had already applied,
// writing nothing.
class AnsweringNotApplied final : public kelvarin_store::forwarding::ForwardingStore {
 public:
  // Every operation except `apply_token_settlement` forwards to `inner`.
  explicit AnsweringNotApplied(std::shared_ptr<kelvarin_store::traits::Store> inner)
      : ForwardingStore(std::move(inner)) {}
  // Reads the current state and returns it unchanged, with the outcome's applied flag false.
  kelvarin_store::traits::StoreResult<kelvarin_store::traits::TokenSettlementOutcome>
  apply_token_settlement(const kelvarin_store::traits::TokenSettlement& settlement) override {
    auto state = get_token_state(settlement.subject, settlement.day, settlement.carry_over);
    // A failed read is passed on as the settlement's own error.
    if (!state) return std::unexpected(state.error());
    return kelvarin_store::traits::TokenSettlementOutcome{*state, false};
  }
};

// The adjustment's key is empty, so a store must apply it every time; one
// that answers it as not applied has not made it: a store failure, and
// nothing is audited.
TEST_F(ReadModelsTest, AdjustTokensTakesAWriteNotAppliedForAFailure) {
  auto fake = std::make_shared<FakeStore>();
  const Policy policy = one_gated_game();
  // The fake sits behind the wrapper, so its audit log still shows what the engine wrote.
  CoreEngine eng(policy, std::make_shared<AnsweringNotApplied>(fake),
                 HostCapabilities::linux_full(), clock);
  const auto result = eng.adjust_tokens(entry_subject("game"), 90, now_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::StoreFailure);
  // The engine turns the not-applied outcome into a store failure carrying this fixed message.
  EXPECT_EQ(result.error().store_error, "Database error: the token adjustment was not applied");
  EXPECT_EQ(fake->audits().size(), 1u) << "only policy_loaded";
}

// The steps apart, as the management service runs them: a reload between
// the write and its finish answers for the gate that was written.
TEST_F(ReadModelsTest, AdjustTokensInStepsAnswersForThePlannedGate) {
  Policy policy;
  Entry game = make_entry("game");
  game.tokens = make_gate(secs(900));
  game.tokens->max_balance = secs(1000);
  policy.entries = {game};
  build(policy);

  // Planning works from the current policy and writes nothing.
  const auto plan = engine->plan_token_adjustment(entry_subject("game"), 5000, now_);
  ASSERT_TRUE(plan.has_value());
  // The write is a free function that takes only the store and the plan, so no policy is consulted
  // at this step.
  const auto written = kelvarin_core::engine::write_token_adjustment(*store, *plan);
  ASSERT_TRUE(written.has_value());
  // 0 + 5000 is capped to 1000, and 1000 is at least the 900 minimum, so the ratchet is set in the
  // same write.
  EXPECT_EQ(*written, (TokenState{secs(1000), true})) << "capped and ratcheted in the one write";

  Policy without_gate;
  without_gate.entries = {make_entry("game")};
  // This reload removes the gate before the finishing step runs.
  engine->reload_policy(without_gate);
  // Finishing uses the gate recorded in the plan, and it is this step that writes the audit
  // record.
  const TokenStatus status = engine->finish_token_adjustment(*plan, *written);
  EXPECT_EQ(status.balance, secs(1000));
  EXPECT_EQ(status.max_balance, secs(1000));
  EXPECT_TRUE(status.unlocked);
  const auto records = audits<audit::TokensAdjusted>();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].delta_seconds, 5000);
  EXPECT_EQ(records[0].balance, secs(1000));
}

// ---- group views ----

TEST_F(ReadModelsTest, GroupViews) {
  Policy policy;
  Group games = make_group("games");
  // games: quota 3600 s, longest run 50 min, token minimum 10 s. books: quota 600 s and one window
  // from 8:00 to 9:00, so it is closed at 12:00.
  games.limits.daily_quota = secs(3600);
  games.limits.max_run = mins(50);
  games.tokens = make_gate(secs(10));
  Group books = make_group("books");
  books.limits.daily_quota = secs(600);
  books.availability.windows = {window(8, 0, 9, 0)};
  Entry a = make_entry("a");
  a.group = games.id;
  Entry b = make_entry("b");
  b.group = books.id;
  Entry c = make_entry("c");
  c.group = games.id;
  policy.entries = {a, b, c};
  policy.groups = {games, books};
  build(policy);
  use("a", now_.date, 100);
  use("c", now_.date, 200);
  use("b", now_.date, 50);
  // Usage booked for an entry that is not in the policy counts toward no group.
  use("gone", now_.date, 999);
  // A day override that adds 1800 s to the group's quota for this day.
  override_day(group_subject("games"), now_.date, std::nullopt, 1800);
  // 5 s of tokens against a 10 s minimum keeps the group locked.
  give_tokens(group_subject("games"), now_.date, 5);

  // Views come back in the policy's group order, with members in entry order.
  auto views = engine->list_groups(now_);
  ASSERT_EQ(views.size(), 2u);
  const GroupView& gv = views[0];
  EXPECT_EQ(gv.group_id, games.id);
  EXPECT_EQ(gv.member_ids, (std::vector<EntryId>{EntryId("a"), EntryId("c")}));
  // 100 s for "a" plus 200 s for "c"; the 50 s of "b" belong to books.
  EXPECT_EQ(gv.used_today, secs(300));
  // Configured 3600 s plus the override's 1800 s.
  EXPECT_EQ(gv.daily_quota, secs(5400));
  EXPECT_EQ(gv.reasons, (std::vector<ReasonCode>{reason::TokensInsufficient{secs(5), secs(10)}}));
  EXPECT_FALSE(gv.enabled);
  // The smallest of the quota left (5400 − 300 = 5100), the longest run (3000) and the token
  // balance (5) is 5 s.
  EXPECT_EQ(gv.max_run_if_started_now, secs(5)) << "computed also when not enabled";
  ASSERT_TRUE(gv.tokens.has_value());
  EXPECT_FALSE(gv.tokens->unlocked);

  const GroupView& bv = views[1];
  EXPECT_EQ(bv.reasons, std::vector<ReasonCode>{reason::OutsideTimeWindow{std::nullopt}});
  EXPECT_EQ(bv.used_today, secs(50));
  EXPECT_EQ(bv.tokens, std::nullopt);
  // 600 − 50 = 550 s; books has no longest run and no gate to set a lower limit.
  EXPECT_EQ(bv.max_run_if_started_now, secs(550)) << "its quota remainder";

  // Switched off for the day: one unwrapped reason, still a longest run
  // from its own limits.
  override_day(group_subject("games"), now_.date, false, std::nullopt);
  // 5 + 1000 gives a balance of 1005 s.
  give_tokens(group_subject("games"), now_.date, 1000);
  views = engine->list_groups(now_);
  // The manual switch-off replaces the token reason rather than adding to it.
  EXPECT_EQ(views[0].reasons, std::vector<ReasonCode>{reason::ManuallyDisabled{now_.date}});
  EXPECT_FALSE(views[0].enabled);
  // The smallest of 1005 (balance), 3000 (longest run) and 3300 (3600 − 300 of quota left).
  EXPECT_EQ(views[0].max_run_if_started_now, secs(1005)) << "its own balance";
  // After this override the view shows the configured 3600 s without the earlier 1800 s.
  EXPECT_EQ(views[0].daily_quota, secs(3600));
}

// ---- internet status ----

TEST_F(ReadModelsTest, InternetStatusViewsListEachRequiredTargetOnce) {
  Policy policy;
  policy.service.internet.check = *InternetCheckTarget::parse("https://probe.example");
  Entry a = make_entry("a");
  a.internet.required = true;  // uses the service-wide check
  Entry b = make_entry("b");
  b.internet.required = true;
  b.internet.check = *InternetCheckTarget::parse("https://probe.example");
  Entry c = make_entry("c");
  c.internet.check = *InternetCheckTarget::parse("tcp://ignored.example:1");  // not required
  Entry d = make_entry("d");
  d.internet.required = true;
  d.internet.check = *InternetCheckTarget::parse("tcp://10.0.0.1:53");
  policy.entries = {a, b, c, d};
  build(policy);
  engine->set_internet_status(*InternetCheckTarget::parse("tcp://10.0.0.1:53"), true);
  // Targets are listed once each: "a" and "b" share one, "c" is absent because it is not required,
  // and only the target set above reports true.
  EXPECT_EQ(engine->internet_status_views(),
            (std::vector<InternetStatusView>{{"https://probe.example", false},
                                             {"tcp://10.0.0.1:53", true}}));
}

// ---- the state snapshot and its JSON ----

// Compares `actual` with the golden file `name`; KELVARIN_UPDATE_GOLDEN=1
// rewrites the file instead.
void expect_golden(const nlohmann::json& actual, const std::string& name) {
  // The macro supplies the directory that holds the golden files.
  const std::string path = std::string(KELVARIN_CORE_GOLDEN_DIR) + "/" + name;
  // Two-space indentation and a trailing newline, so the text matches the stored file byte for
  // byte.
  const std::string text = actual.dump(2) + "\n";
  // Any value whose first character is '1' switches to update mode.
  if (const char* update = std::getenv("KELVARIN_UPDATE_GOLDEN"); update && *update == '1') {
    // In update mode the file is overwritten and nothing is compared, so the test passes.
    std::ofstream(path) << text;
    return;
  }
  EXPECT_EQ(text, read_file(path)) << "golden file " << path;
}

TEST_F(ReadModelsTest, StateAndGroupsJsonArePinned) {
  Policy policy;
  policy.service.internet.check = *InternetCheckTarget::parse("https://probe.example");
  Group games = make_group("games");
  games.limits.daily_quota = mins(90);
  games.tokens = make_gate(mins(10));
  games.tokens->max_balance = mins(120);
  games.tokens->carry_over = true;
  Group books = make_group("books");
  books.availability.windows = {window(18, 0, 20, 0)};
  Entry game = make_entry("game");
  game.group = games.id;
  game.limits.max_run = mins(45);
  game.icon = "game-icon";
  game.warnings = {WarningThreshold{300, "5 minutes left", WarningSeverity::Warn}};
  Entry puzzle = make_entry("puzzle");
  puzzle.group = games.id;
  puzzle.tokens = make_gate(mins(5));
  puzzle.limits.cooldown = mins(15);
  Entry reader = make_entry("reader");
  reader.group = books.id;
  reader.disabled = true;
  reader.disabled_reason = "Broken for now";
  Entry web = make_entry("web");
  web.kind.value = kelvarin_api::types::FlatpakKind{"org.example.Browser", {}, {}};
  web.internet.required = true;
  policy.entries = {game, puzzle, reader, web};
  policy.groups = {games, books};
  build(policy);
  engine->set_internet_status(*policy.service.internet.check, true);
  give_tokens(group_subject("games"), now_.date, 3000, true);
  give_tokens(entry_subject("puzzle"), now_.date, 200);
  // 600 s of use by "puzzle" on the snapshot's day.
  use("puzzle", now_.date, 600);
  // Cooldown ends at 12:10, ten minutes after `now_`, so it is still running in the idle snapshot.
  ASSERT_TRUE(
      store->set_cooldown_until(entry_subject("puzzle"), at(2025, 6, 6, 12, 10)).has_value());
  // Lowers the books quota by 60 s for this day.
  override_day(group_subject("books"), now_.date, std::nullopt, -60);

  // Idle snapshot.
  clock->set(mono(0), now_);
  expect_golden(nlohmann::json(engine->get_state()), "state_idle.json");

  // A running session with a warning given, at 12:30.
  LaunchDecision decision = engine->request_launch(EntryId("game"), now_);
  ASSERT_TRUE(decision.approved());
  SessionPlan plan = *decision.plan();
  // A fixed session id keeps the golden output identical from run to run.
  plan.session_id = *SessionId::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  ASSERT_TRUE(engine->start_session(plan, now_, mono(0)).has_value());
  // Attaching moves the session from Launching to Running.
  ASSERT_TRUE(engine->attach_host_handle({100, 100, plan.session_id}));
  const LocalDateTime later = at(2025, 6, 6, 12, 41);
  // 41 min into a 45 min longest run leaves 4 min, which is under the 300 s threshold, so the
  // warning is issued at this tick.
  engine->tick(mono(41 * 60), later);
  // The clock is moved as well, because `get_state` reads the time from it.
  clock->set(mono(41 * 60), later);
  const ServiceStateSnapshot state = engine->get_state();
  EXPECT_EQ(state.entry_count, 4u);
  expect_golden(nlohmann::json(state), "state_running.json");
  expect_golden(nlohmann::json(engine->list_groups(later)), "groups.json");
}

}  // namespace
}  // namespace kelvarin_core::testing
