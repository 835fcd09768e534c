// Directories that hold the daemon's own state (the data directory with the
// database, administrator records and reset sentinel).
//
// Such a directory must belong to the daemon's user: it is created with
// mode 0700 (missing parents too), and an existing one owned by another user
// who is not root is refused, because that user could read or replace the
// database. An existing directory of ours is used as it is (its mode is not
// changed). Blocking file-system calls; call it during start-up.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "kelvarind/failure.h"

namespace kelvarind::state_dir {

// Creates `dir` (and its missing parents) with mode 0700 or checks the
// existing one. The error is the cause to report: the system error, "…
// exists and is not a directory" or "… is owned by uid N, not by this user (uid M)".
// `owner` is the uid the directory must belong to (root is accepted too).
std::expected<void, failure::Failure> ensure_private_dir(const std::filesystem::path& dir,
                                                         uid_t owner);

}  // namespace kelvarind::state_dir
