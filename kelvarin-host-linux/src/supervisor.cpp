/*
 * Runs and watches the daemon's child programs: each start is spawned on the blocking pool, while
 * the tables of sessions, tracked processes, Steam launches and Steam preload pids are read and
 * changed only on the loop thread, which check_loop_thread asserts. Every started child gets a
 * watch coroutine whose exit reaches on_exit, which drops it, leaves a Steam launcher's end to the
 * Steam monitor, or spawns end_remains to stop what the program left behind before the Exit goes
 * to the sink. stop and stop_leftover signal a program and what its kind reaches (snap or flatpak
 * scope, Steam game, or command name), then poll until it is gone or the deadline forces SIGKILL.
 * Each removal from processes_ notifies untracked_, so waiters in wait_untracked wake up.
 */
#include "kelvarin_host_linux/supervisor.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "kelvarin_host_linux/firewall.h"
#include "kelvarin_host_linux/process/leftover.h"
#include "kelvarin_host_linux/process/remains.h"
#include "kelvarin_host_linux/process/scopes.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/runtime/task.h"
#include "log.h"

namespace kelvarin_host_linux::supervisor {
namespace {

namespace asio = boost::asio;
using detail::adapter_log;
using kelvarin_util::runtime::run_blocking;
using process::ManagedProcess;
using process::WaitStatus;
using LeftoverSession = kelvarin_host_api::handle::LeftoverSession;

// Formats a wait status for log lines only, through its exit status's debug string.
std::string describe(const WaitStatus& status) {
  return process::to_exit_status(status).debug_string();
}

// as_tuple hands a timer error such as operation_aborted back as a value, which is dropped. A
// sleep cancelled by the losing side of an || therefore returns instead of throwing.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The program's group and descendants, on the pool; nothing without a program. (Parameters,
// not captures: they live in the frame.)
asio::awaitable<void> signal_leftover(asio::any_io_executor pool,
                                      std::shared_ptr<process::LeftoverProgram> program,
                                      int signal) {
  // A null program means nothing to signal, as when stop_leftover found the recorded pid gone or
  // reused.
  if (!program) co_return;
  // The shared_ptr is captured by value, so the program outlives the pool job even if the caller's
  // copy goes away.
  auto job = [program, signal] { program->signal_tree(signal); };
  co_await run_blocking(pool, std::move(job));
}

using Spawned = std::expected<std::shared_ptr<ManagedProcess>, process::SpawnError>;

// Starts the child of `request` on the pool, off the loop thread, and shares it out.
asio::awaitable<Spawned> spawn_on_pool(asio::any_io_executor pool, process::SpawnRequest request) {
  // mutable lets the job move the captured request into spawn; the job runs once, so the
  // moved-from capture is never reused.
  auto job = [request = std::move(request)]() mutable {
    auto started = ManagedProcess::spawn(std::move(request));
    if (!started) return Spawned(std::unexpected(started.error()));
    // Shared ownership lets processes_, the watcher and stop's signal jobs all hold the same
    // child.
    return Spawned(std::make_shared<ManagedProcess>(std::move(*started)));
  };
  co_return co_await run_blocking(pool, std::move(job));
}

// Whether anything the kind step of `info` reaches is still there: a scope of the snap or
// flatpak, a game process of the Steam app, or a running process the name kill selects.
// Blocking: reads the application slice or /proc.
bool kind_remains(const SessionInfo& info, const process::ScopeKillSettings& scopes) {
  // The kinds are tried in the same order as kind_step: snap, then Steam, then flatpak, then
  // command name. A session with a snap name is therefore never checked as flatpak.
  if (info.snap_name)
    return !process::matching_scopes(scopes.app_slice_dir,
                                     process::snap_scope_prefix(*info.snap_name))
                .empty();
  if (info.is_steam) return !process::find_steam_game_pids(info.steam_app_id).empty();
  if (info.flatpak_app_id)
    return !process::matching_scopes(scopes.app_slice_dir,
                                     process::flatpak_scope_prefix(*info.flatpak_app_id))
                .empty();
  // Without a start time kind_step skips the name kill, so nothing of this kind is counted as
  // remaining.
  if (info.start_ticks == 0) return false;
  const auto processes = process::scan_processes();
  const auto targets = process::select_name_kill_targets(
      info.command, processes, process::daemon_name_kill_rule(info.start_ticks));
  // A selected pid counts only while process_running confirms it with the start ticks seen in this
  // scan, so a pid taken over by a newer process is not counted.
  return std::any_of(processes.begin(), processes.end(), [&](const process::ProcessEntry& entry) {
    return std::find(targets.begin(), targets.end(), entry.pid) != targets.end() &&
           process::process_running(entry.pid, entry.start_ticks);
  });
}

}  // namespace

// The supervisor must live in a shared_ptr because its spawned coroutines hold shared_from_this()
// to keep it alive while they run.
std::shared_ptr<Supervisor> Supervisor::create(asio::any_io_executor loop,
                                               asio::any_io_executor pool, Settings settings,
                                               ExitSink sink) {
  return std::shared_ptr<Supervisor>(
      new Supervisor(std::move(loop), std::move(pool), std::move(settings), std::move(sink)));
}

// untracked_ is built on the loop executor, so wait_untracked's waiters resume on the loop thread
// that owns the tables.
Supervisor::Supervisor(asio::any_io_executor loop, asio::any_io_executor pool, Settings settings,
                       ExitSink sink)
    : loop_(std::move(loop)),
      pool_(std::move(pool)),
      settings_(std::move(settings)),
      sink_(std::move(sink)),
      untracked_(loop_) {}

// ---------------------------------------------------------------------------------------------
// Start

asio::awaitable<std::expected<Started, process::SpawnError>> Supervisor::start(
    SessionId session_id, LaunchPlan plan, std::optional<std::filesystem::path> log_path,
    std::function<void(const Started&)> before_tracking) {
  // The plan's args, env and cwd are copied rather than moved, because the plan's other fields are
  // still read after the spawn.
  process::SpawnRequest request;
  request.args = plan.args;
  request.env = plan.env;
  request.cwd = plan.cwd;
  request.log_path = std::move(log_path);
  // A snap name wins over a flatpak id as scope owner; with neither, the owner stays empty.
  request.scope_owner = plan.snap_name ? plan.snap_name : plan.flatpak_app_id;
  request.daemon_env = settings_.daemon_env;

  // The spawn runs on the pool; check_loop_thread below asserts that execution is back on the loop
  // thread before any table is touched.
  Spawned spawned = co_await spawn_on_pool(pool_, std::move(request));
  if (!spawned) co_return std::unexpected(spawned.error());

  std::shared_ptr<ManagedProcess> child = *spawned;
  const uint32_t pid = child->pid();
  const uint32_t pgid = child->pgid();
  // The watcher is spawned only after this call, so no exit for this pid can be reported before
  // the callback has seen the pid and pgid.
  if (before_tracking) before_tracking(Started{pid, pgid});

  // Non-Steam sessions store app id 0 with is_steam false; the kill key is kept as the command for
  // the name kill.
  SessionInfo info{plan.kill_key,
                   plan.snap_name,
                   plan.flatpak_app_id,
                   plan.steam_app_id.has_value(),
                   plan.steam_app_id.value_or(0),
                   child->start_ticks()};
  check_loop_thread(__func__);
  // insert_or_assign means a repeated session id replaces the info stored for its earlier start.
  sessions_.insert_or_assign(session_id, info);
  adapter_log().info("Tracking session info session_id={} command={} snap={} flatpak={}",
                     session_id.to_string(), info.command, info.snap_name.value_or("none"),
                     info.flatpak_app_id.value_or("none"));
  processes_.insert_or_assign(pid, Tracked{child, session_id});
  // The launch starts with game_seen false: the monitor ends it only after a pass has seen its
  // game running and a later pass finds it gone.
  if (plan.steam_app_id) {
    steam_sessions_.insert_or_assign(
        pid, SteamSession{pid, pgid, *plan.steam_app_id, false, session_id});
    wake_steam_monitor();
  }
  // The watcher holds a shared_from_this() copy, so the supervisor stays alive until this child's
  // exit has been handled.
  kelvarin_util::runtime::spawn(loop_, "host child watcher", watch(shared_from_this(), child));
  co_return Started{pid, pgid};
}

asio::awaitable<std::expected<Started, process::SpawnError>> Supervisor::start_steam_preload(
    std::vector<std::string> args) {
  // A preload has no session, log path or cwd; it is kept out of processes_, so on_exit recognises
  // its exit through steam_preload_pids_.
  process::SpawnRequest request;
  request.args = std::move(args);
  request.scope_owner = "steam";
  request.daemon_env = settings_.daemon_env;
  Spawned spawned = co_await spawn_on_pool(pool_, std::move(request));
  if (!spawned) co_return std::unexpected(spawned.error());
  std::shared_ptr<ManagedProcess> child = *spawned;
  check_loop_thread(__func__);
  steam_preload_pids_.insert(child->pid());
  kelvarin_util::runtime::spawn(loop_, "host child watcher", watch(shared_from_this(), child));
  co_return Started{child->pid(), child->pgid()};
}

std::vector<uint32_t> Supervisor::steam_preload_pids() const {
  check_loop_thread(__func__);
  // A copy, so the caller can keep it across awaits while the set changes.
  return {steam_preload_pids_.begin(), steam_preload_pids_.end()};
}

// Once taken, these pids are forgotten, and their later exits land in on_exit's "untracked child
// reaped" branch.
std::vector<uint32_t> Supervisor::take_steam_preload_pids() {
  check_loop_thread(__func__);
  std::vector<uint32_t> pids(steam_preload_pids_.begin(), steam_preload_pids_.end());
  steam_preload_pids_.clear();
  return pids;
}

// Ends a tracked Steam launch at once with the caller's status, skipping the remains step; it
// returns false when the pid is not, or no longer, a tracked launch.
bool Supervisor::end_steam_launch(uint32_t launcher_pid, WaitStatus status) {
  check_loop_thread(__func__);
  auto it = steam_sessions_.find(launcher_pid);
  if (it == steam_sessions_.end()) return false;
  const SteamSession launch = it->second;
  // Erasing the launch first makes a steam_pass already in flight skip it, so the sink sees one
  // Exit per launch.
  steam_sessions_.erase(it);
  // A launcher that still runs is no longer tracked, but its watcher still reaps it.
  processes_.erase(launcher_pid);
  // Wakes stop's wait_untracked for this pid.
  untracked_.notify_all();
  sink_(Exit{launch.session_id, launch.launcher_pid, launch.launcher_pgid, status});
  return true;
}

// ---------------------------------------------------------------------------------------------
// Exit monitor

asio::awaitable<void> Supervisor::watch(std::shared_ptr<Supervisor> self,
                                        std::shared_ptr<ManagedProcess> child) {
  // A failed wait is logged and retried every 100 ms; the first successful status calls on_exit
  // once and ends the watcher.
  for (;;) {
    auto status = co_await child->async_wait();
    if (status) {
      self->on_exit(child->pid(), child->pgid(), *status);
      co_return;
    }
    adapter_log().warn("Error checking process status pid={} error=Internal error: Wait failed: {}",
                       child->pid(), status.error());
    co_await sleep_for(std::chrono::milliseconds(100));
  }
}

// Runs on the loop thread for every watched child's exit, whether the child is tracked, a preload,
// or already dropped.
void Supervisor::on_exit(uint32_t pid, uint32_t pgid, const WaitStatus& status) {
  check_loop_thread(__func__);
  auto it = processes_.find(pid);
  if (it == processes_.end()) {
    if (steam_preload_pids_.erase(pid) > 0) {
      // The background Steam client: nothing waits for it.
      adapter_log().info("Steam preload process exited pid={}", pid);
      return;
    }
    // Dropped from tracking earlier (a Steam launcher whose game has ended): only reaped.
    adapter_log().debug("Untracked child reaped pid={} status={}", pid, describe(status));
    return;
  }
  const SessionId session_id = it->second.session_id;
  // A launcher's exit is not sent to the sink here: its launch stays in steam_sessions_ until
  // steam_pass or end_steam_launch reports the Exit.
  if (steam_sessions_.contains(pid)) {
    processes_.erase(it);
    untracked_.notify_all();
    // The game runs on as the Steam client's child; the Steam pass follows it.
    adapter_log().info("Steam launch process exited pid={} pgid={} status={}", pid, pgid,
                       describe(status));
    return;
  }
  // The program stays tracked (a stop waits for it) until what it left running is gone too.
  std::vector<std::string> scopes{firewall::scope_name(session_id.to_string())};
  if (auto info = sessions_.find(session_id); info != sessions_.end()) {
    if (info->second.snap_name)
      scopes.push_back(process::snap_scope_prefix(*info->second.snap_name));
    if (info->second.flatpak_app_id)
      scopes.push_back(process::flatpak_scope_prefix(*info->second.flatpak_app_id));
  }
  // The remains are matched by the program's pgid and start ticks as well as by the scopes.
  auto remains = std::make_shared<process::SessionRemains>(
      pgid, session_id.to_string(), it->second.process->start_ticks(), std::move(scopes));
  // The processes_ entry is left in place here; end_remains erases it only after the remains are
  // handled.
  kelvarin_util::runtime::spawn(
      loop_, "host session remains",
      end_remains(shared_from_this(), std::move(remains), Exit{session_id, pid, pgid, status}));
}

asio::awaitable<void> Supervisor::end_remains(std::shared_ptr<Supervisor> self,
                                              std::shared_ptr<process::SessionRemains> remains,
                                              Exit exit) {
  auto& log = adapter_log();
  // Sends a signal on the pool and returns how many processes the remains found, so the caller
  // learns whether anything was left.
  const auto signal = [&](int number) {
    return run_blocking(self->pool_, [remains, number] {
      remains->signal_all(number);
      return remains->found();
    });
  };
  const auto still_running = [&] {
    return run_blocking(self->pool_, [remains] { return remains->running(); });
  };
  // When the first SIGTERM finds nothing, the grace wait and the SIGKILL are skipped and the exit
  // is reported at once.
  const std::size_t found = co_await signal(process::kSigterm);
  if (found > 0) {
    log.info("Stopping what the session's program left running session_id={} pid={} count={}",
             exit.session_id.to_string(), exit.pid, found);
    const auto clock = [] { return std::chrono::steady_clock::now(); };
    // For example, with remains_grace 5 s and stop_poll 100 ms, there are about 50 looks before
    // SIGKILL; the check comes before the deadline test, so a quick exit ends the wait early.
    const auto grace_end = clock() + self->settings_.remains_grace;
    while (co_await still_running() && clock() < grace_end)
      co_await sleep_for(self->settings_.stop_poll);
    if (co_await still_running()) {
      const std::size_t killed = co_await signal(process::kSigkill);
      log.info(
          "Sent SIGKILL to what the session's program left running (timeout) session_id={} "
          "count={}",
          exit.session_id.to_string(), killed);
      // SIGKILL ends them at once unless they are stuck in the kernel: bounded all the same.
      const auto kill_end = clock() + self->settings_.remains_grace;
      while (co_await still_running() && clock() < kill_end)
        co_await sleep_for(self->settings_.stop_poll);
    }
  }
  self->check_loop_thread(__func__);
  // Erased only if the entry still belongs to this session, so a newer start that reuses the pid
  // under another session stays tracked.
  if (auto it = self->processes_.find(exit.pid);
      it != self->processes_.end() && it->second.session_id == exit.session_id) {
    self->processes_.erase(it);
    self->untracked_.notify_all();
  }
  log.info("Process exited - sending HostEvent::Exited pid={} pgid={} status={}", exit.pid,
           exit.pgid, describe(exit.status));
  // The sink runs after the erase and notify, so stop's waiters have been woken before the Exit is
  // delivered.
  self->sink_(exit);
}

// Posting lets callers on any thread turn the monitor on, and launches recorded before this get
// their loop once it runs.
void Supervisor::start_monitor() {
  // The tables are the loop thread's: the monitor is turned on there.
  asio::post(loop_, [self = shared_from_this()] {
    self->monitor_started_ = true;
    self->wake_steam_monitor();
  });
}

// An idle daemon wakes only for its own tick: without a Steam launch there is nothing to look
// for, so no timer runs.
void Supervisor::wake_steam_monitor() {
  check_loop_thread(__func__);
  // At most one loop runs, and none before start_monitor or while no launch is recorded.
  if (!monitor_started_ || steam_loop_running_ || steam_sessions_.empty()) return;
  steam_loop_running_ = true;
  kelvarin_util::runtime::spawn(loop_, "host steam monitor", steam_pass_loop(shared_from_this()));
}

// Each round sleeps first, so the first pass comes one steam_poll after the wake.
asio::awaitable<void> Supervisor::steam_pass_loop(std::shared_ptr<Supervisor> self) {
  for (;;) {
    co_await sleep_for(self->settings_.steam_poll);
    co_await self->steam_pass();
    self->check_loop_thread(__func__);
    // No await between this look and the flag: a launch recorded later starts a new loop.
    if (self->steam_sessions_.empty()) {
      self->steam_loop_running_ = false;
      co_return;
    }
  }
}

asio::awaitable<void> Supervisor::steam_pass() {
  // A copy: the tables may change while the scan runs.
  check_loop_thread(__func__);
  // Counted on every call, including ones that find no launches.
  ++steam_passes_;
  std::vector<SteamSession> launches;
  for (const auto& [pid, launch] : steam_sessions_) launches.push_back(launch);
  if (launches.empty()) co_return;

  std::set<uint32_t> app_ids;
  for (const auto& launch : launches) app_ids.insert(launch.app_id);
  // One scan per distinct app id, however many launches share it; the set is captured by value for
  // the pool job.
  auto scan = [app_ids] {
    std::set<uint32_t> found;
    for (uint32_t app_id : app_ids)
      if (!process::find_steam_game_pids(app_id).empty()) found.insert(app_id);
    return found;
  };
  auto running = co_await run_blocking(pool_, std::move(scan));

  check_loop_thread(__func__);
  std::vector<SteamSession> ended;
  // The choice per launch: game found means seen; not found after an earlier sighting means ended;
  // never seen means keep waiting. The test reads the snapshot's game_seen, so a game first seen
  // in this pass cannot also end in it.
  for (const auto& launch : launches) {
    // A launch ended while the scan ran (by the launch watchdog) has had its one end.
    auto it = steam_sessions_.find(launch.launcher_pid);
    if (it == steam_sessions_.end()) continue;
    if (running.contains(launch.app_id))
      it->second.game_seen = true;
    else if (launch.game_seen)
      ended.push_back(launch);
  }
  if (ended.empty()) co_return;
  for (const auto& launch : ended) {
    steam_sessions_.erase(launch.launcher_pid);
    // A launcher that still runs is no longer tracked, but its watcher still reaps it.
    processes_.erase(launch.launcher_pid);
  }
  // One notify covers all erasures of this pass.
  untracked_.notify_all();
  for (const auto& launch : ended) {
    // The launch's input sidecars end in the adapter, which receives this exit.
    sink_(Exit{launch.session_id, launch.launcher_pid, launch.launcher_pgid, WaitStatus{0}});
  }
}

// ---------------------------------------------------------------------------------------------
// Stop

asio::awaitable<bool> Supervisor::stop(SessionId session_id, uint32_t pid, StopMode mode) {
  // Returns false only when the session has no info and the pid is not tracked; otherwise true,
  // even after a timeout SIGKILL.
  auto info = session_info(session_id);
  const bool tracked = is_tracking(pid);
  if (!info && !tracked) {
    adapter_log().warn("No session info or tracked process found session_id={} pid={}",
                       session_id.to_string(), pid);
    co_return false;
  }
  // For a Steam session the launcher pid is never signalled directly; only the kind step reaches
  // the game.
  const bool steam = info && info->is_steam;

  // A forced stop sends a single SIGKILL round and does not wait for the end.
  if (mode.force) {
    if (!steam) co_await signal_child(pid, process::kSigkill);
    if (info) co_await kind_step(*info, pid, process::kSigkill, KindStep::forced);
  } else {
    if (!steam) co_await signal_child(pid, process::kSigterm);
    if (info) co_await kind_step(*info, pid, process::kSigterm, KindStep::first_signal);
    // For example, with timeout 3 s and stop_poll 250 ms, looks come every 250 ms, and the last
    // one is shortened to whatever time is left before the deadline.
    const auto deadline = std::chrono::steady_clock::now() + mode.timeout;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        if (!steam) co_await signal_child(pid, process::kSigkill);
        if (info) co_await kind_step(*info, pid, process::kSigkill, KindStep::timeout);
        break;
      }
      const auto next_look =
          std::min<std::chrono::steady_clock::duration>(settings_.stop_poll, deadline - now);
      if (steam) {
        // The game is not our child: only a scan sees its end.
        const uint32_t app_id = info->steam_app_id;
        auto scan = [app_id] { return process::find_steam_game_pids(app_id); };
        auto games = co_await run_blocking(pool_, std::move(scan));
        // An empty scan means the game has ended, which ends the wait before the deadline.
        if (games.empty()) break;
        co_await sleep_for(next_look);
      } else {
        if (!is_tracking(pid)) break;
        // Returns early when on_exit, end_remains or the Steam monitor drops the pid, or after
        // next_look.
        co_await wait_untracked(pid, next_look);
      }
    }
  }
  // The session's input sidecars are ended by the adapter once this returns.
  check_loop_thread(__func__);
  // Only the session info is removed; the processes_ entry is left for on_exit and end_remains to
  // clear. info above is a copy, so this erase does not touch it.
  sessions_.erase(session_id);
  co_return true;
}

// Returns once the pid is no longer tracked or the limit has passed; the || cancels whichever side
// is still pending.
asio::awaitable<void> Supervisor::wait_untracked(uint32_t pid,
                                                 std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // The check and the wait follow each other without a suspension in between, so an exit
  // noticed in between cannot be missed. (Parameters, not captures: they live in the frame.)
  auto gone = [](Supervisor* self, uint32_t watched) -> asio::awaitable<void> {
    while (self->is_tracking(watched)) co_await self->untracked_.wait();
  };
  co_await (gone(this, pid) || sleep_for(limit));
}

// An untracked pid is a no-op. The lookup runs on the loop thread and the signal on the pool.
asio::awaitable<void> Supervisor::signal_child(uint32_t pid, int signal) {
  if (auto child = tracked_process(pid)) {
    auto job = [child, signal] { child->signal_tree(signal); };
    co_await run_blocking(pool_, std::move(job));
  }
}

// Returns whether the kind's kill reached anything. pid is used only to mark a Steam launch as
// game_seen; stop_leftover passes 0 in place of a launcher pid of this run.
asio::awaitable<bool> Supervisor::kind_step(const SessionInfo& info, uint32_t pid, int signal,
                                            KindStep step) {
  auto& log = adapter_log();
  const std::string name = signal == process::kSigkill ? "SIGKILL" : "SIGTERM";
  const std::string suffix = step == KindStep::timeout ? " (timeout)" : "";
  // Copied so each pool job captures its own value rather than reading settings_.
  const auto scopes = settings_.scopes;
  if (info.snap_name) {
    const std::string snap = *info.snap_name;
    auto job = [=] { return process::kill_snap_cgroup(snap, signal, scopes); };
    const bool reached = co_await run_blocking(pool_, std::move(job));
    log.info("Sent {} via snap cgroup{} snap={}", name, suffix, snap);
    co_return reached;
  } else if (info.is_steam) {
    const uint32_t app_id = info.steam_app_id;
    auto job = [=] { return process::kill_steam_game_processes(app_id, signal); };
    const bool reached = co_await run_blocking(pool_, std::move(job));
    // Only the first-signal and forced steps mark the launch; the timeout step does not.
    if (step != KindStep::timeout) {
      // Tells the monitor to end the launch once no game process is left.
      check_loop_thread(__func__);
      // Setting game_seen makes the next steam_pass end the launch once its scan finds no game,
      // even if no earlier pass had seen one.
      if (auto it = steam_sessions_.find(pid); it != steam_sessions_.end())
        it->second.game_seen = true;
    }
    log.info("Sent {} to Steam game processes{} steam_app_id={}", name, suffix, app_id);
    co_return reached;
  } else if (info.flatpak_app_id) {
    const std::string app_id = *info.flatpak_app_id;
    auto job = [=] { return process::kill_flatpak_cgroup(app_id, signal, scopes); };
    const bool reached = co_await run_blocking(pool_, std::move(job));
    log.info("Sent {} via flatpak cgroup{} flatpak={}", name, suffix, app_id);
    co_return reached;
  } else if (info.start_ticks == 0) {
    // Without the session's start time the rule could not tell older processes apart.
    log.debug("Skipping name kill without a start time command={}", info.command);
    co_return false;
  } else {
    const std::string command = info.command;
    const uint64_t since = info.start_ticks;
    auto job = [=] {
      return process::kill_by_command(command, signal, process::daemon_name_kill_rule(since));
    };
    const bool reached = co_await run_blocking(pool_, std::move(job));
    log.info("Sent {} via command name{} command={}", name, suffix, command);
    co_return reached;
  }
}

// ---------------------------------------------------------------------------------------------
// Programs left running by an earlier run

std::optional<LeftoverSession> Supervisor::leftover_identity(const SessionId& session_id,
                                                             uint32_t pid) const {
  check_loop_thread(__func__);
  auto session = sessions_.find(session_id);
  if (session == sessions_.end()) return std::nullopt;
  const SessionInfo& info = session->second;
  LeftoverSession leftover;
  leftover.pid = pid;
  leftover.start_ticks = info.start_ticks;
  if (auto tracked = processes_.find(pid);
      tracked != processes_.end() && tracked->second.session_id == session_id) {
    leftover.pgid = tracked->second.process->pgid();
  } else if (auto launch = steam_sessions_.find(pid);
             launch != steam_sessions_.end() && launch->second.session_id == session_id) {
    // The launcher may have handed over to the Steam client and ended; the game runs on.
    leftover.pgid = launch->second.launcher_pgid;
  } else {
    return std::nullopt;
  }
  leftover.kill_key = info.command;
  leftover.snap_name = info.snap_name;
  leftover.flatpak_app_id = info.flatpak_app_id;
  if (info.is_steam) leftover.steam_app_id = info.steam_app_id;
  return leftover;
}

asio::awaitable<bool> Supervisor::stop_leftover(LeftoverSession leftover,
                                                std::chrono::milliseconds timeout) {
  auto& log = adapter_log();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The record is rebuilt as a SessionInfo so kind_step and kind_remains treat it as they treat a
  // live session.
  const SessionInfo info{leftover.kill_key,
                         leftover.snap_name,
                         leftover.flatpak_app_id,
                         leftover.steam_app_id.has_value(),
                         leftover.steam_app_id.value_or(0),
                         leftover.start_ticks};
  std::shared_ptr<process::LeftoverProgram> program;
  // Whatever the session started, found by the marker it was born with: also what runs when
  // the earlier run died before it recorded the pid.
  std::shared_ptr<process::MarkedProcesses> marked;
  // An empty session id means there is no marker to search by.
  if (!leftover.session_id.empty())
    marked = std::make_shared<process::MarkedProcesses>(leftover.session_id);
  if (leftover.pid == 0 && !info.is_steam) {
    // No pid was recorded: only the marker finds the program.
  } else if (info.is_steam) {
    // The launcher may be the Steam client itself: a stop never signals it, only the game.
    log.info(
        "Stopping Steam game processes left running by an earlier run launcher_pid={} "
        "steam_app_id={}",
        leftover.pid, info.steam_app_id);
  } else {
    // open checks the recorded pid against its pgid and start ticks. Only a same_program result is
    // signalled; a gone or reused pid is left alone.
    auto open = [pid = leftover.pid, pgid = leftover.pgid, ticks = leftover.start_ticks] {
      return process::LeftoverProgram::open(pid, pgid, ticks);
    };
    auto opened = co_await run_blocking(pool_, std::move(open));
    using Check = process::LeftoverProgram::Check;
    if (opened.check == Check::same_program) {
      log.info("Stopping a program left running by an earlier run pid={} pgid={} command={}",
               leftover.pid, leftover.pgid, info.command);
      program = opened.program;
    } else if (opened.check == Check::gone) {
      log.info("Program left running by an earlier run is gone pid={} command={}", leftover.pid,
               info.command);
    } else {
      log.info(
          "Recorded pid names another process now; leaving it alone pid={} command={} reason={}",
          leftover.pid, info.command, process::to_string(opened.check));
    }
  }

  // A null program makes this a no-op.
  co_await signal_leftover(pool_, program, process::kSigterm);
  std::size_t marked_found = 0;
  if (marked) {
    auto term = [marked] {
      marked->signal_all(process::kSigterm);
      return marked->found();
    };
    marked_found = co_await run_blocking(pool_, std::move(term));
    if (marked_found > 0)
      log.info("Stopping processes of a session left running by an earlier run session_id={} "
               "count={}",
               leftover.session_id, marked_found);
  }
  // The kind step always runs, so a snap, flatpak, Steam or name kill still happens when neither
  // pid nor marker finds the program.
  const bool kind_reached =
      co_await kind_step(info, 0, process::kSigterm, KindStep::first_signal);
  // Only a Steam session counts the kind step's reach; other kinds count the confirmed pid, and
  // any kind also counts processes found by the marker.
  const bool was_running =
      (info.is_steam ? kind_reached : program != nullptr) || marked_found > 0;

  for (;;) {
    // Each round looks again on the pool at the program, the marked processes and what the kind
    // reaches; the loop ends when none remain.
    auto look = [program, marked, info, scopes = settings_.scopes] {
      return (program && program->running()) || (marked && marked->running()) ||
             kind_remains(info, scopes);
    };
    if (!co_await run_blocking(pool_, std::move(look))) break;
    const auto now = std::chrono::steady_clock::now();
    // At the deadline the marker, the program and the kind each get SIGKILL once, and the loop
    // ends without waiting for them to go.
    if (now >= deadline) {
      if (marked) {
        auto kill = [marked] { marked->signal_all(process::kSigkill); };
        co_await run_blocking(pool_, std::move(kill));
      }
      co_await signal_leftover(pool_, program, process::kSigkill);
      co_await kind_step(info, 0, process::kSigkill, KindStep::timeout);
      break;
    }
    co_await sleep_for(
        std::min<std::chrono::steady_clock::duration>(settings_.stop_poll, deadline - now));
  }
  // Reports whether anything was running at the first signal, not whether it has ended.
  co_return was_running;
}

// ---------------------------------------------------------------------------------------------
// Table views

void Supervisor::check_loop_thread(const char* operation) const {
  // table_thread_ checks the caller's thread and receives the operation name for its report.
  table_thread_.check(operation);
}

std::shared_ptr<ManagedProcess> Supervisor::tracked_process(uint32_t pid) const {
  check_loop_thread(__func__);
  auto it = processes_.find(pid);
  // nullptr for a pid that is not tracked, which makes signal_child skip it.
  return it == processes_.end() ? nullptr : it->second.process;
}

bool Supervisor::is_tracking(uint32_t pid) const {
  check_loop_thread(__func__);
  return processes_.contains(pid);
}

// A copy, so stop can keep using it across awaits while sessions_ changes.
std::optional<SessionInfo> Supervisor::session_info(const SessionId& session_id) const {
  check_loop_thread(__func__);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t Supervisor::steam_passes() const {
  check_loop_thread(__func__);
  return steam_passes_;
}

// A copy for the same reason; nullopt once the launch has ended or was never recorded.
std::optional<SteamSession> Supervisor::steam_session(uint32_t launcher_pid) const {
  check_loop_thread(__func__);
  auto it = steam_sessions_.find(launcher_pid);
  if (it == steam_sessions_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kelvarin_host_linux::supervisor
