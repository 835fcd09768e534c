// Internal: reading a small sysfs (or any) file whole. Blocking.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kelvarin_host_linux::detail {

// The bytes of `path` (at most 64 KiB, plenty for a sysfs attribute), or the system's error.
std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path);

}  // namespace kelvarin_host_linux::detail
