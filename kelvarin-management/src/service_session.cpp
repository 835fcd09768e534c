// Launch, stop and extend of the one session.
#include <string>
#include <utility>

#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_core/engine.h"
#include "kelvarin_management/service.h"
#include "log.h"

namespace kelvarin_management::service {

namespace events = kelvarin_api::events;
namespace host = kelvarin_host_api::traits;
using kelvarin_config::policy::Entry;
using kelvarin_config::policy::Policy;
using kelvarin_util::time::Duration;
using kelvarin_util::time::MonotonicInstant;

namespace {

// Spaces and path separators become underscores; everything else stays.
std::string sanitize_for_file_name(const std::string& id) {
  std::string out = id;
  for (char& c : out) {
    if (c == ' ' || c == '/' || c == '\\') c = '_';
  }
  return out;
}

}  // namespace

std::filesystem::path session_log_path(const std::filesystem::path& dir, const EntryId& id,
                                       const LocalDateTime& started) {
  return dir / (sanitize_for_file_name(id.value) + "_" + started.format("%Y%m%d_%H%M%S") + ".log");
}

host::SpawnOptions spawn_options(const Policy& policy, const Entry& entry, const EntryId& id,
                                 const LocalDateTime& started) {
  host::SpawnOptions options;
  options.input_compat = entry.input_compat;
  if (policy.service.capture_child_output) {
    options.log_path = session_log_path(policy.service.child_log_dir, id, started);
  }
  if (entry.firewall) {
    options.firewall = host::FirewallSpec{
        entry.firewall->allow, entry.firewall->deny,
        entry.firewall->default_verdict == kelvarin_config::policy::FirewallDefault::Allow};
  }
  if (entry.browser) {
    const auto& b = *entry.browser;
    host::BrowserSpec spec;
    spec.entry_id = id.value;
    spec.profile_id = b.profile_id;
    spec.url_allowlist = b.url_allowlist;
    spec.url_blocklist = b.url_blocklist;
    spec.start_url = b.start_url;
    spec.mode = b.mode;
    spec.disable_dev_tools = b.disable_dev_tools;
    spec.disable_incognito = b.disable_incognito;
    spec.disable_extensions = b.disable_extensions;
    spec.wipe_on_exit = b.wipe_on_exit;
    options.browser = std::move(spec);
  }
  options.input_compat_options = entry.input_compat_options;
  return options;
}

Op<LaunchOutcome> DefaultManagementService::launch(EntryId id) {
  const LocalDateTime now = parts_.clock->wall_now();
  const MonotonicInstant mono = parts_.clock->monotonic_now();

  // Decide, start and gather what the spawn needs under one hold of the
  // engine lock: a second launch cannot slip in between, and the entry
  // cannot leave the policy between approval and start.
  kelvarin_core::session::SessionPlan plan;
  kelvarin_api::types::EntryKind kind;
  host::SpawnOptions options;
  bool native_resolution = false;
  {
    auto lock = co_await parts_.engine_lock->lock();
    auto decision = parts_.engine->request_launch(id, now);
    if (const auto* reasons = decision.reasons()) {
      co_return LaunchOutcome{LaunchOutcome::Denied{*reasons}};
    }
    plan = *decision.plan();
    const Entry* entry = parts_.engine->policy().get_entry(id);
    if (!entry) co_return std::unexpected(ManagementError::not_found("Entry not found"));
    kind = entry->kind;
    options = spawn_options(parts_.engine->policy(), *entry, id, now);
    // An entry the host cannot run as configured (a network filter it cannot apply) is refused
    // before a session begins: nothing is recorded and no cooldown follows.
    if (auto refusal = parts_.host->launch_refusal(kind, options))
      co_return std::unexpected(ManagementError::internal(refusal->message()));
    native_resolution = entry->xwayland_native_resolution;
    // Recorded with the session before the program starts: a crash cannot leave it unwiped.
    plan.wipe_profile = parts_.host->profile_to_wipe(kind, options);
    auto started = parts_.engine->start_session(plan, now, mono);
    if (!started) co_return std::unexpected(ManagementError::conflict(started.error().message()));
  }

  // The session is on disk before its program can run: a crash from here on leaves a record
  // that the next start settles, and the program carries the session's marker to be found by.
  co_await sync_store();
  if (native_resolution) co_await parts_.hidpi->apply();
  auto spawned = co_await parts_.host->spawn(plan.session_id, kind, std::move(options));

  if (!spawned) {
    const host::HostError& error = spawned.error();
    detail::service_log().warn("Spawn failed from management launch error={}", error.message());
    co_await parts_.hidpi->restore();
    ServiceStateSnapshot state;
    {
      auto lock = co_await parts_.engine_lock->lock();
      parts_.engine->notify_session_exited(plan.session_id, -1, mono, now);
      state = parts_.engine->get_state();
    }
    publish(events::payload::StateChanged{std::move(state)});
    // The host's own text of a spawn failure already starts "Spawn failed: ".
    std::string message = error.kind() == host::HostError::Kind::SpawnFailed
                              ? error.message()
                              : "Spawn failed: " + error.message();
    co_return std::unexpected(ManagementError::internal(std::move(message)));
  }

  const host::HostSessionHandle handle = *spawned;
  bool attached = false;
  std::optional<LocalDateTime> deadline;
  {
    auto lock = co_await parts_.engine_lock->lock();
    attached = parts_.engine->attach_host_handle(handle, parts_.host->leftover_identity(handle));
    const auto& session = parts_.engine->current_session();
    if (attached && session) deadline = session->deadline;
  }

  if (!attached) {
    // The session ended (stopped, expired, shut down) while its process was
    // being started: nothing would ever stop this process, so stop it now.
    detail::service_log().warn(
        "Session ended while its process was starting; stopping it session_id={} pid={}",
        plan.session_id.to_string(), handle.pid);
    if (native_resolution) co_await parts_.hidpi->restore();
    auto stopped = co_await parts_.host->stop(handle, host::HostStopMode::force());
    if (!stopped) {
      detail::service_log().warn("Failed to stop the orphaned process error={}",
                                 stopped.error().message());
    }
    co_return std::unexpected(
        ManagementError::conflict("The session ended before its process had started"));
  }

  // The program's identity is on disk before the launch is answered.
  co_await sync_store();
  publish(events::payload::SessionStarted{plan.session_id, id, plan.label, deadline,
                                          plan.confirm_on_close});
  co_return LaunchOutcome{LaunchOutcome::Approved{plan.session_id.to_string(), deadline}};
}

Awaitable<void> DefaultManagementService::sync_store() {
  if (!parts_.sync_store) co_return;
  if (parts_.pool) {
    co_await kelvarin_util::runtime::run_blocking(parts_.pool, parts_.sync_store);
  } else {
    parts_.sync_store();
  }
}

Op<void> DefaultManagementService::stop_current(StopMode mode) {
  const LocalDateTime now = parts_.clock->wall_now();
  const MonotonicInstant mono = parts_.clock->monotonic_now();
  const bool force = mode == StopMode::Force;

  std::optional<host::HostSessionHandle> handle;
  std::optional<kelvarin_core::session::StopResult> stopped;
  {
    auto lock = co_await parts_.engine_lock->lock();
    if (const auto& session = parts_.engine->current_session()) handle = session->host_handle;
    kelvarin_api::types::SessionEndReason reason =
        force ? kelvarin_api::types::SessionEndReason(kelvarin_api::types::end_reason::AdminStop{})
              : kelvarin_api::types::SessionEndReason(kelvarin_api::types::end_reason::UserStop{});
    stopped = parts_.engine->stop_current(std::move(reason), mono, now);
  }
  if (!stopped) co_return std::unexpected(ManagementError::not_found("No active session"));

  publish(events::payload::SessionEnded{stopped->session_id, stopped->entry_id, stopped->reason,
                                        stopped->duration});
  co_await publish_state_changed();
  co_await parts_.hidpi->restore();

  if (handle) {
    auto result =
        co_await parts_.host->stop(*handle, force ? host::HostStopMode::force()
                                                  : host::HostStopMode::graceful(host::kStopGrace));
    if (!result) {
      // The session is ended and settled; say that its process may still run.
      co_return std::unexpected(ManagementError::internal(result.error().message()));
    }
  }
  co_return std::expected<void, ManagementError>{};
}

Op<std::optional<LocalDateTime>> DefaultManagementService::extend_current(std::int64_t seconds) {
  const MonotonicInstant mono = parts_.clock->monotonic_now();
  std::optional<LocalDateTime> deadline;
  {
    auto lock = co_await parts_.engine_lock->lock();
    if (!parts_.engine->current_session()) {
      co_return std::unexpected(ManagementError::not_found("No active session"));
    }
    if (seconds < 0) {
      // The magnitude of the most negative value does not fit a signed number.
      const auto magnitude = static_cast<std::uint64_t>(-(seconds + 1)) + 1;
      deadline = parts_.engine->reduce_current(Duration::from_secs(magnitude), mono);
    } else {
      deadline = parts_.engine->extend_current(
          Duration::from_secs(static_cast<std::uint64_t>(seconds)), mono);
    }
  }
  co_await publish_state_changed();
  co_return deadline;
}

}  // namespace kelvarin_management::service
