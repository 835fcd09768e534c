#pragma once
// The systemd scopes of snaps and flatpaks: snap and flatpak put their programs in transient
// scopes of the user's application slice, and a stop reaches everything in a scope through
// `systemctl --user kill`. The kills run `systemctl` (with a time limit) and block the calling
// thread; `matching_scopes` reads the slice directory.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_host_linux/process/environment.h"

namespace kelvarin_host_linux::process {

struct ScopeKillSettings {
  // The user's application slice, where snap and flatpak create their transient scopes.
  std::filesystem::path app_slice_dir;
  // Environment for `systemctl --user` (the daemon's; it needs the user's bus address).
  Environment command_env;
  std::chrono::milliseconds command_timeout{10'000};
};

// "/sys/fs/cgroup/user.slice/user-{uid}.slice/user@{uid}.service/app.slice" for the daemon's
// real user id.
std::filesystem::path default_app_slice_dir();

// Scope names in `slice_dir` that start with `prefix` and end with ".scope", sorted.
std::vector<std::string> matching_scopes(const std::filesystem::path& slice_dir,
                                         std::string_view prefix);

// "snap.{name}.{name}-" and "app-flatpak-{app_id}-".
std::string snap_scope_prefix(std::string_view snap_name);
std::string flatpak_scope_prefix(std::string_view app_id);

// Sends `signal` (15 or 9) to every matching scope with `systemctl --user kill --signal=...`.
// True when systemctl succeeded for at least one scope.
bool kill_snap_cgroup(std::string_view snap_name, int signal, const ScopeKillSettings& settings);
bool kill_flatpak_cgroup(std::string_view app_id, int signal, const ScopeKillSettings& settings);

}  // namespace kelvarin_host_linux::process
