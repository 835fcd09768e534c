/*
 * Turns the daemon loop's inputs (ticks, engine events, host process events, config reload signals
 * and IPC messages) into engine updates, published events and audit records, and runs the shutdown
 * sequence. Most handlers hold ctx.engine_lock only around the engine call. They release it before
 * stopping processes, restoring hidpi or publishing, because the follow-up steps such as snapshot
 * take the lock again. Ticks and host exits both reach on_session_ended, so an end is broadcast
 * the same way whatever caused it. Config reloads are serialized through the optional reload_lock
 * and driven by run_config_reloads; shutdown_sequence keeps the engine lock across the graceful
 * stop of the active session.
 */
#include "kelvarind/loop_handlers.h"

#include <boost/asio/this_coro.hpp>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "kelvarin_config/config.h"
#include "kelvarin_ipc/request_rules.h"
#include "kelvarin_management/error_codes.h"
#include "kelvarin_store/audit.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/runtime/loop_thread_check.h"
#include "kelvarin_util/variant.h"
#include "kelvarind/logging.h"

namespace kelvarind::loop_handlers {

namespace asio = boost::asio;
namespace core = kelvarin_core::events;
namespace payload = kelvarin_api::events::payload;
namespace host_event = kelvarin_host_api::traits::host_event;
namespace audit = kelvarin_store::audit;
using kelvarin_api::events::Event;
using kelvarin_api::events::EventPayload;
using kelvarin_host_api::traits::HostSessionHandle;
using kelvarin_host_api::traits::HostStopMode;
using kelvarin_util::time::MonotonicInstant;

namespace {

using kelvarin_util::variant::Overloaded;

// Wraps the payload in a new Event and hands it to ctx.publish; it takes no lock, so callers may
// publish while holding or not holding engine_lock.
void publish(LoopContext& ctx, EventPayload payload) {
  ctx.publish(Event::create(std::move(payload)));
}

// Takes engine_lock itself, so callers must not already hold it; the guard is released when the
// coroutine returns, after the state has been copied out.
asio::awaitable<kelvarin_api::types::ServiceStateSnapshot> snapshot(LoopContext& ctx) {
  auto guard = co_await ctx.engine_lock->lock();
  co_return ctx.engine->get_state();
}

// Broadcasts the whole current state rather than a delta; used after any change that affects
// availability or readiness.
asio::awaitable<void> publish_state(LoopContext& ctx) {
  auto state = co_await snapshot(ctx);
  publish(ctx, payload::StateChanged{std::move(state)});
}

// Stops the process of an expired session: gracefully, then by force.
asio::awaitable<void> stop_expired(LoopContext& ctx, const HostSessionHandle& handle) {
  // A graceful stop is tried first with kStopGrace; force is used only if it fails, and the result
  // of the forced stop is not checked.
  auto graceful = co_await ctx.host->stop(handle, HostStopMode::graceful(kStopGrace));
  if (graceful) co_return;
  logging::daemon_log().warn("Failed to stop session gracefully, forcing error={}",
                             graceful.error().message());
  co_await ctx.host->stop(handle, HostStopMode::force());
}

// The handle is copied under the lock and the lock is dropped before stopping, so a stop that
// waits out the grace period does not block other engine users.
asio::awaitable<void> on_expiring(LoopContext& ctx, const core::SessionExpiring& e) {
  std::optional<HostSessionHandle> handle;
  {
    auto guard = co_await ctx.engine_lock->lock();
    const auto& current = ctx.engine->current_session();
    // A stale expiry for a session that has already ended or been replaced is dropped without
    // stopping anything or publishing.
    if (!current || current->plan.session_id != e.session_id) {
      logging::daemon_log().debug(
          "Ignoring expiry of a session that is no longer current "
          "session_id={}",
          e.session_id.to_string());
      co_return;
    }
    handle = current->host_handle;
  }
  logging::daemon_log().info("Session expired, stopping session_id={}", e.session_id.to_string());
  // With no host handle nothing is stopped, but SessionExpiring is still published; when there is
  // a process, the event goes out only after the stop returns.
  if (handle) co_await stop_expired(ctx, *handle);
  publish(ctx, payload::SessionExpiring{e.session_id});
}

// SessionEnded is published before hidpi is restored, and the snapshot is taken after both, so the
// following StateChanged reflects the state with the session gone.
asio::awaitable<void> on_session_ended(LoopContext& ctx, const core::SessionEnded& e) {
  logging::daemon_log().info(
      "Broadcasting SessionEnded session_id={} entry_id={} reason={} duration_secs={}",
      e.session_id.to_string(), e.entry_id.str(), e.reason.debug_string(), e.duration.secs);
  publish(ctx, payload::SessionEnded{e.session_id, e.entry_id, e.reason, e.duration});
  co_await ctx.hidpi->restore();
  auto state = co_await snapshot(ctx);
  logging::daemon_log().info("Broadcasting StateChanged");
  publish(ctx, payload::StateChanged{std::move(state)});
}

}  // namespace

// Both clocks are read once, before the lock, so every event produced by this tick refers to the
// same instants.
asio::awaitable<void> handle_tick(LoopContext& ctx) {
  const auto mono = MonotonicInstant::now();
  const auto wall = kelvarin_util::time::now();
  std::vector<CoreEvent> events;
  {
    auto guard = co_await ctx.engine_lock->lock();
    // Events are collected under the lock and handled after it is released, because their handlers
    // take engine_lock again.
    events = ctx.engine->tick(mono, wall);
  }
  // Events are handled one at a time in the order the engine returned them.
  for (auto& event : events) co_await handle_core_event(ctx, std::move(event));
}

// Expiry and end have dedicated handlers, and an availability change broadcasts the full state.
// Any other event is published only if api_payload yields a payload; WarningIssued is also logged
// first.
asio::awaitable<void> handle_core_event(LoopContext& ctx, CoreEvent event) {
  if (const auto* e = std::get_if<core::SessionExpiring>(&event)) {
    co_await on_expiring(ctx, *e);
  } else if (const auto* e = std::get_if<core::SessionEnded>(&event)) {
    co_await on_session_ended(ctx, *e);
  } else if (std::holds_alternative<core::AvailabilitySetChanged>(event)) {
    co_await publish_state(ctx);
  } else {
    if (const auto* w = std::get_if<core::WarningIssued>(&event)) {
      logging::daemon_log().info("Warning issued session_id={} threshold={} remaining={}",
                                 w->session_id.to_string(), w->threshold_seconds,
                                 w->time_remaining.debug_string());
    }
    if (auto p = core::api_payload(event)) publish(ctx, std::move(*p));
  }
}

asio::awaitable<void> handle_host_event(LoopContext& ctx, HostEvent event) {
  if (auto* exited = std::get_if<host_event::Exited>(&event)) {
    const auto mono = MonotonicInstant::now();
    const auto wall = kelvarin_util::time::now();
    const auto session_id = exited->handle.session_id;
    logging::daemon_log().info("Host process exited - will end session session_id={} status={}",
                               session_id.to_string(), exited->status.debug_string());
    std::optional<core::SessionEnded> ended;
    {
      auto guard = co_await ctx.engine_lock->lock();
      // An empty result means the engine made no end event for this session id, so nothing is
      // broadcast and hidpi is left as it is.
      ended = ctx.engine->notify_session_exited(session_id, exited->status.code, mono, wall);
    }
    logging::daemon_log().info("notify_session_exited result has_event={}", ended.has_value());
    if (!ended) {
      logging::daemon_log().debug(
          "Ignoring exit of a session that is not the current one "
          "session_id={}",
          session_id.to_string());
      co_return;
    }
    co_await on_session_ended(ctx, *ended);
  } else if (auto* ready = std::get_if<host_event::KindReadinessChanged>(&event)) {
    bool changed = false;
    {
      auto guard = co_await ctx.engine_lock->lock();
      // Publishing only on a real change keeps repeated identical readiness reports from causing
      // broadcasts.
      changed = ctx.engine->set_kind_readiness(ready->kind, ready->ready);
    }
    if (!changed) co_return;
    logging::daemon_log().info("Activity kind readiness changed kind={} ready={}",
                               kelvarin_api::types::name(ready->kind), ready->ready);
    co_await publish_state(ctx);
  } else if (auto* window = std::get_if<host_event::WindowReady>(&event)) {
    logging::daemon_log().debug("Window ready session_id={}",
                                window->handle.session_id.to_string());
  } else if (auto* failed = std::get_if<host_event::SpawnFailed>(&event)) {
    logging::daemon_log().error("Spawn failed session_id={} error={}",
                                failed->session_id.to_string(), failed->error);
  }
}

asio::awaitable<void> handle_state_refresh(LoopContext& ctx) {
  co_await publish_state(ctx);
}

asio::awaitable<void> handle_config_reload(LoopContext& ctx) {
  // Left empty when there is no reload_lock, in which case concurrent reloads are not serialized.
  kelvarin_util::runtime::AsyncLockGuard reloading;
  if (ctx.reload_lock) reloading = co_await ctx.reload_lock->lock();
  using Loaded =
      std::optional<std::expected<kelvarin_config::policy::Policy, kelvarin_config::ConfigError>>;
  // Both branches below fill this optional, so it is always engaged afterwards and only the
  // expected inside needs testing.
  Loaded policy;
  if (ctx.pool) {
    // The file is read and parsed on the pool: a large file would otherwise
    // hold up every client and the tick for as long as it takes.
    auto job = [path = ctx.config_path]() -> Loaded { return kelvarin_config::load_config(path); };
    policy = co_await kelvarin_util::runtime::run_blocking(ctx.pool, std::move(job));
    // The daemon is stopping: what was parsed meanwhile is not installed.
    auto state = co_await asio::this_coro::cancellation_state;
    // The pool job cannot be called back, so cancellation is checked once it returns.
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  } else {
    policy = kelvarin_config::load_config(ctx.config_path);
  }
  // A failed load leaves the engine's policy untouched and publishes nothing.
  if (!*policy) {
    logging::daemon_log().warn("Failed to reload config, keeping existing policy error={}",
                               policy->error().message());
    co_return;
  }
  std::uint64_t entry_count = 0;
  {
    auto guard = co_await ctx.engine_lock->lock();
    // The parsed policy is moved into the engine; only entry_count is used from its result.
    entry_count = ctx.engine->reload_policy(std::move(**policy)).entry_count;
  }
  logging::daemon_log().info("Config reloaded entry_count={} config_path={}", entry_count,
                             ctx.config_path.string());
  // PolicyReloaded goes out before StateChanged, so clients see the reload before the state that
  // follows from it.
  publish(ctx, payload::PolicyReloaded{entry_count});
  co_await publish_state(ctx);
}

// Ends when receive yields false; a failing reload does not end the loop.
asio::awaitable<void> run_config_reloads(LoopContext& ctx, config_watch::ReloadReceiver& signals) {
  while (co_await signals.receive()) {
    // One reload serves every signal of the burst, and every signal that
    // came during the previous reload.
    while (signals.try_receive()) {
    }
    // The message is copied out of the catch because co_await is not allowed inside a handler, and
    // the cancellation check below needs it.
    std::optional<std::string> failure;
    try {
      co_await handle_config_reload(ctx);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure) continue;
    // On cancellation the loop returns quietly instead of logging a failure.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    // Whatever went wrong (memory, say), the policy in force stays and the
    // next change of the file is served again.
    logging::daemon_log().warn("Failed to reload config, keeping existing policy error={}",
                               *failure);
  }
}

// Only the IPC code and message of the wire form reach the client.
kelvarin_api::commands::ErrorInfo to_error_info(
    const kelvarin_management::dispatch::RpcDispatchError& error) {
  auto wire = kelvarin_management::dispatch::wire_error(error);
  return {wire.codes.ipc, std::move(wire.message)};
}

// Audit append results are discarded, so a failed audit write never changes how a connection or
// request is handled.
asio::awaitable<void> handle_ipc_message(IpcContext& ctx,
                                         kelvarin_ipc::server::ServerMessage message) {
  namespace ipc = kelvarin_ipc::server;
  if (auto* connected = std::get_if<ipc::ClientConnected>(&message)) {
    const auto id = connected->client_id.to_string();
    const auto role = kelvarin_api::commands::client_role_name(connected->info.role);
    // The uid is logged as Some(n) when known and as None otherwise.
    logging::daemon_log().info(
        "Client connected client_id={} role={} uid={}", id, role,
        connected->info.uid ? "Some(" + std::to_string(*connected->info.uid) + ")" : "None");
    (void)ctx.store->append_audit(audit::AuditEvent::make(
        audit::ClientConnected{id, std::string(role), connected->info.uid}));
  } else if (auto* gone = std::get_if<ipc::ClientDisconnected>(&message)) {
    const auto id = gone->client_id.to_string();
    logging::daemon_log().debug("Client disconnected client_id={}", id);
    (void)ctx.store->append_audit(audit::AuditEvent::make(audit::ClientDisconnected{id}));
    // The limiter's per-client state is dropped once the client is gone.
    ctx.limiter->remove_client(gone->client_id);
  } else if (auto* refused = std::get_if<ipc::ConnectionsRefused>(&message)) {
    (void)ctx.store->append_audit(audit::AuditEvent::make(audit::ConnectionsRefused{
        refused->uid, refused->count, static_cast<std::uint64_t>(refused->lasted.count())}));
  } else if (auto* request = std::get_if<ipc::ClientRequest>(&message)) {
    namespace rules = kelvarin_ipc::request_rules;
    namespace dispatch = kelvarin_management::dispatch;
    // Captured by value so the dispatcher does not refer to ctx.
    auto management = ctx.management;
    // A kept answer's shared text goes to the socket as it is.
    rules::SharedDispatcher dispatcher =
        [management](std::string method,
                     nlohmann::json params) -> asio::awaitable<rules::SharedDispatchResult> {
      auto result =
          co_await dispatch::dispatch_shared(*management, std::move(method), std::move(params));
      // Dispatch errors become ErrorInfo on the unexpected side.
      if (!result) co_return std::unexpected(to_error_info(result.error()));
      using Value = rules::SharedDispatchResult::value_type;
      // A SharedText result is passed on as rules::SharedText, and any other success is taken as a
      // ResultValue.
      if (auto* text = std::get_if<dispatch::SharedText>(&*result)) {
        co_return Value(std::in_place_type<rules::SharedText>, std::move(*text));
      }
      co_return Value(std::get<kelvarin_api::commands::ResultValue>(std::move(*result)));
    };
    co_await rules::handle_request_shared(*ctx.ipc, *ctx.limiter, request->client_id,
                                          std::move(request->request), dispatcher);
  }
}

// engine_lock is held across the graceful stop and the settling, so no tick or host event can
// change the session in between. The session is settled even when the stop fails.
asio::awaitable<void> shutdown_sequence(LoopContext& ctx, ShutdownParts parts) {
  logging::daemon_log().info("Shutting down kelvarind");
  {
    auto guard = co_await ctx.engine_lock->lock();
    if (const auto& current = ctx.engine->current_session()) {
      logging::daemon_log().info("Stopping active session session_id={}",
                                 current->plan.session_id.to_string());
      if (auto handle = current->host_handle) {
        auto stopped = co_await ctx.host->stop(*handle, HostStopMode::graceful(kStopGrace));
        if (!stopped) {
          logging::daemon_log().warn("Failed to stop session gracefully error={}",
                                     stopped.error().message());
        }
      }
      // Settle it now: usage, tokens and cooldown are recorded as for any
      // other end, so a restart does not lose the time it ran.
      if (auto result =
              ctx.engine->shutdown_session(MonotonicInstant::now(), kelvarin_util::time::now())) {
        logging::daemon_log().info("Active session settled session_id={} duration_secs={}",
                                   result->session_id.to_string(), result->duration.secs);
      }
    }
  }
  // Runs only after the engine is settled: hidpi restore, then the optional preload stop, then the
  // host logout, whose failure is only logged.
  co_await ctx.hidpi->restore();
  if (parts.stop_steam_preload) co_await parts.stop_steam_preload();
  if (auto logout = co_await ctx.host->logout(); !logout) {
    logging::daemon_log().warn("Logout (host exit) failed error={}", logout.error().message());
  }
  // An absent task is skipped. A task that does not end within 3 seconds is cancelled without
  // waiting further; because HTTP and BLE are drained one after the other, the worst case is about
  // 6 seconds.
  auto drain = [](std::optional<kelvarin_util::runtime::TaskHandle<void>>& task,
                  const char* name) -> asio::awaitable<void> {
    if (!task) co_return;
    auto ended = co_await task->join_for(std::chrono::seconds(3));
    if (ended) {
      logging::daemon_log().info("{} server drained", name);
    } else if (ended.error().kind == kelvarin_util::runtime::TaskErrorKind::timed_out) {
      logging::daemon_log().warn("{} server did not drain within 3s; aborting", name);
      task->cancel();
    } else {
      logging::daemon_log().warn("{} server task failed during shutdown error={}", name,
                                 ended.error().message);
    }
  };
  co_await drain(parts.http_task, "HTTP");
  co_await drain(parts.ble_task, "BLE");
  // The record goes behind every earlier write; stopping the writer then
  // writes them all, which waits for the disk: on the pool.
  if (auto stored = parts.store->append_audit(audit::AuditEvent::make(audit::ServiceStopped{}));
      !stored) {
    logging::daemon_log().warn("Failed to log service shutdown error={}", stored.error().message());
  }
  // Without a pool the final writes run directly on this thread.
  if (parts.finish_store_writes) {
    // Once the writer stops, what is still written (a monitor's last
    // record, say) goes through at once: this thread may wait for it now.
    kelvarin_util::runtime::mark_loop_thread(false);
    if (ctx.pool) {
      co_await kelvarin_util::runtime::run_blocking(ctx.pool, parts.finish_store_writes);
    } else {
      parts.finish_store_writes();
    }
  }
  logging::daemon_log().info("Shutdown complete");
}

}  // namespace kelvarind::loop_handlers
