#pragma once
// The environment of an entry's child: which of the daemon's variables it takes over and what
// is laid over them. Pure value code apart from `current_environment`, which reads `environ`.

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kelvarin_host_linux::process {

// Environment variables, name to value, in ascending byte order of the names.
using Environment = std::map<std::string, std::string, std::less<>>;

// The 49 names a child may take over from the daemon's environment, in their fixed order.
const std::array<std::string_view, 49>& inherited_variable_names();

// The daemon's own environment as it is now (every NAME=VALUE entry of `environ`).
Environment current_environment();

// The complete environment of an entry's child: the allow-listed names of `daemon_env` whose
// values are valid UTF-8, then "_JAVA_AWT_WM_NONREPARENTING"="1" and "PASSWORD_STORE"="gnome",
// then WAYLAND_DISPLAY from the daemon's KELVARIN_WAYLAND_DISPLAY when that is set (even when
// empty), then every pair of `entry_env`, each step replacing what came before.
Environment build_inherited_env(const Environment& entry_env, const Environment& daemon_env);

}  // namespace kelvarin_host_linux::process
