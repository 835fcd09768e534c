/*
 * Signals the systemd user scopes an app runs in. Scope names come from listing the app.slice
 * cgroup directory for entries with the owner's prefix and a ".scope" suffix, and each is
 * signalled by running systemctl --user kill; results are logged per scope and for the owner as a
 * whole.
 */
#include "kelvarin_host_linux/process/scopes.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "../log.h"
#include "kelvarin_host_linux/command.h"
#include "signal_word.h"

namespace kelvarin_host_linux::process {
using detail::signal_word;
using kelvarin_host_linux::detail::process_log;

std::filesystem::path default_app_slice_dir() {
  auto uid = std::to_string(::getuid());
  return "/sys/fs/cgroup/user.slice/user-" + uid + ".slice/user@" + uid + ".service/app.slice";
}

std::vector<std::string> matching_scopes(const std::filesystem::path& slice_dir,
                                         std::string_view prefix) {
  std::vector<std::string> scopes;
  std::error_code error;
  for (std::filesystem::directory_iterator it(slice_dir, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().native();
    if (name.starts_with(prefix) && name.ends_with(".scope")) scopes.push_back(std::move(name));
  }
  // A missing directory or an error partway yields what was gathered; sorting gives a stable
  // signalling order.
  std::sort(scopes.begin(), scopes.end());
  return scopes;
}

std::string snap_scope_prefix(std::string_view snap_name) {
  // Snap "foo" gives "snap.foo.foo-", the name repeated around a dot.
  return "snap." + std::string(snap_name) + "." + std::string(snap_name) + "-";
}

std::string flatpak_scope_prefix(std::string_view app_id) {
  return "app-flatpak-" + std::string(app_id) + "-";
}

namespace {

// `kind` is "snap" or "flatpak", `owner_field` the log field naming the owner.
bool kill_scopes(std::string_view kind, std::string_view owner_field, std::string_view owner,
                 const std::string& prefix, int signal, const ScopeKillSettings& settings) {
  auto& log = process_log();
  // Any kind other than "snap" gets the Flatpak label in logs.
  const std::string Kind = kind == "snap" ? "Snap" : "Flatpak";
  std::error_code error;
  // An error from exists counts as absence, so the call returns false without listing.
  if (!std::filesystem::exists(settings.app_slice_dir, error)) {
    log.debug("{} cgroup base path doesn't exist path={}", Kind, settings.app_slice_dir.string());
    return false;
  }
  const std::string word = signal_word(signal);
  // A kill is worded as such; the graceful TERM that a stop sends first says what it sent.
  const bool kill = signal == kSigkill;
  bool signalled = false;
  for (const auto& scope : matching_scopes(settings.app_slice_dir, prefix)) {
    // The signal is passed by the name signal_word returns; each run uses the settings'
    // environment and timeout.
    auto result = command::run({"systemctl", "--user", "kill", "--signal=" + word, scope},
                               settings.command_env, settings.command_timeout);
    if (!result) {
      log.warn("Failed to run systemctl scope={} error={}", scope, result.error().message);
    } else if (!result->success()) {
      std::string_view err = result->err;
      // Trailing whitespace and newlines are trimmed from stderr before logging.
      while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back())))
        err.remove_suffix(1);
      log.warn("systemctl kill command failed scope={} stderr={}", scope, err);
    } else {
      if (kill)
        log.info("Killed {} scope via systemctl SIGKILL scope={}", kind, scope);
      else
        log.info("Sent SIG{} to {} scope via systemctl scope={}", word, kind, scope);
      // One scope accepted is enough for a true result; failures on other scopes are only logged.
      signalled = true;
    }
  }
  if (signalled) {
    if (kill)
      log.info("Killed {} scope(s) via systemctl SIGKILL {}={}", kind, owner_field, owner);
    else
      log.info("Sent SIG{} to {} scope(s) via systemctl {}={}", word, kind, owner_field, owner);
    return true;
  }
  // Reached both when no scope matched and when every systemctl run failed.
  log.debug("No {} scope found to kill {}={}", kind, owner_field, owner);
  return false;
}

}  // namespace

bool kill_snap_cgroup(std::string_view snap_name, int signal, const ScopeKillSettings& settings) {
  return kill_scopes("snap", "snap", snap_name, snap_scope_prefix(snap_name), signal, settings);
}

bool kill_flatpak_cgroup(std::string_view app_id, int signal, const ScopeKillSettings& settings) {
  return kill_scopes("flatpak", "app_id", app_id, flatpak_scope_prefix(app_id), signal, settings);
}

}  // namespace kelvarin_host_linux::process
