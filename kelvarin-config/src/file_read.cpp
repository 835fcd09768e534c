/*
 * Reads a whole regular file into memory under a byte limit, working only on the descriptor it
 * opened. read_regular_file opens the path, and fstat sorts out directories, other non-regular
 * files and oversize sizes before any byte is read. It then reads into a buffer that grows up to
 * limit + 1 bytes and decides on the bytes actually read. Fd closes the descriptor on every
 * return, and os_error and file_type_name build the errors.
 */
#include "file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kelvarin_config::detail {

namespace {

// Only called after directories and regular files are excluded; any other type is named "special
// file".
const char* file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// errno values map onto the portable std::errc codes through the generic category; `what` is left
// empty.
std::unexpected<FileReadError> os_error(int error) {
  return std::unexpected(
      FileReadError{FileReadError::Kind::Os, std::error_code(error, std::generic_category()), {}});
}

}  // namespace

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t limit) {
  // O_NOCTTY keeps a terminal from becoming the controlling terminal, and O_CLOEXEC keeps the
  // descriptor out of child processes.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(FileReadError{FileReadError::Kind::NotRegular,
                                         std::make_error_code(std::errc::invalid_argument),
                                         file_type_name(st.st_mode)});
  }
  auto too_large = [] {
    return std::unexpected(FileReadError{FileReadError::Kind::TooLarge,
                                         std::make_error_code(std::errc::file_too_large),
                                         {}});
  };
  // Checked before allocating, so a file that reports a huge size costs no memory.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return too_large();

  // The size is only a hint (the file may change while it is read): read up
  // to one byte past the limit and decide on what was actually read.
  std::string content;
  // One spare byte means a file still at its reported size fills only st_size bytes, and the next
  // read returns 0 without any growth. With a size of 10, the buffer holds 11: 10 bytes are read,
  // then 0.
  content.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      // A full buffer already larger than the limit means more than limit bytes exist, so reading
      // stops here.
      if (content.size() > limit) return too_large();
      // Growth doubles with a floor of 4096, capped at limit + 1. A file that reports size 0 gets
      // a buffer of 1, then 4096 once that byte is read.
      content.resize(std::min(limit + 1, std::max<std::size_t>(content.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return too_large();
  // Drops the unused tail, leaving exactly the bytes read.
  content.resize(used);
  return content;
}

}  // namespace kelvarin_config::detail
