/*
 * Turns a command's environment and uid into the plan that contain() carries out: the runtime
 * directories to cover, the socket names kept inside them, and the other socket paths to cover.
 * Paths come from the environment only when absolute; relative or malformed values are dropped,
 * and add_once keeps every list free of duplicates.
 */
#include "kelvarin_firewall_helper/hiding.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelvarin_firewall_helper {
namespace {

// Returns the first value for `name`, or an empty view when there is none, so an unset variable
// and an empty one look alike here; has() tells them apart.
std::string_view find_env(const std::vector<std::pair<std::string, std::string>>& env,
                          std::string_view name) {
  for (const auto& [key, value] : env)
    if (key == name) return value;
  return {};
}

bool has(const std::vector<std::pair<std::string, std::string>>& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
}

// A lone "/" stays as it is: "/run/user/1000//" becomes "/run/user/1000".
std::string without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

// One path component (no "/", not "." or "..", not empty).
bool is_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HidingPlan hiding_plan(const std::vector<std::pair<std::string, std::string>>& env, uint32_t uid) {
  HidingPlan plan;
  plan.runtime_dirs.push_back(fmt::format("/run/user/{}", uid));
  if (std::string_view dir = find_env(env, "XDG_RUNTIME_DIR"); dir.starts_with('/'))
    add_once(plan.runtime_dirs, without_trailing_slashes(dir));

  // An unset WAYLAND_DISPLAY means "wayland-0". One that is set but empty is neither a component
  // nor absolute, so no Wayland socket is kept.
  const std::string_view wayland =
      has(env, "WAYLAND_DISPLAY") ? find_env(env, "WAYLAND_DISPLAY") : "wayland-0";
  if (is_component(wayland)) {
    add_once(plan.kept, std::string(wayland));
  } else if (wayland.starts_with('/')) {
    // An absolute display path is kept only when it lies directly in a runtime directory: with
    // XDG_RUNTIME_DIR=/run/user/1000, "/run/user/1000/wayland-1" keeps "wayland-1", while a deeper
    // path is skipped.
    for (const auto& dir : plan.runtime_dirs) {
      const std::string prefix = dir == "/" ? dir : dir + "/";
      if (wayland.starts_with(prefix) && is_component(wayland.substr(prefix.size())))
        add_once(plan.kept, std::string(wayland.substr(prefix.size())));
    }
  }
  // Kept names are relative to each runtime directory and may hold a slash, as "pulse/native"
  // does.
  add_once(plan.kept, "pipewire-0");
  add_once(plan.kept, "pulse/native");

  for (std::string_view name : {"SWAYSOCK", "I3SOCK"})
    if (std::string_view path = find_env(env, name); path.starts_with('/'))
      add_once(plan.sockets, std::string(path));
  for (auto& path : bus_socket_paths(find_env(env, "DBUS_SESSION_BUS_ADDRESS")))
    add_once(plan.sockets, std::move(path));
  return plan;
}

// Only ';'-separated entries that start with "unix:" are read. Each is split at ',' and only its
// path= values are taken, with %XX decoded: "unix:path=/tmp/a%2cb,guid=x" yields "/tmp/a,b". A
// dangling or non-hex escape drops that path, and so does a relative one.
std::vector<std::string> bus_socket_paths(std::string_view address) {
  std::vector<std::string> paths;
  while (!address.empty()) {
    const auto end = address.find(';');
    std::string_view entry = address.substr(0, end);
    address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
    if (!entry.starts_with("unix:")) continue;
    entry.remove_prefix(5);
    while (!entry.empty()) {
      const auto comma = entry.find(',');
      const std::string_view pair = entry.substr(0, comma);
      entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
      if (!pair.starts_with("path=")) continue;
      std::string path;
      bool valid = true;
      for (size_t i = 5; i < pair.size(); ++i) {
        if (pair[i] != '%') {
          path += pair[i];
          continue;
        }
        const int high = i + 2 < pair.size() ? hex_value(pair[i + 1]) : -1;
        const int low = i + 2 < pair.size() ? hex_value(pair[i + 2]) : -1;
        if (high < 0 || low < 0) {
          valid = false;
          break;
        }
        path += static_cast<char>(high * 16 + low);
        i += 2;
      }
      if (valid && path.starts_with('/')) add_once(paths, std::move(path));
    }
  }
  return paths;
}

}  // namespace kelvarin_firewall_helper
