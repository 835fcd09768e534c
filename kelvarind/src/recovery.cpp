/*
 * Settles a session that an earlier run left marked active in the stored snapshot. It loads the
 * snapshot, asks the host to stop whatever that session started, and picks the session's end time.
 * The engine then records the session as recovered. A failed snapshot read, or no active session,
 * returns nothing.
 */
#include "kelvarind/recovery.h"

#include "kelvarind/logging.h"

namespace kelvarind::recovery {

namespace {

kelvarin_host_api::traits::LeftoverSession leftover_of(
    const kelvarin_store::traits::SessionProcess& p) {
  // The two trailing members stay default; the caller fills the session id and the profile to
  // wipe.
  return {p.pid, p.pgid, p.start_ticks, p.kill_key, p.snap_name, p.flatpak_app_id, p.steam_app_id,
          {},    {}};
}

}  // namespace

boost::asio::awaitable<std::optional<kelvarin_core::engine::RecoveredSession>>
settle_leftover_session(kelvarin_store::traits::Store& store,
                        kelvarin_core::engine::CoreEngine& engine,
                        kelvarin_host_api::traits::HostAdapter& host) {
  auto& log = logging::daemon_log();
  auto loaded = store.load_snapshot();
  if (!loaded) {
    log.error("Failed to read the session snapshot; a session left by an earlier run stays unsettled "
              "error={}",
              loaded.error().message());
    co_return std::nullopt;
  }
  // The snapshot may be absent, or hold no active session; either way there is nothing to settle.
  if (!*loaded || !(*loaded)->active_session) co_return std::nullopt;
  const kelvarin_store::traits::StateSnapshot snapshot = std::move(**loaded);
  const kelvarin_store::traits::SessionSnapshot& session = *snapshot.active_session;

  // By default the session ends at the snapshot's timestamp, the last state the earlier run
  // recorded.
  kelvarin_util::time::LocalDateTime ended_at = snapshot.timestamp;
  bool was_running = false;
  {
    // Without a recorded process (the earlier run died between the start and its record) the
    // session's marker still finds what it started.
    kelvarin_host_api::traits::LeftoverSession leftover;
    if (session.process) leftover = leftover_of(*session.process);
    leftover.session_id = session.session_id.to_string();
    leftover.profile_to_wipe = session.wipe_profile;
    auto stopped = co_await host.stop_leftover(leftover, kLeftoverStopTimeout);
    // A failed stop is only logged; the session is still settled, with `was_running` left false.
    if (!stopped) {
      log.error("Failed to stop a program left running by an earlier run entry_id={} pid={} error={}",
                session.entry_id.value, leftover.pid, stopped.error().message());
    } else {
      was_running = stopped->was_running;
    }
  }
  const auto now = kelvarin_util::time::now();
  // A program that was still running ran until now.
  if (was_running) ended_at = now;
  auto recovered = engine.settle_recovered_session(session, ended_at, now);
  log.warn(
      "Settled a session left running by an earlier run entry_id={} session_id={} "
      "recorded_secs={} program_was_running={}",
      recovered.entry_id.value, recovered.session_id.to_string(), recovered.duration.secs,
      was_running);
  co_return recovered;
}

}  // namespace kelvarind::recovery
