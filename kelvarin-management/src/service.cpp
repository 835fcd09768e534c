// The service object, the state reads and the housekeeping operations.
#include "kelvarin_management/service.h"

#include <optional>
#include <utility>

#include "kelvarin_config/config.h"
#include "kelvarin_core/engine.h"
#include "kelvarin_store/traits.h"
#include "kelvarin_util/runtime/blocking.h"
#include "log.h"

namespace kelvarin_management::service {

namespace events = kelvarin_api::events;

LocalDate today() {
  return kelvarin_util::time::now().date;
}

DefaultManagementService::DefaultManagementService(ServiceParts parts) : parts_(std::move(parts)) {
  // The reads of parts_.clock below, for session timing and token planning, rely on this default
  // when the caller supplied no clock.
  if (!parts_.clock) parts_.clock = kelvarin_core::engine::system_clock();
}

void DefaultManagementService::publish(events::EventPayload payload) {
  // Events go straight to event_sink, wrapped by Event::create; callers here publish after the
  // engine lock is released.
  parts_.event_sink(events::Event::create(std::move(payload)));
}

Awaitable<ServiceStateSnapshot> DefaultManagementService::snapshot() {
  // The guard lives until co_return, so the state is copied out while the engine cannot change it.
  auto lock = co_await parts_.engine_lock->lock();
  co_return parts_.engine->get_state();
}

Awaitable<void> DefaultManagementService::publish_state_changed() {
  ServiceStateSnapshot state = co_await snapshot();
  publish(events::payload::StateChanged{std::move(state)});
}

Awaitable<HealthStatus> DefaultManagementService::health() {
  // Nothing is read from the engine: holding its lock makes the report wait
  // behind engine work in progress.
  auto lock = co_await parts_.engine_lock->lock();
  const bool host_ok = parts_.host->is_healthy();
  const bool store_ok = parts_.store->is_healthy();
  // Only host and store are probed; the first three flags are always reported true.
  co_return HealthStatus{true, true, true, host_ok, store_ok};
}

Awaitable<ServiceStateSnapshot> DefaultManagementService::service_state() {
  co_return co_await snapshot();
}

Awaitable<std::vector<EntryView>> DefaultManagementService::list_entries(LocalDateTime at) {
  auto lock = co_await parts_.engine_lock->lock();
  co_return parts_.engine->list_entries(at);
}

Op<EntryView> DefaultManagementService::get_entry(EntryId id, LocalDateTime at) {
  {
    // The inner block releases the engine lock before the not-found error is built and returned.
    auto lock = co_await parts_.engine_lock->lock();
    if (const auto* entry = parts_.engine->policy().get_entry(id)) {
      co_return parts_.engine->evaluate_entry(*entry, at);
    }
  }
  co_return std::unexpected(ManagementError::not_found("No entry with id '" + id.value + "'"));
}

Awaitable<std::vector<GroupView>> DefaultManagementService::list_groups(LocalDateTime at) {
  auto lock = co_await parts_.engine_lock->lock();
  co_return parts_.engine->list_groups(at);
}

Awaitable<std::optional<SessionInfo>> DefaultManagementService::current_session() {
  auto lock = co_await parts_.engine_lock->lock();
  const auto& session = parts_.engine->current_session();
  if (!session) co_return std::nullopt;
  // Session info is derived from the monotonic time read now, while the engine lock is still held.
  co_return session->to_session_info(parts_.clock->monotonic_now());
}

Awaitable<void> DefaultManagementService::ping() {
  co_return;
}

Op<std::uint64_t> DefaultManagementService::reload_config() {
  kelvarin_util::runtime::AsyncLockGuard reloading;
  // The reload lock is optional; when set, reloads run one at a time for the whole coroutine,
  // since the guard is released only at its end.
  if (parts_.reload_lock) reloading = co_await parts_.reload_lock->lock();
  using Loaded = std::expected<kelvarin_config::policy::Policy, kelvarin_config::ConfigError>;
  std::optional<Loaded> read;
  if (parts_.pool) {
    // A large file would hold up every client and the tick for as long as
    // it takes to parse.
    auto job = [path = parts_.config_path] { return kelvarin_config::load_config(path); };
    // run_blocking moves parsing onto the pool; the path is captured by value, so the job does not
    // reference the service.
    read = co_await kelvarin_util::runtime::run_blocking(parts_.pool, std::move(job));
  } else {
    read = kelvarin_config::load_config(parts_.config_path);
  }
  // Both branches assign read, so it always holds a value here.
  Loaded& loaded = *read;
  if (!loaded) {
    const std::string text = loaded.error().message();
    detail::service_log().warn("Config reload failed via management API error={}", text);
    // On failure the engine keeps its current policy, and the parse message goes back as
    // unprocessable.
    co_return std::unexpected(ManagementError::unprocessable(text));
  }
  // Counted before *loaded is moved into the engine.
  const std::uint64_t entry_count = loaded->entries.size();
  {
    auto lock = co_await parts_.engine_lock->lock();
    parts_.engine->reload_policy(std::move(*loaded));
  }
  // The snapshot retakes the engine lock after the reload, so StateChanged reflects the new
  // policy; PolicyReloaded is published first.
  ServiceStateSnapshot state = co_await snapshot();
  publish(events::payload::PolicyReloaded{entry_count});
  publish(events::payload::StateChanged{std::move(state)});
  co_return entry_count;
}

Awaitable<void> DefaultManagementService::logout() {
  // Only requests shutdown and returns at once; it does not wait for the shutdown to happen.
  kelvarin_api::channels::request_shutdown(parts_.shutdown);
  co_return;
}

EventReceiver DefaultManagementService::subscribe_events() {
  // Each call subscribes a new receiver on the event bus.
  return parts_.event_bus.subscribe();
}

}  // namespace kelvarin_management::service
