/*
 * Blocking helpers for sysfs-style reading: read_small_file reads a file whole with plain POSIX
 * calls, and devices_with lists the entries of a class directory that hold every named attribute
 * file.
 */
#include "sysfs_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kelvarin_util/unique_fd.h"

namespace kelvarin_host_linux::detail {

std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path) {
  constexpr std::size_t kLimit = 64 * 1024;
  // O_CLOEXEC keeps the descriptor out of any program started through exec.
  kelvarin_util::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string text;
  char buffer[4096];
  // Reading stops once the collected text reaches kLimit, leaving the rest unread; a read of 0
  // bytes ends it earlier at end of file.
  while (text.size() < kLimit) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::vector<std::filesystem::path> devices_with(const std::filesystem::path& class_dir,
                                                std::initializer_list<const char*> files) {
  namespace fs = std::filesystem;
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(class_dir, ec);
  if (ec) return found;
  // An error while advancing ends the walk, keeping what was found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Any error while checking a file counts as that file missing; with an empty files list every
    // entry matches.
    const bool complete = std::all_of(files.begin(), files.end(), [&](const char* file) {
      std::error_code file_ec;
      return fs::is_regular_file(it->path() / file, file_ec);
    });
    if (complete) found.push_back(it->path());
  }
  // Sorted so callers get a stable order, since directory iteration order is unspecified.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace kelvarin_host_linux::detail
