/*
 * Finds a Steam game's processes by exact entries in their /proc environment, signals them, and
 * checks for a running steamwebhelper by its /proc comm name. Both scans walk list_pids and skip
 * any process whose file cannot be read.
 */
#include "kelvarin_host_linux/process/steam.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "proc_files.h"

namespace kelvarin_host_linux::process {
using detail::list_pids;
using detail::read_file;

bool environ_names_steam_app(std::string_view environ_bytes, uint32_t app_id) {
  const std::string id = std::to_string(app_id);
  const std::array<std::string, 3> markers = {"SteamAppId=" + id, "SteamAppID=" + id,
                                              "STEAM_APP_ID=" + id};
  std::size_t start = 0;
  while (start < environ_bytes.size()) {
    std::size_t end = environ_bytes.find('\0', start);
    if (end == std::string_view::npos) end = environ_bytes.size();
    auto piece = environ_bytes.substr(start, end - start);
    // Each NUL-separated entry must equal a marker whole, so for app 570 the entry SteamAppId=5700
    // does not match. A trailing NUL ends the loop without an extra empty piece.
    if (std::find(markers.begin(), markers.end(), piece) != markers.end()) return true;
    start = end + 1;
  }
  return false;
}

std::vector<uint32_t> find_steam_game_pids(uint32_t app_id) {
  std::vector<uint32_t> pids;
  const auto self = static_cast<uint32_t>(::getpid());
  for (uint32_t pid : list_pids()) {
    // The daemon is never a game, whatever its own environment says.
    if (pid == self) continue;
    auto environ_bytes = read_file("/proc/" + std::to_string(pid) + "/environ");
    if (environ_bytes && environ_names_steam_app(*environ_bytes, app_id)) pids.push_back(pid);
  }
  return pids;
}

bool kill_steam_game_processes(uint32_t app_id, int signal) {
  auto pids = find_steam_game_pids(app_id);
  for (uint32_t pid : pids) ::kill(static_cast<pid_t>(pid), signal);
  // True when any matching process was found, whether or not each kill succeeded.
  return !pids.empty();
}

bool steam_webhelper_running() {
  for (uint32_t pid : list_pids()) {
    auto comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!comm) continue;
    std::string_view name(*comm);
    // The comm file ends with a newline, so the name is trimmed before the exact comparison.
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
      name.remove_suffix(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
      name.remove_prefix(1);
    if (name == "steamwebhelper") return true;
  }
  return false;
}

}  // namespace kelvarin_host_linux::process
