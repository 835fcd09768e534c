// The management methods through the real daemon and its socket, as the
// on-device shell and an administrator's tools use them: launch, stop,
// extend, overrides, tokens, usage reports, reload and logout, with the
// events each publishes.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "kelvarin_store/sqlite.h"
#include "kelvarin_util/time.h"

namespace kelvarind_e2e {
namespace {

using kelvarin_util::time::LocalDateTime;

// Linear search over a list of audit type names; the tests only need to know whether a type
// appears at all, not how often.
bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Each test starts one daemon whose config holds three entries, with one connection for calls and
// one subscribed to events. ok() and err() send a call and return the body under result.ok or
// result.err, recording a failure when the other branch comes back.
class ManagementE2e : public DaemonTest {
 protected:
  // A long-running entry, a token-gated one and a disabled one, each running
  // this test's own copy of sleep.
  std::string config_text(const std::string& more = "") const {
    // The gated entry earns tokens from sleeper and caps its balance at 600 s, which is the cap
    // TokenAdjustmentsStopAtTheCap hits. `more` is appended after the three entries, so the reload
    // test can add a fourth one.
    return "config_version = 1\n[service]\ndefault_max_run_seconds = 600\n"
           "[service.display]\ndocking_enabled = false\n\n" +
           program_entry("sleeper", sleep_, {"300"}) +
           program_entry("gated", sleep_, {"300"},
                         "tokens = { from = [\"sleeper\"], max_balance_seconds = 600 }") +
           program_entry("off", sleep_, {"300"}, "disabled = true\ndisabled_reason = \"Broken\"") +
           more;
  }

  // The daemon is started with the config before the clients are made, because both clients
  // connect to its socket path.
  void start_daemon() {
    start(config_text());
    client_ = std::make_unique<IpcClient>(tree.socket_path());
    events_ = subscriber();
  }

  json ok(const std::string& method, const json& params = json::object()) {
    json response = client_->call(method, params);
    EXPECT_TRUE(response["result"].contains("ok")) << method << ": " << response.dump();
    return response["result"]["ok"];
  }
  json err(const std::string& method, const json& params = json::object()) {
    json response = client_->call(method, params);
    EXPECT_TRUE(response["result"].contains("err")) << method << ": " << response.dump();
    return response["result"]["err"];
  }
  // The payload types of the events up to and including the first `type`.
  std::vector<std::string> types_until(const std::string& type) {
    std::vector<std::string> out;
    // events_until returns every event up to and including the first of `type`, so back() of this
    // list is that event's type.
    for (const json& e : events_->events_until(type)) out.push_back(IpcClient::type_of(e));
    return out;
  }
  bool wait_until_gone() {
    // Polls up to kPatience until no process runs this test's private sleep binary, so sleep
    // processes outside the test never count.
    return kelvarin_testsupport::wait_until([&] { return pids_running(sleep_).empty(); },
                                            kPatience);
  }

  // A private copy of sleep, so pids_running(sleep_) finds only the programs this daemon launched.
  std::filesystem::path sleep_ = tree.private_program("/bin/sleep");
  std::unique_ptr<IpcClient> client_;
  // The subscriber connection: events are read from here, while calls go through client_.
  std::unique_ptr<IpcClient> events_;
};

TEST_F(ManagementE2e, LaunchAnswersApprovedOrDeniedWithTheirExactBodies) {
  start_daemon();
  // An unknown id is not a call error: it is answered as Denied with code "disabled" and the
  // reason "Entry not found".
  EXPECT_EQ(ok("launch", {{"id", "nobody"}}).dump(),
            R"({"Denied":{"reasons":[{"code":"disabled","reason":"Entry not found"}]}})");
  // A disabled entry is denied with the disabled_reason from its config as the reason.
  EXPECT_EQ(ok("launch", {{"id", "off"}}).dump(),
            R"({"Denied":{"reasons":[{"code":"disabled","reason":"Broken"}]}})");

  // Parameters given as a positional array are accepted as well as an object; here the id alone.
  const json approved = ok("launch", json::array({"sleeper"}));
  ASSERT_TRUE(approved.contains("Approved")) << approved.dump();
  const json& body = approved["Approved"];
  // Approved carries exactly two keys, session_id and deadline.
  ASSERT_EQ(body.size(), 2u);
  const std::string session_id = body["session_id"].get<std::string>();
  // Version-4 UUID shape: "4" starts the third group and 8, 9, a or b starts the fourth.
  EXPECT_TRUE(std::regex_match(session_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                      "[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const auto deadline = LocalDateTime::parse_rfc3339(body["deadline"].get<std::string>());
  ASSERT_TRUE(deadline.has_value());
  // The body's keys stand in ascending order.
  EXPECT_LT(approved.dump().find("\"deadline\""), approved.dump().find("\"session_id\""));

  auto seen = events_->events_until("session_started");
  const json& started = seen.back()["payload"];
  EXPECT_EQ(started["session_id"], session_id);
  EXPECT_EQ(started["entry_id"], "sleeper");
  EXPECT_EQ(started["label"], "sleeper");
  EXPECT_EQ(started["deadline"], body["deadline"]);
  EXPECT_FALSE(pids_running(sleep_).empty());

  // One session at a time.
  const json second = ok("launch", {{"id", "gated"}});
  // A second launch while a session runs is denied with session_active, and the running session
  // stays current.
  ASSERT_TRUE(second.contains("Denied")) << second.dump();
  EXPECT_EQ(second["Denied"]["reasons"][0]["code"], "session_active");
  EXPECT_EQ(ok("current_session")["session_id"], session_id);
}

TEST_F(ManagementE2e, StopEndsTheSessionGracefullyOrByForce) {
  start_daemon();
  ok("launch", {{"id", "sleeper"}});
  ASSERT_EQ(types_until("session_started").back(), "session_started");
  // Without a mode the stop is graceful and ends with reason user_stop; mode "force" ends with
  // admin_stop instead.
  EXPECT_EQ(ok("stop_current"), json(nullptr));
  auto seen = events_->events_until("session_ended");
  EXPECT_EQ(seen.back()["payload"]["reason"], json({{"type", "user_stop"}}));
  // Right after session_ended the daemon publishes a state snapshot.
  EXPECT_EQ(IpcClient::type_of(events_->next_event()), "state_changed");
  EXPECT_TRUE(wait_until_gone());

  ok("launch", {{"id", "sleeper"}});
  EXPECT_EQ(ok("stop_current", {{"mode", "force"}}), json(nullptr));
  seen = events_->events_until("session_ended");
  EXPECT_EQ(seen.back()["payload"]["reason"], json({{"type", "admin_stop"}}));
  EXPECT_TRUE(wait_until_gone());

  // Once both sessions have ended there is nothing to stop, which is answered as not_found.
  EXPECT_EQ(err("stop_current"), json({{"code", "not_found"}, {"message", "No active session"}}));
  // The audit table in the database is polled until it holds exactly one session_ended row per
  // stop.
  EXPECT_TRUE(kelvarin_testsupport::wait_until(
      [&] {
        const auto audits = audit_types(tree.db_path());
        return std::count(audits.begin(), audits.end(), "session_ended") == 2;
      },
      kPatience));
}

TEST_F(ManagementE2e, ExtendAndReduceMoveTheDeadline) {
  start_daemon();
  EXPECT_EQ(err("extend_current", {{"seconds", 60}}),
            json({{"code", "not_found"}, {"message", "No active session"}}));
  const json approved = ok("launch", {{"id", "sleeper"}});
  const auto deadline =
      *LocalDateTime::parse_rfc3339(approved["Approved"]["deadline"].get<std::string>());

  const json extended = ok("extend_current", {{"seconds", 120}});
  ASSERT_TRUE(extended["new_deadline"].is_string()) << extended.dump();
  // Extending adds exactly the given seconds: an extension of 120 moves the deadline to the launch
  // deadline plus 120 s.
  EXPECT_EQ(*LocalDateTime::parse_rfc3339(extended["new_deadline"].get<std::string>()),
            deadline.add_seconds(120));
  EXPECT_EQ(types_until("state_changed").back(), "state_changed");

  const auto before = kelvarin_util::time::now();
  // A reduction far past now does not put the deadline in the past. It lands within a few seconds
  // of now: at least 4 s after `before` and at most 5 s after the reply.
  const json reduced = ok("extend_current", {{"seconds", -100000}});
  const auto cut = *LocalDateTime::parse_rfc3339(reduced["new_deadline"].get<std::string>());
  EXPECT_GE(cut, before.add_seconds(4));
  EXPECT_LE(cut, kelvarin_util::time::now().add_seconds(5));
  EXPECT_TRUE(kelvarin_testsupport::wait_until(
      [&] { return contains(audit_types(tree.db_path()), "session_extended"); }, kPatience));
}

TEST_F(ManagementE2e, AnOverrideUpsertedTwiceKeepsItsCreationTime) {
  start_daemon();
  // An upsert with neither availability nor quota_delta_seconds is refused as bad_request.
  EXPECT_EQ(err("upsert_override", {{"id", "sleeper"}}),
            json({{"code", "bad_request"},
                  {"message",
                   "At least one of 'availability' or 'quota_delta_seconds' must be provided"}}));
  const json first = ok("upsert_override", {{"id", "sleeper"}, {"quota_delta_seconds", -600}});
  EXPECT_EQ(first["availability"], json(nullptr));
  EXPECT_EQ(first["quota_delta_seconds"], -600);
  EXPECT_EQ(types_until("state_changed").back(), "state_changed");

  // The positional upsert for the same id replaces both fields (availability false, quota delta
  // null), but created_at stays that of the first upsert.
  const json second = ok("upsert_override", json::array({"sleeper", nullptr, false, nullptr}));
  EXPECT_EQ(second["created_at"], first["created_at"]);
  EXPECT_EQ(second["availability"], false);
  EXPECT_EQ(second["quota_delta_seconds"], json(nullptr));
  EXPECT_EQ(ok("get_override", {{"id", "sleeper"}}), second);
  EXPECT_EQ(ok("list_overrides"), json::array({second}));

  // Disabled for today: a launch is refused.
  const json denied = ok("launch", {{"id", "sleeper"}});
  // Availability false keeps the entry from being launched today.
  EXPECT_TRUE(denied.contains("Denied")) << denied.dump();

  // The first delete removes the override; the second finds none and answers deleted false rather
  // than an error.
  EXPECT_EQ(ok("delete_override", {{"id", "sleeper"}}), json({{"deleted", true}}));
  EXPECT_EQ(ok("delete_override", {{"id", "sleeper"}}), json({{"deleted", false}}));
  EXPECT_EQ(ok("get_override", {{"id", "sleeper"}}), json(nullptr));
}

TEST_F(ManagementE2e, TokenAdjustmentsStopAtTheCap) {
  start_daemon();
  // Balances come back as secs/nanos objects; 120 s from zero gives 120.
  EXPECT_EQ(ok("adjust_tokens", {{"id", "gated"}, {"delta_seconds", 120}})["balance"],
            json({{"secs", 120}, {"nanos", 0}}));
  EXPECT_EQ(types_until("state_changed").back(), "state_changed");
  // 120 + 5000 would be 5120 s, but the balance stops at the configured max_balance_seconds of
  // 600.
  const json capped = ok("adjust_tokens", json::array({"gated", 5000}));
  EXPECT_EQ(capped["balance"], json({{"secs", 600}, {"nanos", 0}}));
  EXPECT_EQ(capped["max_balance"], json({{"secs", 600}, {"nanos", 0}}));
  EXPECT_EQ(err("adjust_tokens", {{"id", "group:none"}, {"delta_seconds", 1}}),
            json({{"code", "not_found"}, {"message", "No entry or group 'group:none'"}}));
  // An entry that exists but has no token gate is refused as unprocessable, unlike an unknown id,
  // which is not_found.
  EXPECT_EQ(err("adjust_tokens", {{"id", "sleeper"}, {"delta_seconds", 1}}),
            json({{"code", "unprocessable"},
                  {"message", "'sleeper' has no token gate, so it has no balance to adjust"}}));
  EXPECT_TRUE(kelvarin_testsupport::wait_until(
      [&] { return contains(audit_types(tree.db_path()), "tokens_adjusted"); }, kPatience));
}

TEST_F(ManagementE2e, UsageReportsAreSortedByDayThenEntry) {
  // Usage of earlier days, recorded before the daemon starts.
  std::filesystem::create_directories(tree.data_dir());
  std::filesystem::permissions(tree.data_dir(), std::filesystem::perms::owner_all);
  {
    // Usage is written straight into the store's database before the daemon starts; the store is
    // closed at the end of the block.
    auto store = kelvarin_store::sqlite::SqliteStore::open(tree.db_path());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    const auto d1 = *kelvarin_util::time::LocalDate::parse("2025-06-01");
    const auto d2 = *kelvarin_util::time::LocalDate::parse("2025-06-02");
    // Each entry gets 60 s on the second day, written before 30 s on the first, so the reply's
    // order cannot come from insertion order.
    for (const char* id : {"sleeper", "gated"}) {
      ASSERT_TRUE((*store)
                      ->add_usage(kelvarin_util::ids::EntryId(id), d2,
                                  kelvarin_util::time::Duration::from_secs(60))
                      .has_value());
      ASSERT_TRUE((*store)
                      ->add_usage(kelvarin_util::ids::EntryId(id), d1,
                                  kelvarin_util::time::Duration::from_secs(30))
                      .has_value());
    }
  }
  start_daemon();
  const json rows = ok("usage_all", {{"from", "2025-06-01"}, {"to", "2025-06-02"}});
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  std::vector<std::string> order;
  for (const json& r : rows) {
    order.push_back(r["date"].get<std::string>() + " " + r["entry_id"].get<std::string>());
  }
  // Rows are sorted by date first, then by entry id, so gated comes before sleeper on each day.
  EXPECT_EQ(order, (std::vector<std::string>{"2025-06-01 gated", "2025-06-01 sleeper",
                                             "2025-06-02 gated", "2025-06-02 sleeper"}));
  // A row has exactly date, duration_seconds, entry_id and label; the first row is gated's 30 s on
  // the first day.
  EXPECT_EQ(rows[0], json({{"date", "2025-06-01"},
                           {"duration_seconds", 30},
                           {"entry_id", "gated"},
                           {"label", "gated"}}));
  // Positional id, from, to: only sleeper's row of 2025-06-02 falls in that range.
  EXPECT_EQ(ok("usage_entry", json::array({"sleeper", "2025-06-02", "2025-06-30"})).size(), 1u);
  EXPECT_EQ(err("usage_all", {{"from", "2025-06-02"}, {"to", "2025-06-01"}}),
            json({{"code", "bad_request"}, {"message", "`from` must not be after `to`"}}));
  EXPECT_EQ(err("usage_entry", {{"id", "nobody"}}),
            json({{"code", "not_found"}, {"message", "No entry with id 'nobody'"}}));
}

TEST_F(ManagementE2e, ReloadRefusesABrokenFileAndTakesAValidOne) {
  start_daemon();
  // "[[entries]" is an unclosed table header, so parsing fails and the daemon keeps its three
  // loaded entries.
  tree.replace_config("config_version = 1\n[[entries]\n");
  const json broken = err("reload_config");
  EXPECT_EQ(broken["code"], "unprocessable");
  EXPECT_TRUE(broken["message"].get<std::string>().starts_with("Failed to parse TOML: "))
      << broken.dump();
  EXPECT_EQ(ok("service_state")["entries"].size(), 3u);

  tree.replace_config(config_text(program_entry("extra", sleep_, {"300"})));
  // The valid file adds "extra", and the reply counts the entries now loaded: 4.
  EXPECT_EQ(ok("reload_config"), json({{"entry_count", 4}}));
  // The reload is announced, the snapshot after it.
  auto seen = events_->events_until("policy_reloaded");
  EXPECT_EQ(seen.back()["payload"]["entry_count"], 4);
  // After policy_reloaded, the next event is the state snapshot.
  EXPECT_EQ(IpcClient::type_of(events_->next_event()), "state_changed");
  EXPECT_EQ(ok("service_state")["entries"].size(), 4u);
}

TEST_F(ManagementE2e, ParameterErrorsAreAnsweredAndRunNothing) {
  start_daemon();
  EXPECT_EQ(err("launch"), json({{"code", "invalid_params"}, {"message", "missing field `id`"}}));
  EXPECT_EQ(err("launch", nullptr),
            json({{"code", "invalid_params"},
                  {"message", "invalid type: null, expected struct Params"}}));
  // A step of 300 does not fit in an unsigned byte (0 to 255), so it is rejected while the
  // parameters are read.
  EXPECT_EQ(
      err("volume_up", {{"step", 300}}),
      json({{"code", "invalid_params"}, {"message", "invalid value: integer `300`, expected u8"}}));
  // Method names are matched case-sensitively: "Launch" is unknown.
  EXPECT_EQ(err("Launch", {{"id", "sleeper"}}),
            json({{"code", "method_not_found"}, {"message", "unknown method 'Launch'"}}));
  // None of the refused calls started a session or a process.
  EXPECT_EQ(ok("current_session"), json(nullptr));
  EXPECT_TRUE(pids_running(sleep_).empty());
}

TEST_F(ManagementE2e, LogoutEndsTheDaemon) {
  start_daemon();
  ok("launch", {{"id", "sleeper"}});
  // Logout ends the daemon with exit code 0; the running session's program is gone afterwards and
  // the last audit row is service_stopped.
  EXPECT_EQ(ok("logout"), json(nullptr));
  const auto status = daemon->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(wait_until_gone());
  EXPECT_EQ(audit_types(tree.db_path()).back(), "service_stopped");
}

}  // namespace
}  // namespace kelvarind_e2e
