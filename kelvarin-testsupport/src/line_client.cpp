/*
 * Blocking test client for newline-framed text over a Unix stream socket, plus a check for whether
 * a socket accepts connections. Received bytes collect in pending_, and read_line hands out one
 * line per call, so bytes after a newline stay buffered for the next call; eof_ records that the
 * peer closed. connect_as forks a child that switches to a given uid, connects count times and
 * passes each descriptor back over a socketpair. The server therefore sees connections from that
 * user while the test process holds them.
 */
#include "kelvarin_testsupport/line_client.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kelvarin_testsupport {

namespace {

// A connected Unix stream socket, or -1 with errno set.
int connect_unix(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Paths longer than sun_path are cut short, which leaves room for the terminating NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno is saved across close so the caller's error report still names the connect failure.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

LineClient::LineClient(const std::filesystem::path& path) : fd_(connect_unix(path)) {
  if (fd_ < 0) {
    // Records a gtest failure and then throws; try_connect is the form that returns null instead.
    ADD_FAILURE() << "cannot connect to " << path << ": " << std::strerror(errno);
    throw std::runtime_error("connect failed");
  }
}

std::unique_ptr<LineClient> LineClient::try_connect(const std::filesystem::path& path) {
  const int fd = connect_unix(path);
  if (fd < 0) return nullptr;
  return std::unique_ptr<LineClient>(new LineClient(fd));
}

std::vector<std::unique_ptr<LineClient>> LineClient::connect_as(const std::filesystem::path& path,
                                                                uid_t uid, int count) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on.
    ::close(pair[0]);
    // Groups are changed before the uid, because after the uid changes the group calls could be
    // refused.
    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(uid) != 0) ::_exit(2);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // Exit codes 2, 3 and 4 mark which step failed, but the parent treats every nonzero code the
      // same way.
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::_exit(3);
      }
      // SCM_RIGHTS needs at least one byte of ordinary data, so a filler byte carries the
      // descriptor.
      char byte = 'x';
      iovec io{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      msghdr msg{};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
      if (::sendmsg(pair[1], &msg, 0) != 1) ::_exit(4);
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  std::vector<std::unique_ptr<LineClient>> clients;
  while (static_cast<int>(clients.size()) < count) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // If the child exits before sending every descriptor, recvmsg sees end of stream and the loop
    // stops early.
    if (::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) != 1) break;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (!cm || cm->cmsg_type != SCM_RIGHTS) break;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(cm), sizeof(int));
    clients.push_back(std::unique_ptr<LineClient>(new LineClient(fd)));
  }
  ::close(pair[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The result is all or nothing: any child failure or short count returns an empty vector, and
  // the clients received so far close their descriptors as they are destroyed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || static_cast<int>(clients.size()) != count) {
    return {};
  }
  return clients;
}

bool unix_socket_accepts(const std::filesystem::path& path) {
  const int fd = connect_unix(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

LineClient::~LineClient() {
  close();
}

void LineClient::send(std::string_view bytes) {
  if (!try_send(bytes)) ADD_FAILURE() << "send failed: " << std::strerror(errno);
}

bool LineClient::try_send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A partial send resumes from the first byte the kernel did not take.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> LineClient::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are handed out before any new read, even after end of stream.
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // After end of stream, a trailing fragment with no newline stays in pending_ and is not
    // returned.
    if (eof_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 and a hard error both count as end of stream.
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool LineClient::wait_for_eof(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Lines read while waiting are thrown away, and a read that times out loops back to recheck
    // the deadline.
    if (!read_line(left)) {
      if (eof_) break;
    }
  }
  // Reaching here means end of stream was seen; any unread partial line is dropped.
  pending_.clear();
  return true;
}

// A half-close lets the server see end of stream while replies can still be read.
void LineClient::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

void LineClient::close() {
  // Setting fd_ to -1 makes a second close, such as the one in the destructor, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kelvarin_testsupport
