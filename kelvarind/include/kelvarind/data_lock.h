// One daemon per data directory. Two daemons on one database would both
// enforce the policy and both record the same sessions, so the first one
// holds an exclusive lock on the file "kelvarind.lock" in the directory for
// as long as it runs, and a second one is refused before it writes anything
// else there.
//
// The lock is flock(2) on an open descriptor (close-on-exec, so no child
// keeps it): the kernel lets go of it when the holder exits in any way, a
// crash or SIGKILL included, so a stale file never blocks a new start. The
// holder writes its pid into the file for the refusal message of the next
// one; the file stays behind after the holder ends.
//
// Blocking file-system calls; call `acquire` during start-up.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "kelvarind/failure.h"

namespace kelvarind::data_lock {

inline constexpr const char* kLockFile = "kelvarind.lock";

class DataDirLock {
 public:
  DataDirLock() = default;
  ~DataDirLock();
  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // Takes the lock of `data_dir` (an existing directory) without waiting.
  // Errors: "Data directory D is in use by another kelvarind (pid N)" when
  // another process holds it (the pid as that process wrote it, "unknown"
  // before it has); "Data directory D is not writable by this user (uid N)"
  // when the lock file cannot be created for want of rights (a read-only
  // file system too); else "Cannot lock data directory D". The last two have
  // the system's reason as their cause.
  static std::expected<DataDirLock, failure::Failure> acquire(
      const std::filesystem::path& data_dir);

  bool held() const { return fd_ >= 0; }

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kelvarind::data_lock
