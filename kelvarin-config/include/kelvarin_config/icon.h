// Icon autodetection: an icon reference (theme name or file path) derived
// from an entry's kind when the configuration names none, read from desktop
// entry files.
//
// Reads the file system synchronously on the caller's thread; nothing is
// cached. Never fails: an unreadable directory or file is passed over.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

// process: the Icon= of the first desktop file whose Exec= runs the program;
// snap: the Icon= of the snap's first desktop file, else the snap name;
// steam: the Icon= of ~/.local/share/applications/steam_{app_id}.desktop,
// else "steam_icon_{app_id}"; flatpak: the app id; vm, media, custom: none.
std::optional<std::string> autodetect_icon(const kelvarin_api::types::EntryKind& kind,
                                           const IconSearch& search);
std::optional<std::string> autodetect_icon(const kelvarin_api::types::EntryKind& kind);

// The first non-empty Icon= value of the file's [Desktop Entry] group; none
// when the file cannot be read or has no such line.
std::optional<std::string> read_desktop_icon(const std::filesystem::path& path);

}  // namespace kelvarin_config::icon
