#include "kelvarin_util/unique_fd.h"

#include <unistd.h>

namespace kelvarin_util::fd {

void UniqueFd::reset(int fd) noexcept {
  if (fd < 0) fd = -1;
  if (fd == fd_) return;
  // Not retried on EINTR: Linux has released the number by then, and a retry could close a
  // descriptor another thread just opened under it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace kelvarin_util::fd
