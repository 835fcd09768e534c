#pragma once
// Steam's processes: a game runs as the Steam client's child, not the launcher's, and is known
// only by the app id in its environment. The scans read /proc and block the calling thread;
// `environ_names_steam_app` is pure.

#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvarin_host_linux::process {

// Whether a process environment (NUL-separated NAME=VALUE pieces) names the Steam app: a piece
// equal to "SteamAppId=", "SteamAppID=" or "STEAM_APP_ID=" followed by the decimal id.
bool environ_names_steam_app(std::string_view environ_bytes, uint32_t app_id);

// Processes whose environment names the app (every readable /proc/<pid>/environ).
std::vector<uint32_t> find_steam_game_pids(uint32_t app_id);

// Sends `signal` to every process of `find_steam_game_pids`, ignoring errors. True when any
// process was found.
bool kill_steam_game_processes(uint32_t app_id, int signal);

// True when a process whose short name is "steamwebhelper" exists.
bool steam_webhelper_running();

}  // namespace kelvarin_host_linux::process
