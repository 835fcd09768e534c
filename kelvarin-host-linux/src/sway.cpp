#include "kelvarin_host_linux/sway.h"

#include <array>

#include "kelvarin_host_linux/command.h"
#include "kelvarin_util/text.h"

namespace kelvarin_host_linux::sway {
namespace {

namespace sj = kelvarin_api::strict_json;
using kelvarin_host_api::traits::HostError;

sj::Result<std::vector<Node>> read_nodes(const sj::Value& value);

sj::Result<Node> read_node(const sj::Value& value) {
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
  arguments.insert(arguments.begin(), "swaymsg");
  auto result = command::run(arguments, client.env, client.timeout);
  if (!result)
    return std::unexpected(
        HostError::internal("failed to invoke swaymsg: " + result.error().message));
  return std::move(*result);
}

}  // namespace

std::expected<Node, std::string> read_tree(std::string_view text) {
  auto document = sj::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_node(*document);
}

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
  window.in_scratchpad = workspace == "__i3_scratch";
  window.visible = node.visible.value_or(false);
  window.focused = node.focused;
  windows.push_back(std::move(window));
}

std::string window_command(std::uint64_t window_id, WindowAction action) {
  std::string_view verb = action == WindowAction::Close  ? "kill"
                          : action == WindowAction::Hide ? "move scratchpad"
                                                         : "scratchpad show";
  return "[con_id=" + std::to_string(window_id) + "] " + std::string(verb);
}

HostResult<void> run_command(const Client& client, const std::string& command) {
  auto ran = run_swaymsg(client, {command});
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success())
    return std::unexpected(HostError::internal("swaymsg exited non-zero: " +
                                               kelvarin_util::text::lossy_utf8(ran->err)));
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
    return std::unexpected(HostError::internal("swaymsg get_tree failed: " +
                                               kelvarin_util::text::lossy_utf8(ran->err)));
  auto tree = read_tree(ran->out);
  if (!tree)
    return std::unexpected(HostError::internal("failed to parse swaymsg output: " + tree.error()));
  std::vector<WindowInfo> windows;
  walk(*tree, std::nullopt, windows);
  return windows;
}

HostResult<void> act_on_window(const Client& client, std::uint64_t window_id, WindowAction action) {
  return run_command(client, window_command(window_id, action));
}

}  // namespace kelvarin_host_linux::sway
