// A program the firewall helper's tests run inside a scope:
//   connect HOST PORT     exit 0 when a TCP connection is made within 10 s, 1 when not
//   whoami                print uid, gid, groups, cwd, cgroup, no-new-privileges and every
//                         environment entry
//   wait-file PATH [linger]
//                         write "<pid> <parent pid>" to PATH.ready, then wait (at most 120 s)
//                         until PATH exists and exit 0; with "linger", first fork a child that
//                         sleeps on after this process has ended
//   ignore-term PATH      as wait-file, with SIGTERM ignored
//   count-term PATH       as wait-file, counting the SIGTERMs it gets in PATH.count (rewritten
//                         at each change) instead of ending by them
//   exit N                exit with status N
//   raise SIGNAL          end by that signal
//   touch PATH            create PATH and exit 0
//   move-to CGROUP        exit 0 when this process could move itself into the cgroup directory
//                         CGROUP, 1 when not
//   wait-then-connect PATH HOST PORT
//                         as wait-file, then connect
//   connect-unix PATH...  for each PATH print "PATH: connected" when a Unix stream connection
//                         to it is made, else "PATH: " and the error; exit 0
//   run-then-connect HOST PORT CMD...
//                         run CMD, print "ran=<exit status>" (or "ran=signal <N>", "ran=none"
//                         when it could not start), then connect

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

int do_connect(const char* host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINPROGRESS) {
    std::printf("connect: %s\n", std::strerror(errno));
    return 1;
  }
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 10'000) != 1) {
    std::printf("connect: no answer within 10 s\n");
    return 1;
  }
  int error = 0;
  socklen_t size = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) {
    std::printf("connect: %s\n", std::strerror(error));
    return 1;
  }
  std::printf("connected\n");
  return 0;
}

int connect_unix(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      std::printf("%s: connected\n", path.c_str());
    else
      std::printf("%s: %s\n", path.c_str(), std::strerror(errno));
    close(fd);
  }
  return 0;
}

int whoami() {
  std::printf("uid=%u euid=%u gid=%u egid=%u\n", getuid(), geteuid(), getgid(), getegid());
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(groups.size()), groups.data());
  std::string list;
  for (gid_t group : groups) list += (list.empty() ? "" : ",") + std::to_string(group);
  std::printf("groups=%s\n", list.c_str());
  std::printf("cwd=%s\n", std::filesystem::current_path().c_str());
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);)
    if (line.starts_with("0::")) std::printf("cgroup=%s\n", line.substr(3).c_str());
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("NoNewPrivs:"))
      std::printf("nnp=%s\n", line.substr(line.find_first_not_of(" \t", 11)).c_str());
  for (char** entry = environ; *entry; ++entry) std::printf("env=%s\n", *entry);
  return 0;
}

int wait_file(const std::string& path, bool linger) {
  if (linger && fork() == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    _exit(0);
  }
  {
    std::ofstream ready(path + ".ready.tmp");
    ready << getpid() << " " << getppid() << "\n";
  }
  std::filesystem::rename(path + ".ready.tmp", path + ".ready");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

volatile sig_atomic_t terms = 0;

int count_term(const std::string& path) {
  signal(SIGTERM, [](int) { terms = terms + 1; });
  {
    std::ofstream ready(path + ".ready.tmp");
    ready << getpid() << "\n";
  }
  std::filesystem::rename(path + ".ready.tmp", path + ".ready");
  int written = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
    if (const int now = terms; now != written) {
      std::ofstream(path + ".count.tmp") << now << "\n";
      std::filesystem::rename(path + ".count.tmp", path + ".count");
      written = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

int run_then_connect(const std::vector<std::string>& command, const char* host, int port) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child)
    std::printf("ran=none\n");
  else if (WIFEXITED(status))
    std::printf("ran=%d\n", WEXITSTATUS(status));
  else
    std::printf("ran=signal %d\n", WTERMSIG(status));
  return do_connect(host, port);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "connect") return do_connect(argv[2], std::atoi(argv[3]));
  if (args.size() == 1 && args[0] == "whoami") return whoami();
  if (args.size() >= 2 && args[0] == "wait-file")
    return wait_file(args[1], args.size() == 3 && args[2] == "linger");
  if (args.size() == 2 && args[0] == "ignore-term") {
    signal(SIGTERM, SIG_IGN);
    return wait_file(args[1], false);
  }
  if (args.size() == 2 && args[0] == "count-term") return count_term(args[1]);
  if (args.size() == 2 && args[0] == "exit") return std::atoi(argv[2]);
  if (args.size() == 2 && args[0] == "raise") {
    signal(std::atoi(argv[2]), SIG_DFL);
    raise(std::atoi(argv[2]));
    return 99;
  }
  if (args.size() == 2 && args[0] == "move-to") {
    std::ofstream procs(args[1] + "/cgroup.procs");
    procs << "0" << std::flush;
    const bool moved = procs.good();
    std::printf("%s\n", moved ? "moved" : "stayed");
    return moved ? 0 : 1;
  }
  if (args.size() == 4 && args[0] == "wait-then-connect") {
    wait_file(args[1], false);
    return do_connect(argv[3], std::atoi(argv[4]));
  }
  if (args.size() >= 2 && args[0] == "connect-unix")
    return connect_unix({args.begin() + 1, args.end()});
  if (args.size() >= 4 && args[0] == "run-then-connect")
    return run_then_connect({args.begin() + 3, args.end()}, argv[2], std::atoi(argv[3]));
  if (args.size() == 2 && args[0] == "touch") {
    std::ofstream(args[1]) << "ran\n";
    return 0;
  }
  std::fprintf(stderr, "usage: probe connect|whoami|wait-file|exit|raise|touch ...\n");
  return 64;
}
