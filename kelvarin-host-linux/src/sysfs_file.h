// Internal: reading a small sysfs (or any) file whole, and finding a class's devices. Blocking.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

namespace kelvarin_host_linux::detail {

// The bytes of `path` (at most 64 KiB, plenty for a sysfs attribute), or the system's error.
std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path);

// The directories right below `class_dir` that hold each of `files` as a regular file (links
// followed, as sysfs needs), sorted by path; those found before a read error, none when
// `class_dir` cannot be opened.
std::vector<std::filesystem::path> devices_with(const std::filesystem::path& class_dir,
                                                std::initializer_list<const char*> files);

}  // namespace kelvarin_host_linux::detail
