#pragma once
// The Linux host's bookkeeping of running entries: which child belongs to which session, how a
// session is stopped (gracefully with a time limit, or by force), and the exit monitor that
// reports every session program's end exactly once, naming the session it was started for.
// Nothing a session started outlives it: when its program ends, what it left running (see
// process/remains.h) is stopped, and the end is reported (and the program untracked) only once
// that is gone, so the time until then counts as the session's.
//
// Tables (no lock: only the loop thread touches them; work on the pool gets copies):
//   processes       pid -> the child and the session it was started for, until its exit is seen
//   sessions        session id -> what stop needs to know (kill key, snap, flatpak, Steam app)
//   steam_sessions  launcher pid -> one Steam launch, until its game has come and gone (or the
//                   launch watchdog ended it)
//   steam_preload_pids  the Steam client started in the background, until its exit is seen
//
// Threading: loop-thread-only. Every operation, the table views included, is called on the loop
// thread (the executor given at creation) and every coroutine resumes there. Blocking work
// (scope kills, name kills, /proc scans, the start itself) runs on the thread pool and is
// awaited. Exits are reported through the `ExitSink` on the loop thread. Builds with thread
// checks stop the daemon when the tables are touched from any other thread.
//
// Every child is watched from its start until it has been reaped, also after it was dropped
// from the tables (a Steam launcher whose game has ended): nothing is left as a zombie.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin_host_linux/process.h"
#include "kelvarin_host_linux/process/remains.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/runtime/loop_thread_check.h"
#include "kelvarin_util/runtime/notifier.h"

namespace kelvarin_host_linux::supervisor {

using kelvarin_util::ids::SessionId;

// How to start one session's program: built by the adapter from the entry's kind.
struct LaunchPlan {
  std::vector<std::string> args;  // the final command line (after any wrapping)
  process::Environment env;       // the entry's own variables
  std::optional<std::filesystem::path> cwd;
  // The name a stop kills by: the snap name, the flatpak app id, "steam", or element 0 of the
  // entry's own command line (for a wrapped entry the wrapped program, never the wrapper).
  std::string kill_key;
  std::optional<std::string> snap_name;
  std::optional<std::string> flatpak_app_id;
  std::optional<uint32_t> steam_app_id;  // set for a Steam game
};

// What stop knows of a started session.
struct SessionInfo {
  std::string command;  // the kill key
  std::optional<std::string> snap_name;
  std::optional<std::string> flatpak_app_id;
  bool is_steam = false;
  uint32_t steam_app_id = 0;  // meaningful only when is_steam
  uint64_t start_ticks = 0;   // when the session's program started (name kills spare older ones)
};

// One Steam launch: the launcher process started by spawn and the game the Steam client runs.
struct SteamSession {
  uint32_t launcher_pid = 0;
  uint32_t launcher_pgid = 0;
  uint32_t app_id = 0;
  bool game_seen = false;
  SessionId session_id;
};

struct Started {
  uint32_t pid = 0;
  uint32_t pgid = 0;
};

// The end of a session's program.
struct Exit {
  SessionId session_id;  // the session the pid was started for
  uint32_t pid = 0;
  uint32_t pgid = 0;
  process::WaitStatus status;
};

struct StopMode {
  bool force = false;
  std::chrono::milliseconds timeout{0};  // graceful only: time between SIGTERM and SIGKILL

  static StopMode graceful(std::chrono::milliseconds t) { return {false, t}; }
  static StopMode forced() { return {true, std::chrono::milliseconds(0)}; }
};

struct Settings {
  process::ScopeKillSettings scopes;
  // The daemon environment children inherit from; absent = the live one at each start.
  std::optional<process::Environment> daemon_env;
  // Graceful stop: a plain child's end wakes the stop at once; this is how often it looks
  // anyway (and how often a Steam game's end is looked for).
  std::chrono::milliseconds stop_poll{50};
  std::chrono::milliseconds steam_poll{100};  // monitor: how often to look for Steam games
  // What a program that ended by itself left running (see process/remains.h) gets this long
  // between SIGTERM and SIGKILL, and as long again to be gone after SIGKILL.
  std::chrono::milliseconds remains_grace{5000};
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  using ExitSink = std::function<void(const Exit&)>;

  // `loop`: the loop thread's executor; `pool`: the shared thread pool's.
  static std::shared_ptr<Supervisor> create(boost::asio::any_io_executor loop,
                                            boost::asio::any_io_executor pool, Settings settings,
                                            ExitSink sink);

  // Starts the session's program and tracks it. `before_tracking`, when given, runs on the
  // loop thread once the program runs and before it is recorded (the launch steps that need the
  // running program but come before tracking). On failure nothing is tracked, `before_tracking`
  // does not run and the error of ManagedProcess::spawn comes back unchanged.
  boost::asio::awaitable<std::expected<Started, process::SpawnError>> start(
      SessionId session_id, LaunchPlan plan, std::optional<std::filesystem::path> log_path,
      std::function<void(const Started&)> before_tracking = {});

  // Stops the session: process group and descendants of the tracked child first, then the
  // signal by kind (snap or flatpak scope, Steam game processes, or the name kill). Graceful:
  // SIGTERM, then wait until the program is gone or the time is up, then SIGKILL. Returns
  // false when neither a session record nor a tracked pid exists (nothing is signalled).
  // Success means the signals were sent, not that the program has ended: its exit arrives
  // through the sink.
  boost::asio::awaitable<bool> stop(SessionId session_id, uint32_t pid, StopMode mode);

  // The identity of session `session_id`'s program, for a later run of the daemon that finds it
  // left running: `pid` (the handle's) must be the session's tracked program or its Steam
  // launcher. None when the session has no record or `pid` is neither (any more). For a Steam
  // launch the launcher is recorded as it is, with the app id its stop needs.
  std::optional<kelvarin_host_api::handle::LeftoverSession> leftover_identity(
      const SessionId& session_id, uint32_t pid) const;

  // Stops what an earlier run of the daemon left running, the way `stop` ends a session of its
  // own: SIGTERM to the recorded program with its group and descendants, but only while it
  // provably is the recorded process (pid, start time, the daemon's user; never the daemon, its
  // ancestors or pid 1); then, in any case, the kind step on the recorded identity. Then it
  // waits until neither the program nor anything its kind step reaches is left (a snap or
  // flatpak scope, a Steam game process, a process the name kill selects), at most `timeout`,
  // and sends SIGKILL to what is left, by the same means. A Steam launcher is never signalled
  // (it may be the Steam client itself); its game processes are. Touches none of the tables.
  // True when the recorded program ran (for a Steam launch: a game process of the app).
  boost::asio::awaitable<bool> stop_leftover(kelvarin_host_api::handle::LeftoverSession leftover,
                                             std::chrono::milliseconds timeout);

  // The Steam client started in the background at start-up: no session's program. It is
  // watched like any child; its exit is logged and ends nothing. On failure nothing is tracked
  // and the error of ManagedProcess::spawn comes back unchanged.
  boost::asio::awaitable<std::expected<Started, process::SpawnError>> start_steam_preload(
      std::vector<std::string> args);
  // The preload processes not yet seen to exit, in ascending order; `take_steam_preload_pids`
  // also forgets them (their exits are then only reaped).
  std::vector<uint32_t> steam_preload_pids() const;
  std::vector<uint32_t> take_steam_preload_pids();

  // Ends a Steam launch whose game never came: the launcher leaves the tables unsignalled (its
  // watcher still reaps it) and `status` is reported for the launch's session. False, and
  // nothing reported, when the launch is no longer recorded (the monitor or a stop ended it):
  // a launch ends once.
  bool end_steam_launch(uint32_t launcher_pid, process::WaitStatus status);

  // Turns the monitor's Steam pass on: every `steam_poll` while a Steam launch exists, and no
  // timer at all while none does (a new launch starts it again). Takes effect on the loop
  // thread. Exits of ordinary children need no monitor task: each child is watched from its
  // start.
  void start_monitor();

  // Table views, for the adapter and for tests.
  bool is_tracking(uint32_t pid) const;
  std::optional<SessionInfo> session_info(const SessionId& session_id) const;
  std::optional<SteamSession> steam_session(uint32_t launcher_pid) const;
  // How many Steam passes have run since creation.
  std::uint64_t steam_passes() const;

 private:
  struct Tracked {
    std::shared_ptr<process::ManagedProcess> process;
    SessionId session_id;
  };
  enum class KindStep { first_signal, timeout, forced };

  Supervisor(boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
             Settings settings, ExitSink sink);

  static boost::asio::awaitable<void> watch(std::shared_ptr<Supervisor> self,
                                            std::shared_ptr<process::ManagedProcess> child);
  void on_exit(uint32_t pid, uint32_t pgid, const process::WaitStatus& status);
  // Stops what the session's program left running (SIGTERM, SIGKILL after `remains_grace`),
  // waits until it is gone, then untracks the program and reports its exit.
  static boost::asio::awaitable<void> end_remains(std::shared_ptr<Supervisor> self,
                                                  std::shared_ptr<process::SessionRemains> remains,
                                                  Exit exit);
  // Starts the Steam pass loop when the monitor is on, a Steam launch exists and none runs.
  void wake_steam_monitor();
  // Runs a pass every `steam_poll` until no Steam launch is left.
  static boost::asio::awaitable<void> steam_pass_loop(std::shared_ptr<Supervisor> self);
  boost::asio::awaitable<void> steam_pass();
  // Returns once `pid` is no longer tracked or `limit` has passed, whichever comes first.
  boost::asio::awaitable<void> wait_untracked(uint32_t pid,
                                              std::chrono::steady_clock::duration limit);
  // The tracked child's process group and descendants (a Steam launcher is never signalled
  // this way: the game is not its child).
  boost::asio::awaitable<void> signal_child(uint32_t pid, int signal);
  // True when the called function reports that it reached something (see process.h).
  boost::asio::awaitable<bool> kind_step(const SessionInfo& info, uint32_t pid, int signal,
                                         KindStep step);
  std::shared_ptr<process::ManagedProcess> tracked_process(uint32_t pid) const;
  // Every touch of the tables calls this first. In builds with thread checks (NDEBUG unset, or
  // KELVARIN_THREAD_CHECKS defined) it aborts the daemon when the calling thread is not the
  // first one that touched them; otherwise it does nothing.
  void check_loop_thread(const char* operation) const;

  boost::asio::any_io_executor loop_;
  boost::asio::any_io_executor pool_;
  Settings settings_;
  ExitSink sink_;
  bool monitor_started_ = false;     // loop thread only
  bool steam_loop_running_ = false;  // loop thread only
  std::uint64_t steam_passes_ = 0;   // loop thread only
  // Woken whenever a pid leaves `processes_` (loop thread only).
  kelvarin_util::runtime::Notifier untracked_;

  // The thread that touched the tables first: the loop thread (see check_loop_thread).
  kelvarin_util::runtime::LoopThreadCheck table_thread_{"Supervisor tables",
                                                        "kelvarin_host_linux::adapter"};
  std::map<uint32_t, Tracked> processes_;
  std::map<SessionId, SessionInfo> sessions_;
  std::map<uint32_t, SteamSession> steam_sessions_;
  std::set<uint32_t> steam_preload_pids_;
};

}  // namespace kelvarin_host_linux::supervisor
