// The daemon's open-file limit. Every connection (HTTP, the local socket),
// the database and each child's pipes take a descriptor; the usual soft
// limit of 1024 is raised at start to the hard limit the system allows.
//
// Call it from main before any other thread exists. Children inherit the
// raised soft limit.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kelvarind::fd_limit {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t after = 0;   // the soft limit now (the hard limit, or as before when equal)
  std::uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard one. The error is the system's
// description of the failed call; the limit is then as it was.
std::expected<OpenFileLimit, std::string> raise_to_hard_limit();

}  // namespace kelvarind::fd_limit
