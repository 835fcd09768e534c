#include "kelvarin_testsupport/temp_dir.h"

#include <stdlib.h>

#include <optional>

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

namespace {

std::optional<std::string> tmpdir_now() {
  const char* value = ::getenv("TMPDIR");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// `before_` is read before `dir_` is made, under the TMPDIR of the moment.
TmpdirScope::TmpdirScope() : before_(tmpdir_now()) {
  if (::setenv("TMPDIR", dir_.path().c_str(), 1) != 0) throw std::runtime_error("setenv failed");
}

TmpdirScope::~TmpdirScope() {
  if (before_)
    ::setenv("TMPDIR", before_->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative,
                                     std::string_view content) const {
  auto file = path_ / relative;
  write_file(file, content);
  return file;
}

}  // namespace kelvarin_testsupport
