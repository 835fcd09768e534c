/*
 * Runs a reference server as a child process, waits until a caller's check reports it ready, and
 * stops it. start spawns it with its output written to output.log in dir(), then polls ready()
 * every 200 µs until the timeout, and returns the time from exec to readiness. stop sends SIGTERM,
 * allows 5 s, then sends SIGKILL. pid_ above zero marks a child not yet reaped, and the destructor
 * calls stop. unix_socket_accepts and tcp_port_accepts are readiness checks that connect once and
 * close.
 */
#include "kelvarin_bench/reference_run.h"

#include "kelvarin_bench/daemon_run.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelvarin_bench {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ReferenceRun::~ReferenceRun() {
  stop();
}

std::chrono::nanoseconds ReferenceRun::start(std::vector<std::string> argv,
                                             const std::function<bool()>& ready,
                                             std::chrono::seconds timeout) {
  // One child per object at a time. Once the child is reaped, pid_ is -1 and start may be called
  // again.
  if (pid_ > 0) throw std::logic_error("reference already started");
  // Copied before argv is moved away, for the error messages below.
  const std::string program = argv.at(0);
  const auto [child, exec_at] = spawn_logged(std::move(argv), {}, dir() / "output.log", SIGKILL);
  pid_ = child;
  // Timed from exec_at, so the timeout and the returned figure both include the time between exec
  // and the first poll.
  const auto deadline = exec_at + timeout;
  while (Clock::now() < deadline) {
    if (ready()) return Clock::now() - exec_at;
    int status = 0;
    // Reaps a child that died early and clears pid_, so stop and the destructor will not signal
    // that pid again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(program + " exited during start-up:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The child is still running here and pid_ still holds it, so stop or the destructor ends it.
  throw std::runtime_error(program + " was not ready within the deadline:\n" + log());
}

void ReferenceRun::stop() {
  // Does nothing when no child is recorded, so stop followed by the destructor signals only once.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Returns the child's whole output log as one string, for the error messages of start.
std::string ReferenceRun::log() const {
  std::ifstream in(dir() / "output.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool unix_socket_accepts(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strncpy stops one byte short, so the zeroed last byte always ends the path; a longer path is
  // cut off.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

bool tcp_port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Probes only the loopback address, with port and address in network byte order.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace kelvarin_bench
