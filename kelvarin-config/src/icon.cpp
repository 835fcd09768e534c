#include "kelvarin_config/icon.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "kelvarin_util/text.h"
#include "log.h"
#include "text.h"

namespace kelvarin_config::icon {

namespace fs = std::filesystem;
namespace api = kelvarin_api::types;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !kelvarin_util::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Whole file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string content = buffer.str();
  if (!kelvarin_util::text::is_valid_utf8(content)) return std::nullopt;
  return content;
}

// The last normal component of a path ("a/b/prog" → "prog"); none for "",
// "/" or a path ending in "..".
std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = std::string(part);
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// The lines of the [Desktop Entry] group, trimmed; empty and short lines
// skipped; the walk ends at the next group header.
std::vector<std::string_view> desktop_entry_lines(std::string_view content) {
  std::vector<std::string_view> out;
  bool in_group = false;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line == "[Desktop Entry]") {
      in_group = true;
      continue;
    }
    if (!in_group) continue;
    if (text::count_code_points(line) < 5) continue;
    if (line.front() == '[') break;
    out.push_back(line);
  }
  return out;
}

// The first word of an Exec= value, split on ASCII white space.
std::string_view first_word(std::string_view value) {
  const char* blanks = " \t\n\f\r";
  std::size_t begin = value.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  std::size_t end = value.find_first_of(blanks, begin);
  return value.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

// The icon of a desktop file that runs `program`, if it has one.
std::optional<std::string> matching_icon(std::string_view content, const std::string& program) {
  bool matches = false;
  std::optional<std::string> icon;
  for (std::string_view line : desktop_entry_lines(content)) {
    if (line.starts_with("Exec=")) {
      std::string_view word = first_word(line.substr(5));
      auto name = last_component(word);
      if ((name ? *name : std::string(word)) == program) matches = true;
    } else if (line.starts_with("Icon=")) {
      std::string_view value = text::trim(line.substr(5));
      if (!value.empty()) icon = std::string(value);
    }
  }
  return matches ? icon : std::nullopt;
}

std::vector<fs::path> application_dirs(const IconSearch& search) {
  std::vector<fs::path> dirs;
  if (search.xdg_data_home && !search.xdg_data_home->empty()) {
    dirs.push_back(fs::path(*search.xdg_data_home) / "applications");
  } else if (search.home) {
    dirs.push_back(fs::path(*search.home) / ".local/share" / "applications");
  }
  std::vector<fs::path> data_dirs;
  if (search.xdg_data_dirs && !search.xdg_data_dirs->empty()) {
    std::string_view list = *search.xdg_data_dirs;
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(':', start);
      if (end == std::string_view::npos) end = list.size();
      if (end > start) data_dirs.emplace_back(list.substr(start, end - start));
      start = end + 1;
    }
  } else {
    data_dirs = {search.root / "usr/local/share", search.root / "usr/share"};
  }
  for (const fs::path& dir : data_dirs) dirs.push_back(dir / "applications");
  return dirs;
}

std::optional<std::string> process_icon(const api::ProcessKind& kind, const IconSearch& search) {
  auto program = last_component(kelvarin_util::text::lossy_utf8(kind.command));
  if (!program) return std::nullopt;
  for (const fs::path& dir : application_dirs(search)) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      if (path.extension() != ".desktop") continue;
      auto content = read_text(path);
      if (!content) continue;
      if (auto icon = matching_icon(*content, *program)) {
        detail::icon_log().debug("process icon autodetected command={} icon={}", kind.command,
                                 *icon);
        return icon;
      }
    }
  }
  return std::nullopt;
}

std::string snap_icon(const api::SnapKind& kind, const IconSearch& search) {
  fs::path dir = search.root / "var/lib/snapd/desktop/applications";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return kind.snap_name;
  fs::directory_iterator it(dir, ec);
  if (ec) return kind.snap_name;
  const std::string prefix = kind.snap_name + "_";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = kelvarin_util::text::lossy_utf8(it->path().filename().string());
    if (!name.starts_with(prefix) || !name.ends_with(".desktop")) {
      continue;
    }
    if (auto icon = read_desktop_icon(it->path())) {
      detail::icon_log().debug("snap icon autodetected snap_name={} icon={}", kind.snap_name,
                               *icon);
      return *icon;
    }
  }
  return kind.snap_name;
}

std::string steam_icon(const api::SteamKind& kind, const IconSearch& search) {
  std::optional<std::string> icon;
  if (search.home) {
    icon = read_desktop_icon(fs::path(*search.home) / ".local/share/applications" /
                             ("steam_" + std::to_string(kind.app_id) + ".desktop"));
  }
  std::string result = icon ? *icon : "steam_icon_" + std::to_string(kind.app_id);
  detail::icon_log().debug("steam icon autodetected app_id={} icon={}", kind.app_id, result);
  return result;
}

}  // namespace

IconSearch IconSearch::from_environment() {
  IconSearch search;
  search.xdg_data_home = env_text("XDG_DATA_HOME");
  search.home = env_text("HOME");
  search.xdg_data_dirs = env_text("XDG_DATA_DIRS");
  return search;
}

std::optional<std::string> read_desktop_icon(const fs::path& path) {
  auto content = read_text(path);
  if (!content) return std::nullopt;
  for (std::string_view line : desktop_entry_lines(*content)) {
    if (!line.starts_with("Icon=")) continue;
    std::string_view value = text::trim(line.substr(5));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> autodetect_icon(const api::EntryKind& kind, const IconSearch& search) {
  if (const auto* process = std::get_if<api::ProcessKind>(&kind.value)) {
    return process_icon(*process, search);
  }
  if (const auto* snap = std::get_if<api::SnapKind>(&kind.value)) return snap_icon(*snap, search);
  if (const auto* steam = std::get_if<api::SteamKind>(&kind.value))
    return steam_icon(*steam, search);
  if (const auto* flatpak = std::get_if<api::FlatpakKind>(&kind.value)) return flatpak->app_id;
  return std::nullopt;
}

std::optional<std::string> autodetect_icon(const api::EntryKind& kind) {
  return autodetect_icon(kind, IconSearch::from_environment());
}

}  // namespace kelvarin_config::icon
