/*
 * Drives HTTP from tests by running the curl command line as a child process and reading back what
 * it wrote to files in a fresh temporary directory. curl() runs one request to completion.
 * CurlStream leaves curl running with -N so a test can poll the growing header and body files and
 * later check the exit status. parse_heads turns curl's -D header dump into a status and a
 * lower-cased header list, and both paths use it. Raw socket helpers find a free TCP port, wait
 * for a listener and exchange raw bytes without curl.
 */
#include "kelvarin_testsupport/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/wait.h"

extern char** environ;

namespace kelvarin_testsupport::http {

namespace {

std::filesystem::path fresh_dir() {
  // The generator is seeded once per process, and the pid is part of the name, so calls within one
  // process and across processes get distinct directory names.
  static std::mt19937_64 rng{std::random_device{}()};
  auto dir = std::filesystem::temp_directory_path() /
             ("kelvarin-curl-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The child's stdin is /dev/null and its stdout and stderr go to the given files, so it reads
// nothing from the test's own input; posix_spawnp searches PATH for argv[0].
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& out,
            const std::filesystem::path& err) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only a failure to start throws; a program that starts and then fails shows up later as its
  // exit code.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupts waitpid; any other error leaves status at 0, which reads
  // as exit code 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by signal is mapped the way shells do it, so SIGTERM (15) gives 143.
  return 128 + WTERMSIG(status);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The last response head of a header dump (curl writes 100 Continue and
// the final head one after the other).
void parse_heads(const std::string& dump, CurlResult& result) {
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      // Each status line starts a new head and drops the headers gathered so far, so after a 100
      // Continue followed by a 200 only the 200's headers remain.
      result.headers.clear();
      auto sp = line.find(' ');
      // The status is the number after the first space, e.g. "HTTP/1.1 404 Not Found" gives 404; a
      // status line with no space gives 0.
      result.status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
      continue;
    }
    auto colon = line.find(':');
    // Lines without a colon, such as the blank line that ends a head, are skipped.
    if (colon == std::string::npos) continue;
    // Names are stored lower-cased and values lose surrounding whitespace, so "Content-Type:
    // text/plain" becomes ("content-type", "text/plain").
    result.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
}

std::vector<std::string> curl_argv(const std::vector<std::string>& prefix,
                                   std::vector<std::string> tail) {
  // The prefix comes first so a wrapper command can run curl as its argument; an empty prefix runs
  // curl directly.
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}

}  // namespace

// Binds port 0 so the kernel picks a free port, reads it back and closes the socket, so the port
// is only known free at that moment. An address containing a colon is treated as IPv6.
int free_tcp_port(const std::string& address) {
  bool v6 = address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int port = 0;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
    socklen_t len = sizeof(sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port = ntohs(sa.sin6_port);
    }
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    socklen_t len = sizeof(sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port = ntohs(sa.sin_port);
    }
  }
  ::close(fd);
  // A port of 0 here means bind or getsockname failed.
  if (port == 0) throw std::runtime_error("no free port on " + address);
  return port;
}

// The match is exact against the stored lower-case names, so callers pass lower-case names; with
// repeated headers the first one wins.
std::optional<std::string> CurlResult::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// --max-time bounds the whole transfer, so a 5 s timeout passes "--max-time 5". Caller args come
// after the fixed options, with the URL last.
CurlResult curl(const std::vector<std::string>& args, const std::string& url,
                const std::vector<std::string>& prefix, std::chrono::seconds timeout) {
  auto dir = fresh_dir();
  std::vector<std::string> tail = {"curl",       "-sS",
                                   "--max-time", std::to_string(timeout.count()),
                                   "-D",         (dir / "head").string(),
                                   "-o",         (dir / "body").string()};
  tail.insert(tail.end(), args.begin(), args.end());
  tail.push_back(url);
  CurlResult result;
  pid_t pid = spawn(curl_argv(prefix, tail), dir / "out", dir / "err");
  // Waits with no limit beyond curl's own --max-time. A missing head or body file reads as empty,
  // which gives status 0 and no headers.
  result.exit_code = wait_exit(pid);
  parse_heads(read_file(dir / "head"), result);
  result.body = read_file(dir / "body");
  result.error = read_file(dir / "err");
  // The directory is removed before returning, so the result keeps its own copies of the file
  // contents.
  std::filesystem::remove_all(dir);
  return result;
}

// Without --max-time, curl runs until the server ends the response or the destructor stops it; -N
// turns off curl's output buffering so the body file grows as data arrives.
CurlStream::CurlStream(const std::vector<std::string>& args, const std::string& url,
                       const std::vector<std::string>& prefix)
    : dir_(fresh_dir()) {
  std::vector<std::string> tail = {
      "curl", "-sS", "-N", "-D", (dir_ / "head").string(), "-o", (dir_ / "body").string()};
  tail.insert(tail.end(), args.begin(), args.end());
  tail.push_back(url);
  pid_ = spawn(curl_argv(prefix, tail), dir_ / "out", dir_ / "err");
}

CurlStream::~CurlStream() {
  // Only a child not yet reaped is signalled and reaped, since once exit_status() has reaped it
  // the pid is no longer this child's.
  if (!exit_status_) {
    ::kill(pid_, SIGTERM);
    wait_exit(pid_);
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string CurlStream::head() const {
  return read_file(dir_ / "head");
}

std::string CurlStream::body() const {
  return read_file(dir_ / "body");
}

bool CurlStream::head_complete() const {
  // A blank line after the headers means curl has written the whole head; before that the file may
  // hold only part of it.
  return head().find("\r\n\r\n") != std::string::npos;
}

CurlResult CurlStream::response() const {
  CurlResult result;
  // Reads whatever the files hold right now, so while curl runs the body may be partial.
  parse_heads(head(), result);
  result.body = body();
  return result;
}

bool CurlStream::wait_for_body(const std::function<bool(const std::string&)>& pred,
                               std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rereads the whole body file every 20 ms; the predicate is always tried once, even with a
    // zero timeout.
    if (pred(body())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> CurlStream::exit_status() {
  if (exit_status_) return exit_status_;
  int status = 0;
  // WNOHANG makes this a check that does not block, and the status is cached because a pid can be
  // reaped only once.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exit_status_;
}

bool can_connect(const std::string& host, int port) {
  addrinfo hints{};
  // The numeric-only flags stop getaddrinfo from resolving names, so host must be a literal IP
  // address; only the first result is tried.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &info) != 0) return false;
  int fd = ::socket(info->ai_family, SOCK_STREAM, 0);
  bool ok = fd >= 0 && ::connect(fd, info->ai_addr, info->ai_addrlen) == 0;
  ::freeaddrinfo(info);
  if (fd >= 0) ::close(fd);
  return ok;
}

bool wait_for_listener(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (can_connect(host, port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string raw_exchange(const std::string& host, int port, const std::string& request,
                         std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  // Any lookup or connect failure returns an empty string, the same as a server that sends
  // nothing.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &info) != 0) return {};
  int fd = ::socket(info->ai_family, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, info->ai_addr, info->ai_addrlen) != 0) {
    ::freeaddrinfo(info);
    if (fd >= 0) ::close(fd);
    return {};
  }
  ::freeaddrinfo(info);
  std::size_t sent = 0;
  while (sent < request.size()) {
    auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send stops sending, but the code still reads whatever the server replies.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Each wait lasts at most quiet, so reading ends when the server is silent that long, closes,
    // or limit passes overall; e.g. with quiet 200 ms and limit 2 s it stops 200 ms after the last
    // bytes arrive.
    int r = ::poll(&p, 1, static_cast<int>(std::min(left, quiet).count()));
    if (r <= 0) break;
    auto n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

// Waits for the full head. A 200 is returned at once with whatever body has arrived so far, since
// that stream may stay open; any other status waits for curl to exit so the whole error body is
// included.
CurlResult stream_head(const std::string& url, const std::vector<std::string>& args) {
  CurlStream stream(args, url);
  kelvarin_testsupport::wait_until([&] { return stream.head_complete(); });
  auto r = stream.response();
  if (r.status != 200) {
    kelvarin_testsupport::wait_until([&] { return stream.exit_status().has_value(); });
    r = stream.response();
  }
  return r;
}

}  // namespace kelvarin_testsupport::http
