// Icon autodetection: an icon reference (theme name or file path) derived
// from an entry's kind when the configuration names none, read from desktop
// entry files.
//
// Reads the file system synchronously on the caller's thread. Never fails:
// an unreadable directory or file is passed over, and so is anything that is
// not a regular file or is larger than kMaxDesktopFileBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "kelvarin_api/types.h"

namespace kelvarin_config::icon {

// Where the search looks. The environment values are taken as given (unset:
// nullopt); `root` is put in front of the built-in system locations
// (/var/lib/snapd/desktop/applications and the default data directories
// /usr/local/share and /usr/share), so tests can point the whole search at a
// temporary tree.
struct IconSearch {
  std::filesystem::path root = "/";
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> xdg_data_dirs;

  // The process environment (variables that are not valid UTF-8 count as
  // unset) and the real root.
  static IconSearch from_environment();
};

// A desktop file larger than this is passed over (real ones are a few
// kilobytes, with every translation a few hundred).
inline constexpr std::size_t kMaxDesktopFileBytes = 1024 * 1024;

// The answers of one configuration load. The desktop directories are read
// at most once per index, the first time an entry needs them, and each file
// in them at most once, however many entries ask; the answers are those of a
// fresh search for each entry (same directories, same order, same rules).
// Build a new index for every load so that it sees the files as they are.
//
// Not thread-safe: one load uses it on one thread.
class IconIndex {
 public:
  explicit IconIndex(IconSearch search);

  // process: the Icon= of the first desktop file whose Exec= runs the
  // program; snap: the Icon= of the snap's first desktop file, else the snap
  // name; steam: the Icon= of ~/.local/share/applications/steam_{app_id}
  // .desktop, else "steam_icon_{app_id}"; flatpak: the app id; vm, media,
  // custom: none.
  std::optional<std::string> autodetect(const kelvarin_api::types::EntryKind& kind);

 private:
  IconSearch search_;
  // Program name (an Exec= word's last component) -> the icon of the first
  // matching desktop file that has one.
  std::optional<std::unordered_map<std::string, std::string>> process_icons_;
  // Snap name -> the icon of its first desktop file that has one.
  std::optional<std::unordered_map<std::string, std::string>> snap_icons_;
  // Steam app id -> the icon of its desktop file, if any.
  std::unordered_map<std::uint32_t, std::optional<std::string>> steam_icons_;
};

// One entry's icon with an index of its own (IconIndex::autodetect).
std::optional<std::string> autodetect_icon(const kelvarin_api::types::EntryKind& kind,
                                           const IconSearch& search);
std::optional<std::string> autodetect_icon(const kelvarin_api::types::EntryKind& kind);

// The first non-empty Icon= value of the file's [Desktop Entry] group; none
// when the file cannot be read or has no such line.
std::optional<std::string> read_desktop_icon(const std::filesystem::path& path);

}  // namespace kelvarin_config::icon
