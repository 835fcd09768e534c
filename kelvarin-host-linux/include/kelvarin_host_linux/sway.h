#pragma once
// The sway compositor's windows, through its command-line client: listing the windows of the
// tree and acting on one of them. Every call starts "swaymsg" with the daemon's environment,
// waits for it (with a time limit) and reads what it printed. No state, no log lines: every
// failure is a HostError::Internal with its fixed text.
//
// Blocking: each call waits for swaymsg; callers on the loop thread run it on the pool.
// The output queries of the display manager belong here as well once they are built.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_api/strict_json.h"
#include "kelvarin_api/types.h"
#include "kelvarin_host_api/traits.h"
#include "kelvarin_host_linux/process/environment.h"

namespace kelvarin_host_linux::sway {

using kelvarin_api::types::WindowAction;
using kelvarin_api::types::WindowInfo;
using kelvarin_host_api::traits::HostResult;

// One node of the get_tree reply.
struct Node {
  std::uint64_t id = 0;
  std::string type;
  std::optional<std::string> name;
  std::optional<std::string> app_id;
  std::optional<std::uint32_t> pid;
  std::optional<bool> visible;
  bool focused = false;
  std::optional<std::string> window_class;  // "class" of "window_properties"
  std::vector<Node> nodes;
  std::vector<Node> floating_nodes;
};

// Reads the get_tree reply (one Node). The error is the reader's description.
std::expected<Node, std::string> read_tree(std::string_view text);

// Appends every window below `node`, depth first, tiled children before floating ones; a
// window's workspace is the name of the nearest workspace node above it.
void walk(const Node& node, const std::optional<std::string>& workspace,
          std::vector<WindowInfo>& windows);

// "[con_id={id}] kill" / "move scratchpad" / "scratchpad show".
std::string window_command(std::uint64_t window_id, WindowAction action);

struct Client {
  process::Environment env;  // the daemon's environment (swaymsg needs SWAYSOCK or the like)
  std::chrono::milliseconds timeout{10'000};
};

// Runs one sway command; fails on an unsuccessful exit, an unreadable reply or the first
// element of the reply whose "success" is false.
HostResult<void> run_command(const Client& client, const std::string& command);
HostResult<std::vector<WindowInfo>> list_windows(const Client& client);
HostResult<void> act_on_window(const Client& client, std::uint64_t window_id, WindowAction action);

}  // namespace kelvarin_host_linux::sway
