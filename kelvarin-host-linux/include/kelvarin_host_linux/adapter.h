#pragma once
// LinuxHost: the host adapter of a Linux device. It turns an approved launch into a running
// program (command line by entry kind, filtered environment, output log), watches it until it
// exits, stops it gracefully or by force, and logs the user out of the desktop session.
//
// Threading: created once by the daemon and shared; every operation runs on the loop thread
// (the executor given to `create`). Blocking work (process starts, /proc scans, external
// commands) runs on the shared thread pool and is awaited. No operation throws.
//
// Events: `subscribe` hands out the one receiver of the host's unbounded event queue. The host
// sends `Exited` once per session program (naming the session it was started for, with the
// program's pid and process group) and `KindReadinessChanged` for the Steam kind.
//
// Entries with a network filter run only filtered: an ordinary program starts inside the
// firewall helper, a snap or flatpak has its own scope filtered once it appears (and is stopped
// when that fails), and while the helper cannot be used (or for a Steam game) the launch is
// refused before anything starts (see firewall.h and `launch_refusal`).
//
// Steam: at start-up the Steam client is started in the background (`preload_steam`) and Steam
// entries stay not ready until its embedded browser runs (or a time limit passes); each Steam
// launch gets a watchdog that dismisses known launch dialogs and ends the session with exit code
// 75 when the game has not started within the launch timeout.
//
// Browser entries: a Chrome flatpak entry with a browser policy starts only with its policy
// file written (see browser.h); a throw-away profile is wiped on the pool once the browser has
// exited, and the exit event follows the wipe.
//
// Input sidecars (see sidecar.h) start before the entry's own process, one per input mode; one
// that fails to start is skipped. They end, on the pool, when the session's program exits or is
// stopped, and with the entry's start when that fails.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_api/types.h"
#include "kelvarin_host_api/traits.h"
#include "kelvarin_host_linux/firewall.h"
#include "kelvarin_host_linux/process.h"
#include "kelvarin_host_linux/sidecar.h"
#include "kelvarin_host_linux/supervisor.h"
#include "kelvarin_util/runtime/queue.h"
#include "kelvarin_util/time.h"

namespace kelvarin_host_linux::adapter {

namespace host = kelvarin_host_api::traits;
using kelvarin_api::types::EntryKind;
using kelvarin_api::types::InterstitialKind;

// ---------------------------------------------------------------------------------------------
// Command lines

// The user's home directory: $HOME when set, else the password database's entry; none when
// neither gives one.
std::optional<std::string> home_dir();

// "~" alone becomes the home directory; a text starting with "~/" gets the home directory in
// place of its "~". Anything else (or no known home) comes back unchanged.
std::string expand_tilde(std::string_view text, const std::optional<std::string>& home);
std::vector<std::string> expand_args(const std::vector<std::string>& args,
                                     const std::optional<std::string>& home);

// The command line of an entry and what stop needs to know about it: process, snap, Steam,
// flatpak, vm and media kinds; a custom kind gives HostError::UnsupportedKind.
std::expected<supervisor::LaunchPlan, host::HostError> build_launch_plan(
    const EntryKind& kind, const std::optional<std::string>& home);

// ---------------------------------------------------------------------------------------------
// The adapter

// The Steam tasks' timings and the debugging endpoint's port: fixed in production, shortened by
// tests.
struct SteamTimings {
  std::chrono::milliseconds readiness_period{1000};
  std::chrono::milliseconds readiness_limit{120'000};
  std::chrono::milliseconds watchdog_period{750};
  std::chrono::milliseconds dismissal_limit{5000};  // one dialog-dismissal attempt
  std::uint16_t debug_port = 8080;
};

struct LinuxHostOptions {
  // The daemon environment children inherit from and commands run with; absent = the live one.
  std::optional<process::Environment> daemon_env;
  // The user's application slice holding snap and flatpak scopes; absent = the daemon
  // environment's KELVARIN_TEST_APP_SLICE_DIR when set (a seam for tests of the whole daemon,
  // which cannot pass options), else the real one.
  std::optional<std::filesystem::path> app_slice_dir;
  // Where the firewall enforcement status is kept; absent = the one cell of this process (the
  // probe then runs once per daemon run). Tests give each host its own.
  std::shared_ptr<firewall::StatusCell> firewall_status;
  // The home directory for "~" in entries; absent = home_dir().
  std::optional<std::string> home;
  // Time limit of every external command the host runs itself (systemctl, swaymsg, pkcheck,
  // the firewall helper's apply-cgroup).
  std::chrono::milliseconds command_timeout{10'000};
  // The daemon environment's KELVARIN_TEST_STEAM_READINESS_LIMIT_MS, when set, replaces
  // `steam.readiness_limit` (a seam for tests of the whole daemon).
  SteamTimings steam;
};

class LinuxHost final : public host::HostAdapter, public std::enable_shared_from_this<LinuxHost> {
 public:
  // `loop`: the loop thread's executor; `pool`: the shared thread pool's.
  static std::shared_ptr<LinuxHost> create(boost::asio::any_io_executor loop,
                                           boost::asio::any_io_executor pool,
                                           LinuxHostOptions options = {});

  const host::HostCapabilities& capabilities() const override;
  // A filtered entry that cannot run filtered: any filtered Steam game, and every filtered entry
  // while the firewall status is not available (HostError::internal with the probe's reason).
  // Logs the refusal. Never blocks: the status was settled when the host was created.
  std::optional<host::HostError> launch_refusal(const EntryKind& kind,
                                                const host::SpawnOptions& options) const override;
  // The profile directory of a Chrome flatpak entry whose browser policy asks for a wipe on exit
  // (where spawn puts the profile); none for any other entry or without a browser root.
  std::optional<std::string> profile_to_wipe(const EntryKind& kind,
                                             const host::SpawnOptions& options) const override;
  host::Awaitable<host::HostResult<host::HostSessionHandle>> spawn(
      host::SessionId session_id, const EntryKind& kind, host::SpawnOptions options) override;
  // Only error: HostError::SessionNotFound, when the host knows neither the session nor its
  // pid. Success means the signals were sent (and, graceful, the wait ended); the exit itself
  // arrives as an event.
  host::Awaitable<host::HostResult<void>> stop(const host::HostSessionHandle& handle,
                                               host::HostStopMode mode) override;
  // Once only; a second call aborts the daemon (a programming error).
  host::HostEventReceiver subscribe() override;
  // Runs "swaymsg exit"; fails only when it cannot be run.
  host::Awaitable<host::HostResult<void>> logout() override;
  host::Awaitable<host::HostResult<std::vector<host::WindowInfo>>> list_windows() override;
  host::Awaitable<host::HostResult<void>> act_on_window(std::uint64_t window_id,
                                                        host::WindowAction action) override;
  bool is_healthy() const override { return true; }
  // The handle's program while this host tracks it (for a Steam launch: while the launch is
  // followed, with the app id); none once it has ended or was stopped.
  std::optional<host::LeftoverSession> leftover_identity(
      const host::HostSessionHandle& handle) const override;
  // Never fails. Waits on the pool and the loop, never blocks the loop thread; see
  // Supervisor::stop_leftover for what it signals and how long it waits. Then wipes the
  // leftover's profile to wipe (see browser::wipe_profile_dir: only below the browser root).
  host::Awaitable<host::HostResult<host::LeftoverStop>> stop_leftover(
      const host::LeftoverSession& leftover,
      kelvarin_util::time::Duration graceful_timeout) override;

  // Steam dialogs to dismiss and the launch timeout (stored in whole milliseconds).
  void configure_steam(std::set<InterstitialKind> interstitials,
                       kelvarin_util::time::Duration launch_timeout);
  // Starts the exit monitor's periodic work (the Steam game pass). Call once at start-up.
  void start_monitor();
  // Reports the Steam kind not ready, starts the readiness watcher (ready once the Steam
  // client's embedded browser runs, or after the readiness limit in any case), creates the
  // debugging flag file when dialogs are to be dismissed, and starts "snap run steam -silent".
  // Returns at once; the start runs on the pool (its failure is a warning).
  void preload_steam();
  // Kills every scope of the Steam snap when a preload was started and is not known to have
  // exited. Takes the preload's record on the loop thread; the kill (`systemctl`, up to the
  // command time limit) runs on the pool. Runs once, at shutdown.
  boost::asio::awaitable<void> stop_steam_preload();

  const std::filesystem::path& browser_root() const { return browser_root_; }
  std::uint64_t steam_launch_timeout_ms() const { return steam_launch_timeout_ms_; }
  const std::set<InterstitialKind>& steam_interstitials() const { return steam_interstitials_; }
  // Whether filtered entries can be filtered (probed on first use: `announce_start_up`).
  const firewall::EnforcementStatus& firewall_status() const;
  // The process layer's start-up lines: "Process management initialized", then whether
  // filtering is available, which runs the firewall probe (pkcheck, at most the command time
  // limit). Blocking: the daemon calls it on the pool, beside its device probes, before the
  // loop serves anyone. Any thread.
  void announce_start_up() const;
  // The bookkeeping of running sessions (for tests and diagnostics).
  const supervisor::Supervisor& sessions() const { return *supervisor_; }

 private:
  LinuxHost(boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
            LinuxHostOptions options);
  void on_exit(const supervisor::Exit& exit);
  // Ends the pid's sidecars on the pool without waiting for them.
  void reap_sidecars(uint32_t pid);
  // Wipes a throw-away browser profile on the pool, then sends the exit event.
  static boost::asio::awaitable<void> wipe_then_report(
      boost::asio::any_io_executor pool, kelvarin_util::runtime::QueueSender<host::HostEvent> events,
      std::filesystem::path root, std::filesystem::path profile, host::HostEvent exited);
  // The scope task of a filtered snap or flatpak: attaches the filter once the runtime's scope
  // appears, and stops the session when that fails (the entry never runs unfiltered for long).
  static boost::asio::awaitable<void> filter_runtime_scope(std::weak_ptr<LinuxHost> weak,
                                                           host::SessionId session_id, uint32_t pid,
                                                           firewall::ScopeTask task);
  process::Environment daemon_env() const;
  static boost::asio::awaitable<void> steam_readiness_watcher(
      kelvarin_util::runtime::QueueSender<host::HostEvent> events,
      boost::asio::any_io_executor pool, SteamTimings timings);
  static boost::asio::awaitable<void> start_steam_preload(std::weak_ptr<LinuxHost> weak,
                                                          bool flag_file);
  // One per Steam launch with dialogs to dismiss: every period, until the game runs or the
  // launch has ended, one dismissal attempt; past the launch timeout the app's game processes
  // are killed and the launch ends with exit code 75 (unless it had ended already).
  static boost::asio::awaitable<void> steam_launch_watchdog(
      std::shared_ptr<supervisor::Supervisor> sessions, boost::asio::any_io_executor pool,
      host::HostSessionHandle handle, std::uint32_t app_id,
      std::set<InterstitialKind> interstitials, std::chrono::milliseconds launch_timeout,
      SteamTimings timings);

  boost::asio::any_io_executor loop_;
  boost::asio::any_io_executor pool_;
  LinuxHostOptions options_;
  host::HostCapabilities capabilities_;
  std::optional<std::string> home_;
  std::filesystem::path browser_root_;
  std::filesystem::path app_slice_dir_;
  std::optional<kelvarin_util::runtime::QueueSender<host::HostEvent>> event_tx_;
  std::optional<host::HostEventReceiver> event_rx_;
  std::set<InterstitialKind> steam_interstitials_;
  std::uint64_t steam_launch_timeout_ms_ = 30'000;
  std::shared_ptr<supervisor::Supervisor> supervisor_;
  // Loop thread only: a session program's pid to its input sidecars, and to the browser profile
  // to wipe when it exits.
  std::map<uint32_t, std::vector<sidecar::Sidecar>> sidecars_;
  std::map<uint32_t, std::filesystem::path> browser_profiles_;
  // Pids of entries started inside the firewall helper (loop thread only), until their exit.
  std::set<uint32_t> wrapped_pids_;
};

}  // namespace kelvarin_host_linux::adapter
