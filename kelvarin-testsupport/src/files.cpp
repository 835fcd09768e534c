/*
 * Small file helpers for tests. They read and write whole files in binary mode, and a loader turns
 * each file with a given extension in a directory into one argument list split on NUL bytes.
 */
#include "kelvarin_testsupport/files.h"

#include <fstream>
#include <sstream>

namespace kelvarin_testsupport {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::vector<std::string>> read_argv_records(const std::filesystem::path& dir,
                                                        std::string_view extension) {
  std::vector<std::vector<std::string>> records;
  // directory_iterator gives no set order, so records come back in whatever order the filesystem
  // lists the files.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != extension) continue;
    const std::string text = read_file(entry.path());
    std::vector<std::string> argv;
    std::size_t start = 0;
    // Each argument ends at a NUL byte, so "a\0b\0" gives {a, b}; any bytes after the last NUL are
    // not kept.
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
      argv.push_back(text.substr(start, end - start));
    records.push_back(std::move(argv));
  }
  return records;
}

}  // namespace kelvarin_testsupport
