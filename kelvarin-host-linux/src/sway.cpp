/*
 * Drives the sway compositor through the swaymsg command-line tool: each query or action builds
 * argument text, runs swaymsg through command::run with the client's environment and timeout, and
 * reads the JSON it prints with the strict_json reader. Output queries go through query_outputs
 * and read_outputs into DisplayInfo or OutputScale lists, while window listing reads the get_tree
 * reply into a Node tree that walk flattens into WindowInfo entries. Commands are built as text
 * first, with unacceptable output names refused, and are then handed to run_command, which treats
 * a non-zero exit or any reply element with success false as failure. SwaymsgBackend runs these
 * blocking calls through run_blocking on its pool executor, each on a copy of its Client.
 */
#include "kelvarin_host_linux/sway.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "kelvarin_host_linux/command.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/text.h"

namespace kelvarin_host_linux::sway {
namespace {

namespace sj = kelvarin_api::strict_json;
using kelvarin_host_api::traits::HostError;

// Declared ahead because read_node reads its nodes and floating_nodes through it, and it reads
// each element through read_node, so the two recurse down the tree.
sj::Result<std::vector<Node>> read_nodes(const sj::Value& value);

sj::Result<Node> read_node(const sj::Value& value) {
  // The case numbers in read_field below are positions in this table: case 0 is id and the default
  // case is floating_nodes, so adding or reordering entries must be mirrored there. Only id is
  // required.
  static constexpr std::array<sj::Field, 10> kFields = {{
      {"id", sj::Presence::Required},
      {"type", sj::Presence::Defaulted},
      {"name", sj::Presence::Defaulted},
      {"app_id", sj::Presence::Defaulted},
      {"pid", sj::Presence::Defaulted},
      {"visible", sj::Presence::Defaulted},
      {"focused", sj::Presence::Defaulted},
      {"window_properties", sj::Presence::Defaulted},
      {"nodes", sj::Presence::Defaulted},
      {"floating_nodes", sj::Presence::Defaulted},
  }};
  static constexpr std::array<sj::Field, 1> kPropertyFields = {
      {{"class", sj::Presence::Defaulted}}};
  static const sj::RecordShape kNode{"struct Node", kFields};
  static const sj::RecordShape kProperties{"struct WindowProperties", kPropertyFields};

  Node node;
  // Moves a successful read into the Node member, or passes the reader's error on unchanged so
  // read_record can report it.
  auto assign = [](auto& target, auto read) -> sj::Status {
    if (!read) return std::unexpected(std::move(read.error()));
    target = std::move(*read);
    return {};
  };
  auto read_field = [&](std::size_t field, const sj::Value& v) -> sj::Status {
    switch (field) {
      case 0:
        return assign(node.id, sj::read_u64(v));
      case 1:
        return assign(node.type, sj::read_string(v));
      case 2:
        return assign(node.name, sj::read_optional(v, sj::read_string));
      case 3:
        return assign(node.app_id, sj::read_optional(v, sj::read_string));
      case 4:
        return assign(node.pid, sj::read_optional(v, sj::read_u32));
      case 5:
        return assign(node.visible, sj::read_optional(v, sj::read_bool));
      case 6:
        return assign(node.focused, sj::read_bool(v));
      // A null window_properties is accepted and leaves window_class unset; otherwise only its
      // class member is read, and a null class also leaves window_class unset.
      case 7: {
        if (v.is_null()) return {};
        auto read_class = [&](std::size_t, const sj::Value& c) -> sj::Status {
          return assign(node.window_class, sj::read_optional(c, sj::read_string));
        };
        auto read = sj::read_record(v, kProperties, read_class);
        if (!read) return std::unexpected(std::move(read.error()));
        return {};
      }
      case 8:
        return assign(node.nodes, read_nodes(v));
      default:
        return assign(node.floating_nodes, read_nodes(v));
    }
  };
  auto read = sj::read_record(value, kNode, read_field);
  if (!read) return std::unexpected(std::move(read.error()));
  return node;
}

sj::Result<std::vector<Node>> read_nodes(const sj::Value& value) {
  return sj::read_sequence(value, &read_node);
}

struct CommandReply {
  bool success = false;
  std::optional<std::string> error;
};

// Reads the JSON array swaymsg prints for a command run, one element per command; a top-level
// value that is not an array is an error naming the expected sequence, and an empty array yields
// no replies.
sj::Result<std::vector<CommandReply>> read_replies(std::string_view text) {
  static constexpr std::array<sj::Field, 2> kFields = {
      {{"success", sj::Presence::Required}, {"error", sj::Presence::Defaulted}}};
  static const sj::RecordShape kReply{"struct CommandReply", kFields};
  auto document = sj::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->is_array()) return std::unexpected(sj::invalid_type(*document, "a sequence"));
  std::vector<CommandReply> replies;
  for (const auto& element : document->elements()) {
    CommandReply reply;
    auto read_field = [&](std::size_t field, const sj::Value& v) -> sj::Status {
      if (field == 0) {
        auto success = sj::read_bool(v);
        if (!success) return std::unexpected(std::move(success.error()));
        reply.success = *success;
        return {};
      }
      auto error = sj::read_optional(v, sj::read_string);
      if (!error) return std::unexpected(std::move(error.error()));
      reply.error = std::move(*error);
      return {};
    };
    auto read = sj::read_record(element, kReply, read_field);
    if (!read) return std::unexpected(std::move(read.error()));
    replies.push_back(std::move(reply));
  }
  return replies;
}

// Runs swaymsg; on failure to run it gives "failed to invoke swaymsg: {}".
HostResult<command::CommandResult> run_swaymsg(const Client& client,
                                               std::vector<std::string> arguments) {
  // The program name is put first so command::run gets a full argument list; arguments is taken by
  // value, so the caller's vector is untouched.
  arguments.insert(arguments.begin(), "swaymsg");
  auto result = command::run(arguments, client.env, client.timeout);
  if (!result)
    return std::unexpected(
        HostError::internal("failed to invoke swaymsg: " + result.error().message));
  return std::move(*result);
}

// The text of an unsuccessful run: its standard error, or, when that is empty (sway prints
// its refusals as a reply on standard output), the error of the first refused reply element.
std::string failure_detail(const command::CommandResult& result) {
  if (!result.err.empty()) return kelvarin_util::text::lossy_utf8(result.err);
  auto document = sj::parse(result.out);
  if (document) {
    // Only a string member named error counts; an element that is not an object, or whose error is
    // not a string, gives nothing.
    auto error_of = [](const sj::Value& element) -> std::optional<std::string> {
      if (!element.is_object()) return std::nullopt;
      for (const auto& [key, value] : element.members())
        if (key == "error" && value.is_string()) return value.as_string();
      return std::nullopt;
    };
    if (document->is_array()) {
      for (const auto& element : document->elements())
        if (auto error = error_of(element)) return *error;
    } else if (auto error = error_of(*document)) {
      return *error;
    }
  }
  // Reached when stdout is not JSON or holds no error text, so the raw reply, decoded lossily, is
  // shown instead.
  return kelvarin_util::text::lossy_utf8(result.out);
}

// Width and height are required; refresh is stored as refresh_mhz, which mode_text divides by 1000
// to print hertz.
sj::Result<VideoMode> read_mode(const sj::Value& value) {
  static constexpr std::array<sj::Field, 3> kFields = {{
      {"width", sj::Presence::Required},
      {"height", sj::Presence::Required},
      {"refresh", sj::Presence::Defaulted},
  }};
  static const sj::RecordShape kMode{"struct RawMode", kFields};
  VideoMode mode;
  auto read_field = [&](std::size_t field, const sj::Value& v) -> sj::Status {
    switch (field) {
      case 0:
        return sj::assign(sj::read_u32(v), mode.width);
      case 1:
        return sj::assign(sj::read_u32(v), mode.height);
      default:
        return sj::assign(sj::read_u32(v), mode.refresh_mhz);
    }
  };
  auto read = sj::read_record(value, kMode, read_field);
  if (!read) return std::unexpected(std::move(read.error()));
  return mode;
}

// Keeps the scale beside the DisplayInfo because, of the two parsers, only parse_outputs uses it;
// a missing or null scale stays empty.
struct RawOutput {
  DisplayInfo display;
  std::optional<double> scale;
};

sj::Result<RawOutput> read_output(const sj::Value& value) {
  static constexpr std::array<sj::Field, 8> kFields = {{
      {"name", sj::Presence::Required},
      {"scale", sj::Presence::Defaulted},
      {"active", sj::Presence::Defaulted},
      {"focused", sj::Presence::Defaulted},
      {"make", sj::Presence::Defaulted},
      {"model", sj::Presence::Defaulted},
      {"current_mode", sj::Presence::Defaulted},
      {"modes", sj::Presence::Defaulted},
  }};
  static const sj::RecordShape kOutput{"struct RawOutput", kFields};
  RawOutput output;
  DisplayInfo& d = output.display;
  // Cases follow the order of kFields above; the default case reads modes.
  auto read_field = [&](std::size_t field, const sj::Value& v) -> sj::Status {
    switch (field) {
      case 0:
        return sj::assign(sj::read_string(v), d.name);
      case 1:
        return sj::assign(sj::read_optional(v, sj::read_f64), output.scale);
      case 2:
        return sj::assign(sj::read_bool(v), d.active);
      case 3:
        return sj::assign(sj::read_bool(v), d.focused);
      case 4:
        return sj::assign(sj::read_optional(v, sj::read_string), d.make);
      case 5:
        return sj::assign(sj::read_optional(v, sj::read_string), d.model);
      case 6:
        return sj::assign(sj::read_optional(v, &read_mode), d.current_mode);
      default:
        return sj::assign(sj::read_sequence(v, &read_mode), d.modes);
    }
  };
  auto read = sj::read_record(value, kOutput, read_field);
  if (!read) return std::unexpected(std::move(read.error()));
  return output;
}

HostResult<std::vector<RawOutput>> read_outputs(std::string_view text) {
  auto document = sj::parse(text);
  // A parse failure and a shape error are merged into one result so both get the same message
  // prefix below.
  sj::Result<std::vector<RawOutput>> outputs =
      document ? sj::read_sequence(*document, &read_output)
               : sj::Result<std::vector<RawOutput>>(std::unexpected(document.error()));
  if (!outputs)
    return std::unexpected(
        HostError::internal("failed to parse swaymsg outputs: " + outputs.error()));
  return std::move(*outputs);
}

// Area first, then refresh.
bool smaller_mode(const VideoMode& a, const VideoMode& b) {
  // Widened to 64 bits before multiplying, so two large 32-bit sides cannot overflow; for example
  // 1920x1080 gives 2073600, below 2560x1440 at 3686400, whatever their refresh rates.
  const auto area_a = std::uint64_t{a.width} * a.height;
  const auto area_b = std::uint64_t{b.width} * b.height;
  if (area_a != area_b) return area_a < area_b;
  return a.refresh_mhz < b.refresh_mhz;
}

// The greatest mode of those `accept` lets through; the later of equals wins.
template <class Accept>
std::optional<VideoMode> greatest_mode(const std::vector<VideoMode>& modes, Accept accept) {
  std::optional<VideoMode> best;
  for (const auto& mode : modes) {
    if (!accept(mode)) continue;
    // A mode replaces best unless it is strictly smaller, which lets a later equal mode win; the
    // result is empty when nothing is accepted.
    if (!best || !smaller_mode(mode, *best)) best = mode;
  }
  return best;
}

// Always returns an error; quotes and backslashes in the name are backslash-escaped, so a name a"b
// appears in the message as "a\"b".
HostResult<std::string> refuse_name(std::string_view name) {
  std::string quoted;
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return std::unexpected(HostError::internal("refusing output name \"" + quoted + "\""));
}

// Builds text such as output HDMI-A-1 enable; the name is checked before it is spliced in, and
// rest is used as given.
HostResult<std::string> output_command(std::string_view name, std::string_view rest) {
  if (!is_safe_output_name(name)) return refuse_name(name);
  return "output " + std::string(name) + " " + std::string(rest);
}

// Returns the raw JSON text of get_outputs; a non-zero exit is reported with failure_detail, and
// parsing is left to the callers.
HostResult<std::string> query_outputs(const Client& client) {
  auto ran = run_swaymsg(client, {"-t", "get_outputs", "--raw"});
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success())
    return std::unexpected(HostError::internal("swaymsg get_outputs failed: " +
                                               failure_detail(*ran)));
  return std::move(ran->out);
}

}  // namespace

// Keeps every output, active or not, unlike parse_outputs, and drops the scale.
HostResult<std::vector<DisplayInfo>> parse_displays(std::string_view text) {
  auto outputs = read_outputs(text);
  if (!outputs) return std::unexpected(outputs.error());
  std::vector<DisplayInfo> displays;
  for (auto& output : *outputs) displays.push_back(std::move(output.display));
  return displays;
}

HostResult<std::vector<OutputScale>> parse_outputs(std::string_view text) {
  auto outputs = read_outputs(text);
  if (!outputs) return std::unexpected(outputs.error());
  std::vector<OutputScale> scales;
  // Inactive outputs are left out, and an output without a scale counts as 1.0.
  for (auto& output : *outputs)
    if (output.display.active)
      scales.push_back({std::move(output.display.name), output.scale.value_or(1.0)});
  return scales;
}

// Prefers the greatest primary mode whose width and height the external display also offers,
// refresh ignored in that match; for example a primary offering 2560x1440 and 1920x1080 against an
// external offering only 1920x1080 gives 1920x1080 at the primary's refresh. With no shared size
// it falls back to the primary's current mode, then its highest mode, and is empty when the
// primary has neither.
std::optional<VideoMode> pick_mirror_mode(const DisplayInfo& primary, const DisplayInfo& external) {
  auto offered_by_external = [&](const VideoMode& mode) {
    return std::ranges::any_of(external.modes, [&](const VideoMode& other) {
      return other.width == mode.width && other.height == mode.height;
    });
  };
  if (auto common = greatest_mode(primary.modes, offered_by_external)) return common;
  if (primary.current_mode) return primary.current_mode;
  return highest_mode(primary);
}

// Every mode is accepted, so this is the largest by area and then refresh; empty when modes is
// empty.
std::optional<VideoMode> highest_mode(const DisplayInfo& output) {
  return greatest_mode(output.modes, [](const VideoMode&) { return true; });
}

// Rejects the empty name, any byte up to and including space, DEL, and the double quote, single
// quote, semicolon, comma and bracket characters; bytes from 0x80 up pass, since c is unsigned.
bool is_safe_output_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f) return false;
    if (c == '"' || c == '\'' || c == ';' || c == ',' || c == '[' || c == ']') return false;
  }
  return true;
}

// Writes the shortest fixed-notation text that reads back as the same double, so 1.5 gives 1.5 and
// 2.0 gives 2; if to_chars reports an error, 1 is returned.
std::string scale_text(double scale) {
  // Large enough for any double in fixed notation, whose integer part can run past 300 digits.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, scale, std::chars_format::fixed);
  if (ec != std::errc()) return "1";
  return std::string(buffer, end);
}

std::string mode_text(const VideoMode& mode) {
  std::string text = std::to_string(mode.width) + "x" + std::to_string(mode.height);
  if (mode.refresh_mhz == 0) return text;
  char refresh[32];
  std::snprintf(refresh, sizeof refresh, "%.3f", static_cast<double>(mode.refresh_mhz) / 1000.0);
  return text + "@" + refresh + "Hz";
}

HostResult<std::string> enable_output_command(std::string_view name) {
  return output_command(name, "enable");
}

HostResult<std::string> disable_output_command(std::string_view name) {
  return output_command(name, "disable");
}

HostResult<std::string> set_output_mode_command(std::string_view name, const VideoMode& mode) {
  return output_command(name, "mode " + mode_text(mode));
}

HostResult<std::string> set_output_scale_command(std::string_view name, double scale) {
  return output_command(name, "scale " + scale_text(scale));
}

HostResult<std::string> map_pointer_command(std::string_view name) {
  // The wildcard * is let through as is; any other name must pass is_safe_output_name.
  if (name != "*" && !is_safe_output_name(name)) return refuse_name(name);
  return "input type:pointer map_to_output " + std::string(name);
}

// Two sway commands joined by a comma act on the containers matched by criteria, the move and then
// fullscreen, and run_command checks a reply element for each.
HostResult<std::string> move_to_output_fullscreen_command(std::string_view criteria,
                                                          std::string_view output) {
  if (!is_safe_output_name(output)) return refuse_name(output);
  return "[" + std::string(criteria) + "] move container to output " + std::string(output) +
         ", fullscreen enable";
}

// For criteria app_id=foo this gives [app_id=foo] kill.
std::string close_windows_command(std::string_view criteria) {
  return "[" + std::string(criteria) + "] kill";
}

HostResult<std::vector<OutputScale>> get_outputs(const Client& client) {
  auto out = query_outputs(client);
  if (!out) return std::unexpected(out.error());
  return parse_outputs(*out);
}

HostResult<std::vector<DisplayInfo>> get_displays(const Client& client) {
  auto out = query_outputs(client);
  if (!out) return std::unexpected(out.error());
  return parse_displays(*out);
}

HostResult<void> set_output_scale(const Client& client, const std::string& name, double scale) {
  auto command = set_output_scale_command(name, scale);
  if (!command) return std::unexpected(command.error());
  return run_command(client, *command);
}

SwaymsgBackend::SwaymsgBackend(boost::asio::any_io_executor pool, Client client)
    : pool_(std::move(pool)), client_(std::move(client)) {}

// A command that failed to build is returned as its error without running swaymsg. The job
// captures copies of client_ and the command text, so while run_blocking runs it on pool_ it holds
// nothing that belongs to this backend.
OutputBackend::Awaitable<HostResult<void>> SwaymsgBackend::run(HostResult<std::string> command) {
  if (!command) co_return std::unexpected(command.error());
  auto job = [client = client_, text = std::move(*command)] { return run_command(client, text); };
  co_return co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
}

OutputBackend::Awaitable<HostResult<std::vector<DisplayInfo>>> SwaymsgBackend::get_displays() {
  // Qualified so the free get_displays is called rather than this member of the same name.
  auto job = [client = client_] { return sway::get_displays(client); };
  co_return co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
}

OutputBackend::Awaitable<HostResult<void>> SwaymsgBackend::set_output_mode(std::string name,
                                                                          VideoMode mode) {
  co_return co_await run(set_output_mode_command(name, mode));
}

OutputBackend::Awaitable<HostResult<void>> SwaymsgBackend::set_output_scale(std::string name,
                                                                           double scale) {
  co_return co_await run(set_output_scale_command(name, scale));
}

OutputBackend::Awaitable<HostResult<void>> SwaymsgBackend::enable_output(std::string name) {
  co_return co_await run(enable_output_command(name));
}

OutputBackend::Awaitable<HostResult<void>> SwaymsgBackend::disable_output(std::string name) {
  co_return co_await run(disable_output_command(name));
}

OutputBackend::Awaitable<HostResult<void>> SwaymsgBackend::move_to_output_fullscreen(
    std::string criteria, std::string output) {
  co_return co_await run(move_to_output_fullscreen_command(criteria, output));
}

OutputBackend::Awaitable<HostResult<void>> SwaymsgBackend::map_pointer_to_output(
    std::string name) {
  co_return co_await run(map_pointer_command(name));
}

OutputBackend::Awaitable<HostResult<void>> SwaymsgBackend::close_windows(std::string criteria) {
  co_return co_await run(close_windows_command(criteria));
}

// Parses the get_tree reply and reads its root node with the whole tree below it; both steps
// report errors as text.
std::expected<Node, std::string> read_tree(std::string_view text) {
  auto document = sj::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_node(*document);
}

// Flattens the tree depth-first, tiled children before floating ones. A workspace node passes its
// own name down to everything below it, while other nodes with children pass on the workspace they
// inherited. Only leaves of type con or floating_con that carry a pid, app_id or window class are
// listed.
void walk(const Node& node, const std::optional<std::string>& workspace,
          std::vector<WindowInfo>& windows) {
  if (node.type == "workspace") {
    for (const auto& child : node.nodes) walk(child, node.name, windows);
    for (const auto& child : node.floating_nodes) walk(child, node.name, windows);
    return;
  }
  if (!node.nodes.empty() || !node.floating_nodes.empty()) {
    for (const auto& child : node.nodes) walk(child, workspace, windows);
    for (const auto& child : node.floating_nodes) walk(child, workspace, windows);
    return;
  }
  if (node.type != "con" && node.type != "floating_con") return;
  if (!node.pid && !node.app_id && !node.window_class) return;
  WindowInfo window;
  window.id = node.id;
  window.name = node.name;
  window.app_id = node.app_id;
  window.window_class = node.window_class;
  window.pid = node.pid;
  window.workspace = workspace;
  // Windows under the workspace named __i3_scratch are the scratchpad ones; a missing visible flag
  // counts as false.
  window.in_scratchpad = workspace == "__i3_scratch";
  window.visible = node.visible.value_or(false);
  window.focused = node.focused;
  windows.push_back(std::move(window));
}

// Close gives kill, Hide gives move scratchpad, and any other action gives scratchpad show; for
// example window 42 with Hide gives [con_id=42] move scratchpad.
std::string window_command(std::uint64_t window_id, WindowAction action) {
  std::string_view verb = action == WindowAction::Close  ? "kill"
                          : action == WindowAction::Hide ? "move scratchpad"
                                                         : "scratchpad show";
  return "[con_id=" + std::to_string(window_id) + "] " + std::string(verb);
}

// Passes the whole command as one swaymsg argument. Success needs a zero exit, a reply that parses
// as an array, and success true in every element. The first failing element ends the check with
// its error text, or unknown sway error when it has none, and an empty reply array counts as
// success.
HostResult<void> run_command(const Client& client, const std::string& command) {
  auto ran = run_swaymsg(client, {command});
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success())
    return std::unexpected(HostError::internal("swaymsg exited non-zero: " + failure_detail(*ran)));
  auto replies = read_replies(ran->out);
  if (!replies)
    return std::unexpected(
        HostError::internal("failed to parse swaymsg reply: " + replies.error()));
  for (const auto& reply : *replies) {
    if (reply.success) continue;
    return std::unexpected(HostError::internal(
        "swaymsg `" + command + "` failed: " + reply.error.value_or("unknown sway error")));
  }
  return {};
}

HostResult<std::vector<WindowInfo>> list_windows(const Client& client) {
  auto ran = run_swaymsg(client, {"-t", "get_tree", "--raw"});
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success())
    return std::unexpected(HostError::internal("swaymsg get_tree failed: " + failure_detail(*ran)));
  auto tree = read_tree(ran->out);
  if (!tree)
    return std::unexpected(HostError::internal("failed to parse swaymsg output: " + tree.error()));
  std::vector<WindowInfo> windows;
  // The root starts with no workspace, so windows found outside any workspace node have none.
  walk(*tree, std::nullopt, windows);
  return windows;
}

HostResult<void> act_on_window(const Client& client, std::uint64_t window_id, WindowAction action) {
  return run_command(client, window_command(window_id, action));
}

}  // namespace kelvarin_host_linux::sway
