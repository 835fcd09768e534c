// Connecting to a local socket from a child process: as another user (it
// drops to uid/gid 65534, nobody; needs root), or as this process's user but
// one of its descendants.
#pragma once

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace kelvarin_ipc::server {

// Connects in a child process, as uid/gid 65534 when `as_nobody`, sends
// `line` and returns what came back (up to the first line).
inline std::string exchange_in_child(const std::filesystem::path& path, const std::string& line,
                                     bool as_nobody) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  std::string out = line + "\n";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on.
    ::close(pipefd[0]);
    if (as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
    char buf[4096];
    ssize_t total = 0;
    while (total < static_cast<ssize_t>(sizeof(buf))) {
      ssize_t n = ::read(fd, buf + total, sizeof(buf) - total);
      if (n <= 0) break;
      total += n;
      if (std::memchr(buf, '\n', total)) break;
    }
    if (::write(pipefd[1], buf, total) < 0) ::_exit(5);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof(buf))) > 0) got.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed with status " + std::to_string(WEXITSTATUS(status));
  }
  if (!got.empty() && got.back() == '\n') got.pop_back();
  return got;
}

inline std::string exchange_as_nobody(const std::filesystem::path& path, const std::string& line) {
  return exchange_in_child(path, line, true);
}

}  // namespace kelvarin_ipc::server
