// Reading and writing whole files in tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_testsupport {

// The bytes of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `content` (bytes as they are), creating its
// directories first.
void write_file(const std::filesystem::path& path, std::string_view content);

// The argument vectors recorded in the files of `dir` whose names end in
// `extension` (each file its arguments, each ended by a NUL byte), in no
// particular order.
std::vector<std::vector<std::string>> read_argv_records(const std::filesystem::path& dir,
                                                        std::string_view extension);

}  // namespace kelvarin_testsupport
