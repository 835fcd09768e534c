#pragma once
// The sway compositor's windows, through its command-line client: listing the windows of the
// tree and acting on one of them. Every call starts "swaymsg" with the daemon's environment,
// waits for it (with a time limit) and reads what it printed. No state, no log lines: every
// failure is a HostError::Internal with its fixed text.
//
// Blocking: each free function waits for swaymsg; callers on the loop thread run it on the
// pool. `SwaymsgBackend` does that itself and is awaited on the loop.
//
// Output names go into sway command texts unquoted, so a name that could change the command
// (blanks, quotes, ';', ',', '[' or ']', or an empty one) is refused before swaymsg runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_api/strict_json.h"
#include "kelvarin_api/types.h"
#include "kelvarin_host_api/traits.h"
#include "kelvarin_host_linux/process/environment.h"

namespace kelvarin_host_linux::sway {

using kelvarin_api::types::VideoMode;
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

// ---- outputs ----

// How long a display-side swaymsg may run: a stopped compositor would otherwise hang the
// docking manager while it holds its lock.
inline constexpr std::chrono::milliseconds kOutputTimeout{5'000};

// One compositor output as the docking manager sees it.
struct DisplayInfo {
  std::string name;
  bool active = false;
  bool focused = false;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<VideoMode> current_mode;
  std::vector<VideoMode> modes;  // in the compositor's order
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// One active output and its scale (1.0 when the compositor reports none).
struct OutputScale {
  std::string name;
  double scale = 1.0;
  friend bool operator==(const OutputScale&, const OutputScale&) = default;
};

// Readers of the get_outputs reply. `parse_displays` keeps every output in order;
// `parse_outputs` only the active ones. Error: "failed to parse swaymsg outputs: {}".
HostResult<std::vector<DisplayInfo>> parse_displays(std::string_view text);
HostResult<std::vector<OutputScale>> parse_outputs(std::string_view text);

// The mode in which the primary panel is mirrored onto the external output: the largest
// primary mode (area, then refresh; later wins ties) whose size the external offers, else the
// primary's current mode, else its largest mode, else none.
std::optional<VideoMode> pick_mirror_mode(const DisplayInfo& primary, const DisplayInfo& external);
// The output's largest mode (area, then refresh; the later of equals), none without modes.
std::optional<VideoMode> highest_mode(const DisplayInfo& output);

// Whether `name` may be put into a command text.
bool is_safe_output_name(std::string_view name);

// "1", "1.5", "1.25": the shortest decimal that reads back as `scale`, never in exponent form.
std::string scale_text(double scale);
// "1920x1080@59.940Hz", or "1920x1080" without a refresh rate.
std::string mode_text(const VideoMode& mode);

// Command texts; a refused output name gives HostError::internal with the name.
HostResult<std::string> enable_output_command(std::string_view name);
HostResult<std::string> disable_output_command(std::string_view name);
HostResult<std::string> set_output_mode_command(std::string_view name, const VideoMode& mode);
HostResult<std::string> set_output_scale_command(std::string_view name, double scale);
// `name` may be "*" (every output).
HostResult<std::string> map_pointer_command(std::string_view name);
// `criteria` is a sway criteria expression without brackets, from our own settings.
HostResult<std::string> move_to_output_fullscreen_command(std::string_view criteria,
                                                          std::string_view output);
// `criteria` as above: asks every matching window to close.
std::string close_windows_command(std::string_view criteria);

// The active outputs with their scales. Blocking.
HostResult<std::vector<OutputScale>> get_outputs(const Client& client);
// Every output, active or not, in the compositor's order. Blocking.
HostResult<std::vector<DisplayInfo>> get_displays(const Client& client);
HostResult<void> set_output_scale(const Client& client, const std::string& name, double scale);

// The docking manager's road to the compositor's outputs. Operations are awaited on the
// caller's executor; none throws.
class OutputBackend {
 public:
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;
  virtual ~OutputBackend() = default;
  virtual Awaitable<HostResult<std::vector<DisplayInfo>>> get_displays() = 0;
  virtual Awaitable<HostResult<void>> set_output_mode(std::string name, VideoMode mode) = 0;
  virtual Awaitable<HostResult<void>> set_output_scale(std::string name, double scale) = 0;
  virtual Awaitable<HostResult<void>> enable_output(std::string name) = 0;
  virtual Awaitable<HostResult<void>> disable_output(std::string name) = 0;
  virtual Awaitable<HostResult<void>> move_to_output_fullscreen(std::string criteria,
                                                                std::string output) = 0;
  virtual Awaitable<HostResult<void>> map_pointer_to_output(std::string name) = 0;
  // Closes every window matching `criteria`; an error also when none matches.
  virtual Awaitable<HostResult<void>> close_windows(std::string criteria) = 0;
};

// OutputBackend through swaymsg, each run on `pool` with the client's time limit.
class SwaymsgBackend final : public OutputBackend {
 public:
  SwaymsgBackend(boost::asio::any_io_executor pool, Client client);

  Awaitable<HostResult<std::vector<DisplayInfo>>> get_displays() override;
  Awaitable<HostResult<void>> set_output_mode(std::string name, VideoMode mode) override;
  Awaitable<HostResult<void>> set_output_scale(std::string name, double scale) override;
  Awaitable<HostResult<void>> enable_output(std::string name) override;
  Awaitable<HostResult<void>> disable_output(std::string name) override;
  Awaitable<HostResult<void>> move_to_output_fullscreen(std::string criteria,
                                                        std::string output) override;
  Awaitable<HostResult<void>> map_pointer_to_output(std::string name) override;
  Awaitable<HostResult<void>> close_windows(std::string criteria) override;

 private:
  Awaitable<HostResult<void>> run(HostResult<std::string> command);

  boost::asio::any_io_executor pool_;
  Client client_;
};

}  // namespace kelvarin_host_linux::sway
