// What the main loop does with each of its sources: the engine tick and the
// stop of an expired session, host events, state refreshes, configuration
// reloads, local clients' messages, and the shutdown sequence after the loop.
//
// Every handler runs inside the main loop task, one at a time, on the loop
// thread; configuration reloads alone run in a task of their own beside it
// (run_config_reloads), also on the loop thread. Engine calls are made under
// the engine lock, which is released before any awaited host, HiDPI or
// management call (except in the shutdown sequence, which stops the running
// session under it). Events go out through
// the EventSink: the local socket's subscribers first, then the event bus.
// No handler fails; problems are logged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "kelvarin_api/channels.h"
#include "kelvarin_api/commands.h"
#include "kelvarin_core/engine.h"
#include "kelvarin_host_api/traits.h"
#include "kelvarin_ipc/server.h"
#include "kelvarin_management/dispatch.h"
#include "kelvarin_management/service.h"
#include "kelvarin_store/traits.h"
#include "kelvarin_util/rate_limit.h"
#include "kelvarin_util/runtime/async_mutex.h"
#include "kelvarin_util/runtime/task.h"
#include "kelvarind/config_watch.h"

namespace kelvarind::loop_handlers {

using kelvarin_core::engine::CoreEngine;
using kelvarin_core::events::CoreEvent;
using kelvarin_host_api::traits::HostEvent;

// What the engine-side handlers work with.
struct LoopContext {
  std::shared_ptr<kelvarin_util::runtime::AsyncMutex> engine_lock;
  std::shared_ptr<CoreEngine> engine;
  std::shared_ptr<kelvarin_host_api::traits::HostAdapter> host;
  std::shared_ptr<kelvarin_host_api::traits::HidpiController> hidpi;
  kelvarin_api::channels::EventSink publish;
  std::filesystem::path config_path;
  // Where a reload reads and parses the configuration file (the blocking
  // pool). When empty, it does so on the calling thread (tests).
  boost::asio::any_io_executor pool = {};
  // Shared with the management service's reload (see its ServiceParts):
  // held from reading the file to installing the policy. May be null.
  std::shared_ptr<kelvarin_util::runtime::AsyncMutex> reload_lock = nullptr;
};

// Grace time of a stop at expiry and at shutdown.
using kelvarin_host_api::traits::kStopGrace;

// One engine tick at the current clocks, then each returned event in order,
// each completely (an expiry's stop included) before the next.
boost::asio::awaitable<void> handle_tick(LoopContext& ctx);

// Publishes what one engine event means. An expiry first stops the
// session's process (gracefully with 5 s, then by force), then publishes
// session_expiring; an expiry of a session that is no longer the current one
// is ignored with a debug line.
boost::asio::awaitable<void> handle_core_event(LoopContext& ctx, CoreEvent event);

// A process exit ends the session it belongs to (a stale exit of an earlier
// session changes nothing and is logged at debug level); readiness changes
// reach the engine; window-ready and spawn-failed are logged.
boost::asio::awaitable<void> handle_host_event(LoopContext& ctx, HostEvent event);

// Publishes state_changed with the engine's snapshot.
boost::asio::awaitable<void> handle_state_refresh(LoopContext& ctx);

// Re-reads the configuration file and hands the new policy to the engine,
// publishing policy_reloaded and state_changed; on any error logs a warning
// and keeps the old policy. Reading, parsing and building the policy run on
// ctx.pool and are awaited; only the swap and the publishing run here. A
// reload whose task is cancelled while the file is parsed installs nothing.
boost::asio::awaitable<void> handle_config_reload(LoopContext& ctx);

// The reload task: waits for reload signals and serves each burst with one
// reload, one reload at a time. Signals that arrive while a reload runs are
// served by one more reload after it, so the content read last is the one
// left in force, and no older parse is ever installed over a newer one.
// Runs on the loop thread until the channel closes or the task is cancelled.
// It is a task of its own, not a source of the main loop: a long parse
// holds up neither the tick nor the clients nor the shutdown.
boost::asio::awaitable<void> run_config_reloads(LoopContext& ctx,
                                                config_watch::ReloadReceiver& signals);

// ---- local clients ----

struct IpcContext {
  std::shared_ptr<kelvarin_ipc::server::IpcServer> ipc;
  std::shared_ptr<kelvarin_util::rate_limit::RateLimiter> limiter;
  std::shared_ptr<kelvarin_store::traits::Store> store;
  std::shared_ptr<kelvarin_management::service::ManagementService> management;
};

// The local protocol's form of a dispatcher error.
kelvarin_api::commands::ErrorInfo to_error_info(
    const kelvarin_management::dispatch::RpcDispatchError& error);

// Connects and disconnects are logged and audited (a disconnect also drops
// the client's rate bucket); a request goes through the request rules and
// the management dispatcher, and exactly one reply is queued (none when the
// client has gone).
boost::asio::awaitable<void> handle_ipc_message(IpcContext& ctx,
                                                kelvarin_ipc::server::ServerMessage message);

// ---- shutdown ----

struct ShutdownParts {
  std::shared_ptr<kelvarin_store::traits::Store> store;
  // Ends a Steam client the host preloaded (its kill runs on the pool); may be empty.
  std::function<boost::asio::awaitable<void>()> stop_steam_preload;
  // The HTTP and BLE server tasks when they run; each gets 3 s to end.
  std::optional<kelvarin_util::runtime::TaskHandle<void>> http_task;
  std::optional<kelvarin_util::runtime::TaskHandle<void>> ble_task;
  // Writes what the store's writer still holds and stops it; may be empty.
  std::function<void()> finish_store_writes;
};

// The sequence after the loop: stop the running session gracefully (under
// the engine lock) and settle it as ended by the shutdown, restore the HiDPI
// setting, stop the Steam preload, log out of the desktop, give the HTTP and
// BLE tasks 3 s each, append service_stopped, write what the store's writer
// holds (on ctx.pool: it waits for the disk), log "Shutdown complete".
boost::asio::awaitable<void> shutdown_sequence(LoopContext& ctx, ShutdownParts parts);

}  // namespace kelvarind::loop_handlers
