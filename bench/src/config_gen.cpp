/*
 * Produces the TOML policy by appending to one string: the [service] tables, then the groups, then
 * the always-available launch entry, then the other entries numbered from 1. Each varying feature
 * of a group or entry is picked by a remainder of its index, and nothing random is used, so equal
 * options give equal text. Group and entry ids are zero-padded numbers, and references between
 * them always point at a lower index, which is written earlier.
 */
#include "kelvarin_bench/config_gen.h"

#include <fmt/format.h>

namespace kelvarin_bench::config_gen {
namespace {

// A TOML basic string.
std::string toml_string(std::string_view text) {
  // Only the quote, backslash, newline and tab are escaped; every other byte is copied as it is.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// An empty list gives "[]"; the default launch arguments give ["3600"].
std::string toml_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_string(items[i]);
  }
  return out + "]";
}

// The {:03} field pads to three digits: k = 7 gives group-007, while 1000 or more prints in full.
std::string group_id(std::size_t k) {
  return fmt::format("group-{:03}", k);
}
std::string entry_id(std::size_t i) {
  return fmt::format("entry-{:04}", i);
}

void write_service(std::string& out, const Options& o) {
  out += "[service]\n";
  if (!o.state_dir.empty()) {
    out += "socket_path = " + toml_string(socket_path(o.state_dir).string()) + "\n";
    out += "data_dir = " + toml_string(data_dir(o.state_dir).string()) + "\n";
    out += "log_dir = " + toml_string((o.state_dir / "logs").string()) + "\n";
    out += "child_log_dir = " + toml_string((o.state_dir / "logs" / "children").string()) + "\n";
    out += "capture_child_output = true\n";
  }
  out +=
      "default_warnings = [\n"
      "  { seconds_before = 600, severity = \"info\", message = \"Ten minutes left\" },\n"
      "  { seconds_before = 120 },\n"
      "  { seconds_before = 30, severity = \"critical\", message = \"Thirty seconds!\" },\n"
      "]\n\n";
  // No compositor to dock with on a benchmark machine.
  out += "[service.display]\ndocking_enabled = false\nmirror_audio = false\n\n";
  // Without a port the whole [service.management_api] table is left out, so no HTTP API is
  // configured.
  if (o.http_port) {
    out += "[service.management_api]\nenabled = true\nbind = \"127.0.0.1\"\n";
    out += fmt::format("port = {}\n", *o.http_port);
    out += "auth_token = " + toml_string(o.http_token) + "\n\n";
  }
}

void write_group(std::string& out, std::size_t k) {
  out += "[[groups]]\n";
  out += "id = " + toml_string(group_id(k)) + "\n";
  out += fmt::format("label = \"Group {}\"\n", k);
  out +=
      "availability.windows = [\n"
      "  { days = \"weekdays\", start = \"06:00\", end = \"21:00\" },\n"
      "  { days = [\"sat\", \"sun\"], start = \"08:00\", end = \"20:30\" },\n"
      "]\n";
  // Even-numbered groups get a 300 s cooldown and odd ones none: k = 3 gives cooldown_seconds = 0.
  out += fmt::format("limits = {{ daily_quota_seconds = 7200, cooldown_seconds = {} }}\n",
                     k % 2 == 0 ? 300 : 0);
  // Groups 4, 9, 14 and so on earn tokens from the group just before them; k - 1 is at least 3
  // here, so the referenced group is always written.
  if (k % 5 == 4) {
    out += "tokens = { from = [" + toml_string("group:" + group_id(k - 1)) +
           "], earn_ratio = 0.5, minimum_seconds = 300, max_balance_seconds = 3600 }\n";
  }
  out += "\n";
}

void write_kind(std::string& out, std::size_t i) {
  // The last digit of the index picks the kind: 6 flatpak, 7 snap, 8 media, 9 custom, 0 to 5 a
  // process, so six in ten entries are processes; i = 17 gives the snap app-17.
  switch (i % 10) {
    case 6:
      out += fmt::format("kind = {{ type = \"flatpak\", app_id = \"org.example.App{}\" }}\n", i);
      break;
    case 7:
      out += fmt::format("kind = {{ type = \"snap\", snap_name = \"app-{}\" }}\n", i);
      break;
    case 8:
      out += fmt::format(
          "kind = {{ type = \"media\", library_id = \"films-{}\", args = {{ shelf = \"cartoons\", "
          "max_rating = 7 }} }}\n",
          i);
      break;
    case 9:
      out += fmt::format(
          "kind = {{ type = \"custom\", type_name = \"reader\", payload = {{ book = \"Book {}\" }} "
          "}}\n",
          i);
      break;
    default:
      out += fmt::format(
          "kind = {{ type = \"process\", command = \"/usr/bin/app-{}\", args = [\"--fullscreen\"], "
          "env = {{ LANG = \"en_GB.UTF-8\" }} }}\n",
          i);
  }
}

void write_entry(std::string& out, std::size_t i, std::size_t groups) {
  out += "[[entries]]\n";
  out += "id = " + toml_string(entry_id(i)) + "\n";
  out += fmt::format("label = \"Activity {}\"\n", i);
  // Process entries without an icon make the daemon search desktop files.
  if (i % 5 != 0) out += fmt::format("icon = \"icon-{}\"\n", i);
  // Entries whose index is a multiple of 4 stay ungrouped; the others cycle through the groups by
  // remainder, so i = 13 with 9 groups joins group-004.
  if (i % 4 != 0) out += "group = " + toml_string(group_id(i % groups)) + "\n";
  // Entries 50, 100 and so on are disabled; the launch entry is written elsewhere and never is.
  if (i % 50 == 0) out += "disabled = true\ndisabled_reason = \"Broken until the update\"\n";
  if (i % 3 == 0) {
    out +=
        "limits = { max_run_seconds = 1800, daily_quota_seconds = 3600, cooldown_seconds = 600 "
        "}\n";
  }
  if (i % 6 == 0) {
    out +=
        "availability.windows = [\n"
        "  { days = \"weekdays\", start = \"15:00\", end = \"19:30\" },\n"
        "  { days = [\"sat\", \"sun\"], start = \"09:00\", end = \"12:00\" },\n"
        "]\n";
  }
  // Entries 7, 14 and so on earn tokens from the entry before them; i - 1 is at least 6, an entry
  // always written.
  if (i % 7 == 0) {
    out += "tokens = { from = [" + toml_string(entry_id(i - 1)) + "], minimum_seconds = 300 }\n";
  }
  if (i % 8 == 0) {
    out +=
        "warnings = [{ seconds_before = 300, severity = \"warn\", message = \"Five minutes\" }]\n";
  }
  write_kind(out, i);
  out += "\n";
}

}  // namespace

std::filesystem::path socket_path(const std::filesystem::path& state_dir) {
  return state_dir / "kelvarind.sock";
}
std::filesystem::path data_dir(const std::filesystem::path& state_dir) {
  return state_dir / "data";
}

std::string generate(const Options& o) {
  std::string out = "config_version = 1\n\n";
  write_service(out, o);

  // The launch entry counts as one of o.entries; entries = 0 is treated like 1 and gives no
  // others.
  const std::size_t others = o.entries > 0 ? o.entries - 1 : 0;
  // One group per ten other entries but never fewer than one, so i % groups cannot divide by zero:
  // entries = 100 gives 99 others and 9 groups, entries = 5 gives 1 group.
  const std::size_t groups = others / 10 > 0 ? others / 10 : 1;
  for (std::size_t k = 0; k < groups; ++k) write_group(out, k);

  out += "[[entries]]\n";
  out += "id = " + toml_string(kLaunchEntryId) + "\n";
  out += "label = \"Benchmark program\"\n";
  out += "icon = \"utilities-terminal\"\n";
  out += "availability = { always = true }\n";
  out += "kind = { type = \"process\", command = " + toml_string(o.launch_command) +
         ", args = " + toml_list(o.launch_args) + " }\n\n";

  // Starting at 1 keeps entry ids distinct from the launch entry and makes every i - 1 reference
  // above name a real entry.
  for (std::size_t i = 1; i <= others; ++i) write_entry(out, i, groups);
  return out;
}

}  // namespace kelvarin_bench::config_gen
