// A fresh directory under the system's temporary directory (or, asked for,
// outside /tmp and /var/tmp), removed with everything in it when the object
// goes away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin_testsupport {

// Asks for a directory outside /tmp and /var/tmp.
struct OutsideTmp {};

class TempDir {
 public:
  TempDir();
  // In /run, whose parents any user may pass through: for the files a program
  // in a network filter must reach (it gets a /tmp and /var/tmp of its own).
  // Where /run cannot be written (not root, and then no filter can be set up
  // either), under the system's temporary directory after all.
  explicit TempDir(OutsideTmp);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` in the directory, creating its
  // directories; answers the file's path.
  std::filesystem::path write(const std::filesystem::path& relative,
                              std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// While it lives, TMPDIR names a fresh directory of its own, removed with it
// (TMPDIR is then as it was). A death test in the "threadsafe" style runs the
// whole test again in a child process, fixture and all, and that child dies
// without cleaning up: made before EXPECT_DEATH, this catches what the child
// makes in the system's temporary directory (a TempDir, a stub directory) and
// takes it along when it goes. Not for tests whose other threads read the
// environment meanwhile.
class TmpdirScope {
 public:
  TmpdirScope();
  ~TmpdirScope();
  TmpdirScope(const TmpdirScope&) = delete;
  TmpdirScope& operator=(const TmpdirScope&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  std::optional<std::string> before_;
  TempDir dir_;
};

}  // namespace kelvarin_testsupport
