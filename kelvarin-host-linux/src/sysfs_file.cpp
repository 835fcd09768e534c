#include "sysfs_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kelvarin_util/unique_fd.h"

namespace kelvarin_host_linux::detail {

std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path) {
  constexpr std::size_t kLimit = 64 * 1024;
  kelvarin_util::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string text;
  char buffer[4096];
  while (text.size() < kLimit) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace kelvarin_host_linux::detail
