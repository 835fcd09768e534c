// An owned file descriptor: exactly one UniqueFd holds a descriptor, and it closes the
// descriptor when it is destroyed, reset or assigned over. Nothing is ever duplicated.
//
// An empty UniqueFd holds -1 and closes nothing; so does one that was moved from or released.
// `close` errors are ignored: on Linux the descriptor is gone whatever close answers (EINTR
// included), so it is never closed twice.
//
// Threading: like an int; one thread at a time per object.
#pragma once

namespace kelvarin_util::fd {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of `fd`; a negative value gives an empty UniqueFd.
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  // Closes what this one held, then takes over `other`'s descriptor (self-assignment keeps it).
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned by this object; -1 when empty.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing: the caller now owns the returned descriptor (-1 when
  // empty) and this object is empty.
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the held descriptor and takes `fd` instead (nothing when negative). Resetting to the
  // descriptor already held keeps it open.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace kelvarin_util::fd
