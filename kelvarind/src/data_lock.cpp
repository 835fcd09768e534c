#include "kelvarind/data_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

namespace kelvarind::data_lock {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// The pid the holder wrote: digits only, else "unknown" (it has the lock
// but has not written yet, or the file was edited).
std::string holder_pid(int fd) {
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return "unknown";
  std::string text(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "unknown";
  return text;
}

}  // namespace

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<DataDirLock, failure::Failure> DataDirLock::acquire(
    const std::filesystem::path& data_dir) {
  const auto path = data_dir / kLockFile;
  const auto cannot = [&](std::error_code ec) {
    return failure::Failure::os(ec).context("Cannot lock data directory " +
                                            failure::quoted(data_dir));
  };
  // No O_TRUNC: the holder's pid must still be there to read when the lock
  // is refused.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    // Said here, before SQLite would say only "unable to open database file".
    return std::unexpected(
        failure::Failure::os(last_error())
            .context(fmt::format("Data directory {} is not writable by this user (uid {})",
                                 failure::quoted(data_dir), ::geteuid())));
  }
  if (fd < 0) return std::unexpected(cannot(last_error()));
  DataDirLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected(failure::Failure::of(
          fmt::format("Data directory {} is in use by another kelvarind (pid {})",
                      failure::quoted(data_dir), holder_pid(fd))));
    }
    return std::unexpected(cannot(last_error()));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    return std::unexpected(cannot(last_error()));
  }
  return lock;
}

}  // namespace kelvarind::data_lock
