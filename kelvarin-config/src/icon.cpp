#include "kelvarin_config/icon.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "file_read.h"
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

// Whole file as UTF-8 text; none when it cannot be read, is not a regular
// file, is too large or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto content = detail::read_regular_file(path, kMaxDesktopFileBytes);
  if (!content || !kelvarin_util::text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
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

// What the process search needs of one desktop file: the program names its
// Exec= lines run (the first word's last path component, or the whole word
// when it has none) and its icon (the last non-empty Icon= value).
struct DesktopFacts {
  std::vector<std::string> programs;
  std::optional<std::string> icon;
};

DesktopFacts desktop_facts(std::string_view content) {
  DesktopFacts facts;
  for (std::string_view line : desktop_entry_lines(content)) {
    if (line.starts_with("Exec=")) {
      std::string_view word = first_word(line.substr(5));
      auto name = last_component(word);
      facts.programs.push_back(name ? std::move(*name) : std::string(word));
    } else if (line.starts_with("Icon=")) {
      std::string_view value = text::trim(line.substr(5));
      if (!value.empty()) facts.icon = std::string(value);
    }
  }
  return facts;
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

// Every program's icon, as the search for that one program would find it:
// directories in search order, files in listing order, and the first
// matching file that has an icon wins.
std::unordered_map<std::string, std::string> index_process_icons(const IconSearch& search) {
  std::unordered_map<std::string, std::string> icons;
  std::vector<fs::path> listed;
  for (const fs::path& dir : application_dirs(search)) {
    // A directory named twice adds nothing: its files have had their say.
    if (std::find(listed.begin(), listed.end(), dir) != listed.end()) continue;
    listed.push_back(dir);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      if (path.extension() != ".desktop") continue;
      auto content = read_text(path);
      if (!content) continue;
      DesktopFacts facts = desktop_facts(*content);
      // A match without an icon is passed over, so such a file answers nothing.
      if (!facts.icon) continue;
      for (std::string& program : facts.programs) {
        icons.try_emplace(std::move(program), *facts.icon);
      }
    }
  }
  return icons;
}

// Every snap's icon: a file named {snap}_*.desktop is a candidate of the snap
// named by each prefix that ends before one of its "_"; the first candidate
// in listing order that has an icon wins.
std::unordered_map<std::string, std::string> index_snap_icons(const IconSearch& search) {
  std::unordered_map<std::string, std::string> icons;
  fs::path dir = search.root / "var/lib/snapd/desktop/applications";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return icons;
  fs::directory_iterator it(dir, ec);
  if (ec) return icons;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = kelvarin_util::text::lossy_utf8(it->path().filename().string());
    if (!name.ends_with(".desktop")) continue;
    std::optional<std::optional<std::string>> icon;  // the file is read at most once
    for (std::size_t cut = name.find('_'); cut != std::string::npos;
         cut = name.find('_', cut + 1)) {
      std::string snap_name = name.substr(0, cut);
      if (icons.contains(snap_name)) continue;
      if (!icon) icon = read_desktop_icon(it->path());
      if (!*icon) break;
      icons.emplace(std::move(snap_name), **icon);
    }
  }
  return icons;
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

IconIndex::IconIndex(IconSearch search) : search_(std::move(search)) {}

std::optional<std::string> IconIndex::autodetect(const api::EntryKind& kind) {
  if (const auto* process = std::get_if<api::ProcessKind>(&kind.value)) {
    auto program = last_component(kelvarin_util::text::lossy_utf8(process->command));
    if (!program) return std::nullopt;
    if (!process_icons_) process_icons_ = index_process_icons(search_);
    const auto found = process_icons_->find(*program);
    if (found == process_icons_->end()) return std::nullopt;
    detail::icon_log().debug("process icon autodetected command={} icon={}", process->command,
                             found->second);
    return found->second;
  }
  if (const auto* snap = std::get_if<api::SnapKind>(&kind.value)) {
    if (!snap_icons_) snap_icons_ = index_snap_icons(search_);
    const auto found = snap_icons_->find(snap->snap_name);
    if (found == snap_icons_->end()) return snap->snap_name;
    detail::icon_log().debug("snap icon autodetected snap_name={} icon={}", snap->snap_name,
                             found->second);
    return found->second;
  }
  if (const auto* steam = std::get_if<api::SteamKind>(&kind.value)) {
    auto [known, added] = steam_icons_.try_emplace(steam->app_id);
    if (added && search_.home) {
      known->second = read_desktop_icon(fs::path(*search_.home) / ".local/share/applications" /
                                        ("steam_" + std::to_string(steam->app_id) + ".desktop"));
    }
    std::string result =
        known->second ? *known->second : "steam_icon_" + std::to_string(steam->app_id);
    detail::icon_log().debug("steam icon autodetected app_id={} icon={}", steam->app_id, result);
    return result;
  }
  if (const auto* flatpak = std::get_if<api::FlatpakKind>(&kind.value)) return flatpak->app_id;
  return std::nullopt;
}

std::optional<std::string> autodetect_icon(const api::EntryKind& kind, const IconSearch& search) {
  return IconIndex(search).autodetect(kind);
}

std::optional<std::string> autodetect_icon(const api::EntryKind& kind) {
  return autodetect_icon(kind, IconSearch::from_environment());
}

}  // namespace kelvarin_config::icon
