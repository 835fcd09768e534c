/*
 * Raises the soft open-file limit to the hard limit and reports the soft limit before and after,
 * plus the hard limit; a failed system call yields its strerror text.
 */
#include "kelvarind/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace kelvarind::fd_limit {

std::expected<OpenFileLimit, std::string> raise_to_hard_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return std::unexpected(std::strerror(errno));
  OpenFileLimit result{files.rlim_cur, files.rlim_cur, files.rlim_max};
  // Already at the hard limit: setrlimit is not called, and before equals after.
  if (files.rlim_cur == files.rlim_max) return result;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return std::unexpected(std::strerror(errno));
  result.after = files.rlim_cur;
  return result;
}

}  // namespace kelvarind::fd_limit
