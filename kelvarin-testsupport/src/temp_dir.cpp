#include "kelvarin_testsupport/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "kelvarin_testsupport/files.h"

namespace kelvarin_testsupport {

namespace {

// A new directory named `pattern` with its XXXXXX filled in; empty when it cannot be made.
std::filesystem::path make_unique_dir(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::filesystem::path make_in_system_temp() {
  auto path =
      make_unique_dir((std::filesystem::temp_directory_path() / "kelvarin-test-XXXXXX").string());
  if (path.empty()) throw std::runtime_error("mkdtemp failed");
  return path;
}

}  // namespace

TempDir::TempDir() : path_(make_in_system_temp()) {}

TempDir::TempDir(OutsideTmp) : path_(make_unique_dir("/run/kelvarin-test-XXXXXX")) {
  if (path_.empty()) path_ = make_in_system_temp();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative,
                                     std::string_view content) const {
  auto file = path_ / relative;
  write_file(file, content);
  return file;
}

}  // namespace kelvarin_testsupport
