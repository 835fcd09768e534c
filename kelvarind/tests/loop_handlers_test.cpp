// The main loop's handlers against the real engine, an in-memory store and
// the fake host: what each source makes the daemon do and publish.

#include "kelvarind/loop_handlers.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "kelvarin_config/config.h"
#include "kelvarin_store/audit.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/fake_host.h"
#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace kelvarind::loop_handlers {
namespace {

namespace asio = boost::asio;
namespace host = kelvarin_host_api::traits;
namespace core = kelvarin_core::events;
using kelvarin_api::events::Event;
using kelvarin_util::time::MonotonicInstant;

constexpr const char* kConfig = R"(config_version = 1
[[entries]]
id = "paint"
label = "Paint"
kind = { type = "process", command = "/bin/true" }
limits = { max_run_seconds = 600 }
)";

// Fixture shared by every handler test: a real engine built from kConfig over FakeStore and
// FakeHostAdapter, plus a LoopContext whose event sink records each published payload's type name.
// Members initialise in declaration order, so io_ exists before host_ and bus_ take its executor,
// and dir_ exists before config_path_ is built from its path.
class Handlers : public ::testing::Test {
 protected:
  Handlers() {
    // The temporary stream is flushed and closed at the end of this statement, so the file on disk
    // holds the full policy before any reload test reads it.
    std::ofstream(config_path_) << kConfig;
    auto policy = kelvarin_config::parse_config(kConfig);
    // gtest's ASSERT_* cannot be used in a constructor because it needs a void return, so a parse
    // failure is only reported here.
    EXPECT_TRUE(policy.has_value());
    // The engine writes its audit records to the same store_ that tests later read through
    // store_->audits().
    engine_ = std::make_shared<CoreEngine>(std::move(*policy), store_, host_->capabilities());
    // The context lives in an optional because it can only be built once engine_ exists; every
    // test passes *ctx_ to the handler under test.
    ctx_.emplace(LoopContext{
        std::make_shared<kelvarin_util::runtime::AsyncMutex>(io_.get_executor()), engine_, host_,
        std::make_shared<host::NoOpHidpiController>(),
        kelvarin_api::channels::EventSink(
            [this](const Event& e) {
              // Only the payload's type name is kept, so a test compares the kinds and order of
              // what was published, for example {"session_ended", "state_changed"}.
              published_.push_back(std::string(kelvarin_api::events::type_name(e.payload)));
            },
            bus_),
        config_path_});
  }

  // Starts a session of "paint" as the management service would; with
  // `attach`, the host's handle is given to it.
  host::HostSessionHandle start_session(bool attach = true) {
    // One wall-clock instant serves both the launch request and the session start.
    const auto now = kelvarin_util::time::now();
    auto decision = engine_->request_launch(kelvarin_util::ids::EntryId("paint"), now);
    EXPECT_TRUE(decision.approved());
    auto plan = *decision.plan();
    EXPECT_TRUE(engine_->start_session(plan, now, MonotonicInstant::now()).has_value());
    // The handle takes its session id from the approved plan, so stale-event tests can tell it
    // apart from a freshly generated id.
    host::HostSessionHandle handle{4242, 4242, plan.session_id};
    // Without attach the engine has no host handle, which lets the expiry test check that no stop
    // is attempted.
    if (attach) {
      EXPECT_TRUE(engine_->attach_host_handle(handle));
    }
    // The handle is returned even when unattached, so callers can still build events from its
    // session_id.
    return handle;
  }

  // Drives the coroutine on io_ until it finishes, so every assertion after run() sees the
  // handler's complete effect.
  void run(asio::awaitable<void> work) {
    kelvarin_testsupport::run_coroutine(io_, std::move(work));
  }

  asio::io_context io_;
  kelvarin_testsupport::TempDir dir_;
  std::filesystem::path config_path_ = dir_.path() / "config.toml";
  std::shared_ptr<kelvarin_testsupport::FakeStore> store_ =
      std::make_shared<kelvarin_testsupport::FakeStore>();
  std::shared_ptr<kelvarin_testsupport::FakeHostAdapter> host_ =
      std::make_shared<kelvarin_testsupport::FakeHostAdapter>(io_.get_executor());
  kelvarin_api::channels::EventBus bus_ =
      kelvarin_api::channels::make_event_bus(io_.get_executor());
  std::shared_ptr<CoreEngine> engine_;
  std::optional<LoopContext> ctx_;
  // Filled by the event sink, in publication order.
  std::vector<std::string> published_;
};

// With the host's stop failing, expiry makes two stop calls on the same handle: first graceful
// with kStopGrace, then forced. Exactly one session_expiring event is published.
TEST_F(Handlers, ExpiryStopsGracefullyThenByForceThenAnnounces) {
  auto handle = start_session();
  host_->stop_error = host::HostError::stop_failed("still running");
  run(handle_core_event(*ctx_, core::SessionExpiring{handle.session_id}));
  ASSERT_EQ(host_->stops.size(), 2u);
  EXPECT_EQ(host_->stops[0].first, handle);
  EXPECT_EQ(host_->stops[0].second, host::HostStopMode::graceful(kStopGrace));
  EXPECT_TRUE(host_->stops[1].second.is_force());
  EXPECT_EQ(published_, (std::vector<std::string>{"session_expiring"}));
  // The session ends only when the host reports the exit.
  EXPECT_TRUE(engine_->current_session().has_value());
}

// An unattached session still gets its expiry announced, but the host is never asked to stop
// anything.
TEST_F(Handlers, ExpiryWithoutHandleIsAnnouncedWithoutStop) {
  auto handle = start_session(/*attach=*/false);
  run(handle_core_event(*ctx_, core::SessionExpiring{handle.session_id}));
  EXPECT_TRUE(host_->stops.empty());
  EXPECT_EQ(published_, (std::vector<std::string>{"session_expiring"}));
}

// A generated id that matches no running session: both the expiry and the exit for it are ignored,
// with no stop, no event, and the current session left in place.
TEST_F(Handlers, StaleExpiryAndStaleExitChangeNothing) {
  auto handle = start_session();
  const auto old_session = kelvarin_util::ids::SessionId::generate();
  run(handle_core_event(*ctx_, core::SessionExpiring{old_session}));
  // The exit names pid 99 and the stale session, with status code 0, not signaled.
  run(handle_host_event(*ctx_, host::host_event::Exited{{99, 99, old_session}, {0, false, {}}}));
  EXPECT_TRUE(host_->stops.empty());
  EXPECT_TRUE(published_.empty());
  ASSERT_TRUE(engine_->current_session().has_value());
  EXPECT_EQ(engine_->current_session()->plan.session_id, handle.session_id);
}

// The exit of the current session publishes session_ended and then state_changed, clears the
// engine's session, and leaves session_ended as the store's newest audit record.
TEST_F(Handlers, ExitOfTheCurrentSessionEndsAndSettlesIt) {
  auto handle = start_session();
  // Status {3, false, {}} is exit code 3, not signaled; the log test below checks it formatted as
  // "code: Some(3), signaled: false, signal: None".
  run(handle_host_event(*ctx_, host::host_event::Exited{handle, {3, false, {}}}));
  EXPECT_EQ(published_, (std::vector<std::string>{"session_ended", "state_changed"}));
  EXPECT_FALSE(engine_->current_session().has_value());
  auto audits = store_->audits();
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(kelvarin_store::audit::type_name(audits.back().event), "session_ended");
}

TEST_F(Handlers, ReadinessPublishesOnlyChanges) {
  using kelvarin_api::types::EntryKindTag;
  // Three readiness events give two state_changed. The first false counts as a change from the
  // starting readiness, the repeated false publishes nothing, and true is another change.
  run(handle_host_event(*ctx_, host::host_event::KindReadinessChanged{EntryKindTag::Steam, false}));
  run(handle_host_event(*ctx_, host::host_event::KindReadinessChanged{EntryKindTag::Steam, false}));
  run(handle_host_event(*ctx_, host::host_event::KindReadinessChanged{EntryKindTag::Steam, true}));
  EXPECT_EQ(published_, (std::vector<std::string>{"state_changed", "state_changed"}));
}

// The capture starts before the session, so every line the handlers write is counted. The expected
// texts are exact, including their key=value fields.
TEST_F(Handlers, ReactionsToTheHostLogTheirLines) {
  kelvarin_testsupport::LogCapture log;
  auto handle = start_session();
  const std::string session = handle.session_id.to_string();
  host_->stop_error = host::HostError::stop_failed("still running");
  run(handle_core_event(*ctx_, core::SessionExpiring{handle.session_id}));
  EXPECT_EQ(log.count("info [kelvarind] Session expired, stopping session_id=" + session), 1u);
  EXPECT_EQ(log.count("warning [kelvarind] Failed to stop session gracefully, forcing "
                      "error=Stop failed: still running"),
            1u);

  run(handle_host_event(*ctx_, host::host_event::Exited{handle, {3, false, {}}}));
  EXPECT_EQ(
      log.count("info [kelvarind] Host process exited - will end session session_id=" + session +
                " status=ExitStatus { code: Some(3), signaled: false, signal: None }"),
      1u);

  using kelvarin_api::types::EntryKindTag;
  run(handle_host_event(*ctx_, host::host_event::KindReadinessChanged{EntryKindTag::Steam, false}));
  run(handle_host_event(*ctx_, host::host_event::KindReadinessChanged{EntryKindTag::Steam, false}));
  // A substring count: two identical readiness events produce a single logged line, because only a
  // change is logged.
  EXPECT_EQ(log.count("Activity kind readiness changed"), 1u) << "only a change is logged";
  EXPECT_EQ(log.count("info [kelvarind] Activity kind readiness changed kind=steam ready=false"),
            1u);
}

TEST_F(Handlers, ReloadKeepsThePolicyOnErrorsAndReplacesItOtherwise) {
  // A malformed table header, a different config_version, and an empty file; the loop then also
  // tries a missing file. None of these may replace the policy or publish anything.
  for (const char* broken : {"config_version = 1\n[[entries]\n", "config_version = 2\n", ""}) {
    std::ofstream(config_path_) << broken;
    run(handle_config_reload(*ctx_));
  }
  std::filesystem::remove(config_path_);
  run(handle_config_reload(*ctx_));
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(engine_->policy().entries.size(), 1u);

  // The original policy plus a second entry. Its reload publishes policy_reloaded and then
  // state_changed, and the engine ends up with two entries.
  std::ofstream(config_path_) << std::string(kConfig) +
                                     "[[entries]]\nid = \"more\"\nlabel = \"More\"\n"
                                     "kind = { type = \"process\", command = \"/bin/true\" }\n";
  run(handle_config_reload(*ctx_));
  EXPECT_EQ(published_, (std::vector<std::string>{"policy_reloaded", "state_changed"}));
  EXPECT_EQ(engine_->policy().entries.size(), 2u);
}

// Shutdown stops the session once, ends it, attempts a logout despite the logout error, runs the
// steam stopper, and writes service_stopped as the very last audit record.
TEST_F(Handlers, ShutdownStopsSettlesLogsOutAndRecordsTheStopLast) {
  auto handle = start_session();
  host_->stop_error = host::HostError::stop_failed("stuck");  // only a warning
  host_->logout_error = host::HostError::internal("swaymsg exit failed: gone");
  bool steam_stopped = false;
  auto stop_steam = [&]() -> asio::awaitable<void> {
    steam_stopped = true;
    co_return;
  };
  // No server tasks are passed here; the next test fills those two slots with the http and ble
  // tasks.
  ShutdownParts parts{store_, stop_steam, std::nullopt, std::nullopt, {}};
  run(shutdown_sequence(*ctx_, std::move(parts)));

  // A failed graceful stop at shutdown is not followed by a forced one, unlike on expiry.
  ASSERT_EQ(host_->stops.size(), 1u);  // no forced stop at shutdown
  EXPECT_EQ(host_->stops[0].second, host::HostStopMode::graceful(kStopGrace));
  EXPECT_EQ(host_->logouts, 1);
  EXPECT_TRUE(steam_stopped);
  EXPECT_FALSE(engine_->current_session().has_value());
  auto audits = store_->audits();
  ASSERT_GE(audits.size(), 2u);
  EXPECT_EQ(kelvarin_store::audit::type_name(audits.back().event), "service_stopped");
  // The ASSERT_GE above guarantees at least two records, so this index cannot underflow.
  const auto& ended = audits[audits.size() - 2].event;
  ASSERT_EQ(kelvarin_store::audit::type_name(ended), "session_ended");
  // The settled session's end record names service_shutdown as its reason.
  EXPECT_EQ(std::get<kelvarin_store::audit::SessionEnded>(ended).reason.type(), "service_shutdown");
  (void)handle;
}

// The quick task finishes on its own; the stuck one waits an hour. Shutdown must therefore give up
// on it and abort it, which the three-second lower bound on elapsed time shows.
TEST_F(Handlers, ShutdownDrainsAServerTaskAndAbortsOneThatHangs) {
  auto quick = kelvarin_util::runtime::spawn(io_.get_executor(), "http",
                                             []() -> asio::awaitable<void> { co_return; }());
  auto stuck =
      kelvarin_util::runtime::spawn(io_.get_executor(), "ble", []() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
      }());
  // From here on, every audit append fails, so the shutdown's own record cannot be stored.
  store_->fail(kelvarin_testsupport::FakeStore::Op::AppendAudit,
               kelvarin_store::StoreError::database("disk full"));
  ShutdownParts parts{store_, nullptr, quick, stuck, {}};
  const auto started = std::chrono::steady_clock::now();
  run(shutdown_sequence(*ctx_, std::move(parts)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // Gives the aborted coroutine a chance to run its cancellation so it can finish.
  io_.run_for(std::chrono::milliseconds(50));  // the aborted task ends
  EXPECT_TRUE(stuck.done());
  // The failed record is only logged: the engine's start record stays the last.
  ASSERT_FALSE(store_->audits().empty());
  // Because the append failed, the record the engine wrote on construction is still the last one.
  EXPECT_EQ(kelvarin_store::audit::type_name(store_->audits().back().event), "policy_loaded");
}

// Table-driven check that each dispatcher error maps to a local ErrorCode and its wire name.
// method_not_found builds its own message from the method name, while every other error passes its
// text through unchanged.
TEST(ErrorInfo, DispatcherErrorsMapToTheLocalCodes) {
  namespace dispatch = kelvarin_management::dispatch;
  using kelvarin_api::commands::ErrorCode;
  using kelvarin_management::types::ManagementError;
  struct Case {
    dispatch::RpcDispatchError error;
    ErrorCode code;
    std::string message;
    std::string_view wire_name;  // what the response's "code" says
  };
  const Case cases[] = {
      {dispatch::RpcDispatchError::method_not_found("fly"), ErrorCode::MethodNotFound,
       "unknown method 'fly'", "method_not_found"},
      {dispatch::RpcDispatchError::invalid_params("missing field `id`"), ErrorCode::InvalidParams,
       "missing field `id`", "invalid_params"},
      {dispatch::RpcDispatchError::internal("bad utf-8"), ErrorCode::Internal, "bad utf-8", "internal"},
      {dispatch::RpcDispatchError::service(ManagementError::not_found("No entry")),
       ErrorCode::NotFound, "No entry", "not_found"},
      {dispatch::RpcDispatchError::service(ManagementError::bad_request("b")),
       ErrorCode::BadRequest, "b", "bad_request"},
      {dispatch::RpcDispatchError::service(ManagementError::forbidden("f")), ErrorCode::Forbidden,
       "f", "forbidden"},
      {dispatch::RpcDispatchError::service(ManagementError::conflict("c")), ErrorCode::Conflict,
       "c", "conflict"},
      {dispatch::RpcDispatchError::service(ManagementError::unprocessable("u")),
       ErrorCode::Unprocessable, "u", "unprocessable"},
      {dispatch::RpcDispatchError::service(ManagementError::internal("i")), ErrorCode::Internal,
       "i", "internal"},
  };
  // Each case's message is streamed into the first two checks so a failure shows which row broke.
  for (const auto& c : cases) {
    auto info = to_error_info(c.error);
    EXPECT_EQ(info.code, c.code) << c.message;
    EXPECT_EQ(kelvarin_api::commands::error_code_name(info.code), c.wire_name) << c.message;
    EXPECT_EQ(info.message, c.message);
  }
}

}  // namespace
}  // namespace kelvarind::loop_handlers
