// Launch, stop and extend over the real engine and store, with the fake host.
#include <gtest/gtest.h>

#include <regex>

#include "kelvarin_config/policy.h"
#include "kelvarin_store/audit.h"
#include "kelvarin_testsupport/log_capture.h"
#include "service_fixture.h"

namespace kelvarin_management::testing {
namespace {

namespace host = kelvarin_host_api::traits;
using kelvarin_management::service::session_log_path;
using kelvarin_management::service::spawn_options;
using kelvarin_util::time::MonotonicInstant;

class SessionTest : public ServiceTest {
 protected:
  // Gathers the type names of up to 100 recent audits and reverses the order the store returns
  // them in, so the tests read back() as the newest kind.
  std::vector<std::string> audit_kinds() {
    std::vector<std::string> out;
    auto recent = store->get_recent_audits(100);
    EXPECT_TRUE(recent.has_value());
    for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
      out.emplace_back(kelvarin_store::audit::type_name(it->event));
    }
    return out;
  }
};

// ---- launch ----

TEST_F(SessionTest, AnUnknownIdIsDeniedAsNotFoundAndNothingStarts) {
  start(config(entry("a")));
  // Ids are matched case-sensitively, so "A" does not find entry "a".
  auto r = run(service->launch(EntryId("A")));
  ASSERT_TRUE(r.has_value());
  // An unknown id is a Denied outcome carrying a Disabled reason with the text "Entry not found".
  // It is not an error result.
  EXPECT_EQ(*r, (LaunchOutcome{LaunchOutcome::Denied{{api::reason::Disabled{"Entry not found"}}}}));
  EXPECT_TRUE(host->spawns.empty());
  EXPECT_TRUE(published.empty());
  // A refused launch leaves the engine without a session.
  EXPECT_FALSE(engine->current_session().has_value());
}

TEST_F(SessionTest, ARefusalCarriesTheEnginesReasonsAndIsAudited) {
  // The second argument of entry holds extra TOML keys for that entry; here they disable it and
  // give it a reason.
  start(config(entry("off", "disabled = true\ndisabled_reason = \"Broken\"")));
  auto r = run(service->launch(EntryId("off")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (LaunchOutcome{LaunchOutcome::Denied{{api::reason::Disabled{"Broken"}}}}));
  EXPECT_TRUE(host->spawns.empty());
  EXPECT_TRUE(published.empty());
  // A refusal publishes no event but is still written to the audit log.
  EXPECT_EQ(audit_kinds().back(), "launch_denied");
}

TEST_F(SessionTest, AnApprovedLaunchStartsOneProcessAndAnnouncesOnlyTheStart) {
  // The entry's own 600-second limit sets the deadline, and confirm_on_close is switched off so
  // that it can be checked on the event.
  start(config(entry("game", "limits = { max_run_seconds = 600 }\nconfirm_on_close = false")));
  auto approved = launch_ok("game");

  ASSERT_EQ(host->spawns.size(), 1u);
  EXPECT_EQ(host->spawns[0].session_id.to_string(), approved.session_id);
  EXPECT_EQ(host->spawns[0].kind, engine->policy().entries[0].kind);
  ASSERT_TRUE(engine->current_session().has_value());
  const auto& session = *engine->current_session();
  EXPECT_EQ(session.state, api::SessionState::Running);
  ASSERT_TRUE(session.host_handle.has_value());
  // The fake host answers the first spawn with pid 1000.
  EXPECT_EQ(session.host_handle->pid, 1000u);
  ASSERT_TRUE(approved.deadline.has_value());
  EXPECT_EQ(approved.deadline, session.deadline);
  // The clock does not move during the test, so the deadline is exactly wall time now plus 600 s.
  EXPECT_EQ(*approved.deadline, clock->wall_now().add(Duration::from_secs(600)));

  // A successful launch publishes only session_started. No state_changed follows, unlike a stop.
  EXPECT_EQ(event_types(), std::vector<std::string>{"session_started"});
  const auto& started = last_event<events::payload::SessionStarted>();
  EXPECT_EQ(started.session_id.to_string(), approved.session_id);
  EXPECT_EQ(started.entry_id, EntryId("game"));
  // Each entry made by the entry helper is labelled "Label " followed by its id.
  EXPECT_EQ(started.label, "Label game");
  EXPECT_EQ(started.deadline, approved.deadline);
  EXPECT_FALSE(started.confirm_on_close);
  EXPECT_EQ(audit_kinds().back(), "session_started");
}

// A service-wide default of 0 means no run limit, so entries without their own limit get no
// deadline.
const std::string kUnlimited = "[service]\ndefault_max_run_seconds = 0\n";

TEST_F(SessionTest, ASessionWithoutLimitHasNoDeadlineAnywhere) {
  start(config(kUnlimited + entry("free")));
  auto approved = launch_ok("free");
  EXPECT_FALSE(approved.deadline.has_value());
  EXPECT_FALSE(last_event<events::payload::SessionStarted>().deadline.has_value());
}

TEST_F(SessionTest, ASecondLaunchWhileOneRunsIsRefusedByTheEngine) {
  start(config(entry("a") + entry("b")));
  launch_ok("a");
  auto r = run(service->launch(EntryId("b")));
  ASSERT_TRUE(r.has_value());
  // A second launch yields a Denied outcome rather than an error. Its first reason code is
  // session_active, and no second process is spawned.
  const auto* denied = std::get_if<LaunchOutcome::Denied>(&r->value);
  ASSERT_NE(denied, nullptr);
  ASSERT_FALSE(denied->reasons.empty());
  EXPECT_EQ(denied->reasons[0].code(), "session_active");
  EXPECT_EQ(host->spawns.size(), 1u);
}

TEST_F(SessionTest, TwoLaunchesInFlightNeverBothStart) {
  start(config(entry("a") + entry("b")));
  std::optional<std::expected<LaunchOutcome, ManagementError>> second;
  // While the first launch waits for its process, a second one comes in.
  host->during_spawn = [&]() -> boost::asio::awaitable<void> {
    // The hook runs while the first launch awaits its spawn. The guard keeps the nested launch to
    // a single run, even if the hook were reached again.
    if (!second) second = co_await service->launch(EntryId("b"));
  };
  auto first = launch_ok("a");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value());
  const auto* denied = std::get_if<LaunchOutcome::Denied>(&(*second)->value);
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->reasons.at(0).code(), "session_active");
  ASSERT_EQ(host->spawns.size(), 1u);
  // The engine's session is the one from the first launch, so the second launch was refused before
  // it could spawn.
  EXPECT_EQ(engine->current_session()->plan.session_id.to_string(), first.session_id);
}

TEST_F(SessionTest, ASessionEndedWhileItsProcessStartsGetsThatProcessStopped) {
  // xwayland_native_resolution makes the launch apply the hidpi workaround, which the journal
  // records as "apply" and "restore".
  start(config(entry("a", "xwayland_native_resolution = true")));
  host->during_spawn = [&]() -> boost::asio::awaitable<void> {
    // Stopping from inside the spawn ends the session before launch gets its process back.
    auto stopped = co_await service->stop_current(api::StopMode::Graceful);
    EXPECT_TRUE(stopped.has_value());
  };
  auto r = run(service->launch(EntryId("a")));
  ASSERT_FALSE(r.has_value());
  // Because the session vanished during the spawn, launch reports a Conflict error instead of an
  // outcome.
  EXPECT_EQ(r.error().kind, ManagementErrorKind::Conflict);
  EXPECT_FALSE(engine->current_session().has_value());
  // The process the spawn returned (pid 1000) was stopped at once.
  ASSERT_EQ(host->stops.size(), 1u);
  EXPECT_EQ(host->stops[0].first.pid, 1000u);
  // The stop was requested as graceful, yet the orphaned process is killed by force.
  EXPECT_TRUE(host->stops[0].second.is_force());
  EXPECT_EQ(hidpi->journal.back(), "restore");
  // The stop announced the end; nobody was told of a start.
  EXPECT_EQ(event_types(), (std::vector<std::string>{"session_ended", "state_changed"}));
}

TEST_F(SessionTest, ASpawnFailureEndsTheSessionAndSaysSpawnFailedOnce) {
  start(config(entry("a", "xwayland_native_resolution = true")));
  host->during_spawn = [&]() -> boost::asio::awaitable<void> {
    // The workaround is on before the process starts.
    EXPECT_EQ(hidpi->journal, std::vector<std::string>{"apply"});
    co_return;
  };
  // The host's message is carried through: the error text is "Spawn failed: " followed by that
  // message.
  host->spawn_error = host::HostError::spawn_failed("no such file: /bin/true");
  kelvarin_testsupport::LogCapture log(spdlog::level::warn);
  auto r = run(service->launch(EntryId("a")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ManagementError::internal("Spawn failed: no such file: /bin/true"));
  // Exactly one warning is logged, and it repeats the error text.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning [kelvarin_management::service] Spawn "
                                                  "failed from management launch error=Spawn "
                                                  "failed: no such file: /bin/true"});
  EXPECT_EQ(hidpi->journal, (std::vector<std::string>{"apply", "restore"}));
  EXPECT_FALSE(engine->current_session().has_value());
  // No session_started or session_ended event is published. Only the state change tells listeners
  // that no session is running.
  EXPECT_EQ(event_types(), std::vector<std::string>{"state_changed"});
  EXPECT_FALSE(last_event<events::payload::StateChanged>().snapshot.current_session.has_value());
  const auto audits = audit_kinds();
  // The audit log still records both the start and the end of the failed session, as its last two
  // kinds.
  EXPECT_EQ(std::vector<std::string>(audits.end() - 2, audits.end()),
            (std::vector<std::string>{"session_started", "session_ended"}));
  // The engine is free for the next launch.
  host->spawn_error.reset();
  // Clearing the error and the hook, then launching again, shows that the failed spawn left no
  // session holding the engine.
  host->during_spawn = nullptr;
  launch_ok("a");
}

TEST_F(SessionTest, OtherHostErrorsAreNamedAsASpawnFailureToo) {
  start(config(entry("a")));
  // Host errors other than spawn_failed are also reported with the "Spawn failed: " prefix.
  host->spawn_error = host::HostError::unsupported_kind();
  auto r = run(service->launch(EntryId("a")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ManagementError::internal("Spawn failed: Unsupported entry kind"));
  // Restore runs even when nothing was applied.
  EXPECT_EQ(hidpi->journal, std::vector<std::string>{"restore"});
}

// ---- spawn options and log paths ----

TEST(SessionLogPath, NamesTheFileFromTheSanitisedIdAndTheLocalStartTime) {
  // The local time is fixed here, so the name's timestamp part, YYYYMMDD_HHMMSS, can be compared
  // exactly.
  const auto at = LocalDateTime::local_at(*LocalDate::from_ymd(2026, 3, 14), 7, 15, 2);
  // The slash and the space in the id both become underscores, so the file stays directly inside
  // the log directory.
  EXPECT_EQ(session_log_path("/logs/sessions", EntryId("My Game/2"), at),
            std::filesystem::path("/logs/sessions/My_Game_2_20260314_071502.log"));
  // Backslashes are replaced like slashes.
  EXPECT_EQ(session_log_path("/l", EntryId("a\\b c"), at).filename(), "a_b_c_20260314_071502.log");
  // Other characters stay, non-ASCII ones included; dots cannot climb out.
  EXPECT_EQ(session_log_path("/l", EntryId("../Über"), at),
            std::filesystem::path("/l/.._Über_20260314_071502.log"));
}

TEST_F(SessionTest, CapturedOutputGoesToAPerSessionLog) {
  // The log directory lies inside the fixture's directory, and the test passes it into the config.
  const std::string logs = (dir.path() / "child-logs").string();
  start(config("[service]\ncapture_child_output = true\nchild_log_dir = \"" + logs + "\"\n" +
               entry("My Game/2")));
  launch_ok("My Game/2");
  ASSERT_EQ(host->spawns.size(), 1u);
  const auto& path = host->spawns[0].options.log_path;
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path(), std::filesystem::path(logs));
  // The timestamp comes from the running clock, so only the shape of the filename is checked.
  EXPECT_TRUE(
      std::regex_match(path->filename().string(), std::regex(R"(My_Game_2_\d{8}_\d{6}\.log)")))
      << *path;
}

TEST_F(SessionTest, WithoutCaptureTheProcessKeepsTheDaemonsOutput) {
  start(config(entry("a")));
  launch_ok("a");
  // Without capture_child_output no log path is set.
  EXPECT_FALSE(host->spawns.at(0).options.log_path.has_value());
}

TEST_F(SessionTest, FirewallAndBrowserTablesBecomeTheirSpecs) {
  start(config(R"([[entries]]
id = "web"
label = "Web"
kind = { type = "flatpak", app_id = "com.google.Chrome" }
input_compat = ["touch_to_mouse"]
input_compat_options = { gamepad_deadzone = 0.25 }

[entries.browser]
profile_id = "child-web"
mode = "app"
start_url = "https://learning.example.org/"
url_allowlist = ["learning.example.org"]
url_blocklist = ["*"]
disable_extensions = false
wipe_on_exit = true

[entries.firewall]
default = "deny"
allow = ["10.0.0.0/8"]
deny = ["192.168.1.1"]
)"));
  launch_ok("web");
  const host::SpawnOptions& options = host->spawns.at(0).options;
  ASSERT_TRUE(options.firewall.has_value());
  // The allow and deny lists are copied in their TOML order, and default = "deny" makes
  // default_deny() true.
  EXPECT_EQ(*options.firewall, (host::FirewallSpec{{"10.0.0.0/8"}, {"192.168.1.1"}, false}));
  EXPECT_TRUE(options.firewall->default_deny());
  ASSERT_TRUE(options.browser.has_value());
  // The browser policy id is the entry id, not the profile_id.
  EXPECT_EQ(options.browser->policy_id(), "web");
  EXPECT_EQ(options.browser->profile_id, "child-web");
  EXPECT_EQ(options.browser->mode, api::BrowserMode::App);
  EXPECT_EQ(options.browser->start_url, "https://learning.example.org/");
  EXPECT_EQ(options.browser->url_allowlist, std::vector<std::string>{"learning.example.org"});
  EXPECT_EQ(options.browser->url_blocklist, std::vector<std::string>{"*"});
  // The TOML never sets disable_dev_tools, yet it comes out true.
  EXPECT_TRUE(options.browser->disable_dev_tools);
  EXPECT_FALSE(options.browser->disable_extensions);
  EXPECT_TRUE(options.browser->wipe_on_exit);
  EXPECT_EQ(options.input_compat,
            std::vector<api::InputCompatMode>{api::InputCompatMode::TouchToMouse});
  // The value 0.25 is exact in a float, so an equality check works.
  EXPECT_EQ(options.input_compat_options.gamepad_deadzone, 0.25f);
}

// ---- stop ----

TEST_F(SessionTest, AGracefulStopEndsTheSessionFirstAndThenStopsTheProcess) {
  start(config(entry("a", "xwayland_native_resolution = true")));
  launch_ok("a");
  // Clearing the launch's events leaves only the stop's events to compare.
  published.clear();
  std::vector<std::string> seen_at_stop;
  // on_stop runs when the host is asked to stop. The events captured at that moment prove the end
  // was announced before the process was stopped.
  host->on_stop = [&] { seen_at_stop = event_types(); };
  auto r = run(service->stop_current(api::StopMode::Graceful));
  ASSERT_TRUE(r.has_value());

  EXPECT_FALSE(engine->current_session().has_value());
  EXPECT_EQ(seen_at_stop, (std::vector<std::string>{"session_ended", "state_changed"}));
  EXPECT_EQ(last_event<events::payload::SessionEnded>().reason,
            api::SessionEndReason(api::end_reason::UserStop{}));
  ASSERT_EQ(host->stops.size(), 1u);
  // The graceful stop reaches the host with a grace period of 5 seconds.
  EXPECT_EQ(host->stops[0].second, host::HostStopMode::graceful(Duration::from_secs(5)));
  EXPECT_EQ(hidpi->journal, (std::vector<std::string>{"apply", "restore"}));
  EXPECT_EQ(audit_kinds().back(), "session_ended");
}

TEST_F(SessionTest, AForcedStopIsAnAdministratorsStop) {
  start(config(entry("a")));
  launch_ok("a");
  ASSERT_TRUE(run(service->stop_current(api::StopMode::Force)).has_value());
  // A forced stop counts as an admin stop, and the host gets a force stop.
  EXPECT_EQ(last_event<events::payload::SessionEnded>().reason,
            api::SessionEndReason(api::end_reason::AdminStop{}));
  ASSERT_EQ(host->stops.size(), 1u);
  EXPECT_TRUE(host->stops[0].second.is_force());
}

TEST_F(SessionTest, StoppingWithoutASessionIsNotFound) {
  start(config(entry("a")));
  // With no session, the error is not_found and neither the host nor the event channel is touched.
  EXPECT_EQ(run(service->stop_current(api::StopMode::Graceful)).error(),
            ManagementError::not_found("No active session"));
  EXPECT_TRUE(published.empty());
  EXPECT_TRUE(host->stops.empty());
}

TEST_F(SessionTest, AFailedHostStopIsReportedAfterTheSessionWasEnded) {
  start(config(entry("a")));
  launch_ok("a");
  host->stop_error = host::HostError::stop_failed("kill: operation not permitted");
  auto r = run(service->stop_current(api::StopMode::Force));
  ASSERT_FALSE(r.has_value());
  // The host's failure is returned as an internal "Stop failed: " error, but only after the
  // session has been ended and announced.
  EXPECT_EQ(r.error(), ManagementError::internal("Stop failed: kill: operation not permitted"));
  EXPECT_FALSE(engine->current_session().has_value());
  EXPECT_EQ(event_types(),
            (std::vector<std::string>{"session_started", "session_ended", "state_changed"}));
}

// ---- extend and reduce ----

TEST_F(SessionTest, ExtendingMovesTheDeadlineAndAnnouncesTheState) {
  start(config(entry("a", "limits = { max_run_seconds = 600 }")));
  auto approved = launch_ok("a");
  published.clear();

  // Extending by 0 returns the unchanged deadline, yet it is still audited as session_extended and
  // publishes a state_changed.
  auto zero = run(service->extend_current(0));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, approved.deadline);
  EXPECT_EQ(audit_kinds().back(), "session_extended");

  auto later = run(service->extend_current(300));
  ASSERT_TRUE(later.has_value() && later->has_value());
  // Example: a deadline of launch + 600 s moves to launch + 900 s.
  EXPECT_EQ(**later, approved.deadline->add(Duration::from_secs(300)));
  EXPECT_EQ(engine->current_session()->deadline, **later);
  // One state_changed per call, including the call that extended by zero.
  EXPECT_EQ(event_types(), (std::vector<std::string>{"state_changed", "state_changed"}));
  EXPECT_EQ(last_event<events::payload::StateChanged>().snapshot.current_session->deadline,
            **later);
}

TEST_F(SessionTest, ReducingNeverLeavesLessThanFiveSeconds) {
  start(config(entry("a", "limits = { max_run_seconds = 20 }")));
  launch_ok("a");
  clock->advance(Duration::from_secs(3));
  // With a 20 s limit, 17 s remain after 3 s. A cut of 30 s would land in the past, so the
  // deadline clamps to now + 5 s. The minimum int64 clamps the same way without overflowing.
  for (std::int64_t cut : {std::int64_t{-30}, std::numeric_limits<std::int64_t>::min()}) {
    auto r = run(service->extend_current(cut));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(**r, clock->wall_now().add(Duration::from_secs(5))) << cut;
  }
}

TEST_F(SessionTest, AHugeExtensionSaturatesInsteadOfFailing) {
  start(config(entry("a", "limits = { max_run_seconds = 20 }")));
  launch_ok("a");
  // The largest int64 saturates at kLatestWallDeadlineUnix instead of overflowing.
  auto r = run(service->extend_current(std::numeric_limits<std::int64_t>::max()));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, LocalDateTime::from_unix(kelvarin_core::session::kLatestWallDeadlineUnix));
  // The state still reads and writes.
  EXPECT_TRUE(run(service->current_session()).has_value());
}

TEST_F(SessionTest, ExtendingASessionWithoutDeadlineAnswersNoneAndStillAnnounces) {
  start(config(kUnlimited + entry("a")));
  launch_ok("a");
  published.clear();
  // A session without a deadline returns an empty deadline from extend, but still publishes a
  // state_changed.
  auto r = run(service->extend_current(60));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(event_types(), std::vector<std::string>{"state_changed"});
}

TEST_F(SessionTest, ExtendingWithoutASessionIsNotFound) {
  start(config(entry("a")));
  // Extending with no session is not_found and publishes nothing.
  EXPECT_EQ(run(service->extend_current(60)).error(),
            ManagementError::not_found("No active session"));
  EXPECT_TRUE(published.empty());
}

}  // namespace
}  // namespace kelvarin_management::testing
