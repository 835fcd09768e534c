// Reading and writing whole files in tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvarin_testsupport {

// The bytes of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `content` (bytes as they are), creating its
// directories first.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kelvarin_testsupport
