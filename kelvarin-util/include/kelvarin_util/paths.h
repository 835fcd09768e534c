// Default locations of the configuration file, data, logs and the IPC socket,
// and where a filtered program's view of the files differs from the host's.
//
// These only compute paths from the environment, read afresh at every call
// (or from their argument alone); they create nothing and never fail. A
// variable counts as set when present and valid UTF-8, an empty value
// included (an empty value then gives a path relative to the working
// directory). Components are appended with the platform's joining rule, so
// a trailing "/" in a value is not doubled.
#pragma once

#include <filesystem>

namespace kelvarin_util::paths {

// $XDG_CONFIG_HOME/kelvarin/config.toml, else $HOME/.config/kelvarin/config.toml,
// else /etc/kelvarin/config.toml.
std::filesystem::path default_config_path();

// $XDG_DATA_HOME/kelvarind, else $HOME/.local/share/kelvarind, else
// /tmp/kelvarind/data. Ignores KELVARIN_DATA_DIR.
std::filesystem::path data_dir_without_env();

// $KELVARIN_DATA_DIR unchanged when set, else data_dir_without_env().
std::filesystem::path default_data_dir();

// $XDG_STATE_HOME/kelvarind, else $HOME/.local/state/kelvarind, else
// /tmp/kelvarind/logs.
std::filesystem::path default_log_dir();

// $XDG_RUNTIME_DIR/kelvarind/kelvarind.sock, else
// /tmp/kelvarind-$USER/kelvarind.sock ("unknown" when USER is unset).
// Never looks at KELVARIN_SOCKET.
std::filesystem::path socket_path_without_env();

// True when `path` is absolute and, read lexically ("." and ".." resolved,
// repeated slashes dropped, no link followed), is /tmp or /var/tmp or lies
// below one of them. A program the firewall helper starts has a fresh /tmp
// and /var/tmp of its own: what the host keeps there is out of its reach.
// "/tmpfoo" is not in /tmp, nor is a relative or "~" path.
bool in_tmp_or_var_tmp(const std::filesystem::path& path);

}  // namespace kelvarin_util::paths
