/*
 * Runs the real daemon for one measurement. The DaemonRun constructor lays out its TempDir with a
 * no-op swaymsg, a randomly named copy of /bin/sleep and the generated config; start() launches
 * the daemon through spawn_logged and polls its socket, stop() terminates and reaps it, and the
 * destructor kills every process whose executable is the private sleep. sample_process reads /proc
 * for CPU time, run time, wake-ups and memory. pid_ is the shared state: -1 means no daemon, and
 * start(), running() and stop() check or reset it.
 */
#include "kelvarin_bench/daemon_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kelvarin_bench/proc_text.h"
#include "kelvarin_bench/reference_run.h"

namespace kelvarin_bench {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// "VmHWM:    12345 kB" -> MiB.
double status_mib(const std::string& status, const std::string& key) {
  const auto at = status.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(status.c_str() + at + key.size() + 1, nullptr) / 1024.0;
}

// Eight hex digits name the sleep copy, so runs on one machine are unlikely to share a program
// name.
std::string random_suffix() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string out;
  for (int i = 0; i < 8; ++i) out += kHex[random() % 16];
  return out;
}

}  // namespace

std::optional<ProcessSample> sample_process(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  // The process-wide stat already sums utime and stime over all threads; a stat that cannot be
  // read or is cut short makes the whole sample none.
  const auto ticks = proc_text::cpu_ticks(read_file(proc / "stat"));
  if (!ticks) return std::nullopt;
  ProcessSample s;
  s.cpu_seconds = static_cast<double>(*ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));

  std::error_code error;
  // Errors end the walk instead of throwing, and a thread that vanishes mid-walk adds 0 through
  // value_or.
  for (fs::directory_iterator it(proc / "task", error), end; !error && it != end;
       it.increment(error)) {
    const auto ns = proc_text::run_nanos(read_file(it->path() / "schedstat")).value_or(0);
    s.run_seconds += static_cast<double>(ns) / 1e9;
    s.wakeups += proc_text::voluntary_switches(read_file(it->path() / "status")).value_or(0);
  }
  const std::string status = read_file(proc / "status");
  s.rss_mib = status_mib(status, "VmRSS");
  s.peak_rss_mib = status_mib(status, "VmHWM");
  return s;
}

DaemonRun::DaemonRun(fs::path daemon_binary, config_gen::Options options)
    : binary_(std::move(daemon_binary)), options_(std::move(options)) {
  const fs::path bin = dir() / "bin";
  fs::create_directories(bin);
  fs::create_directories(dir() / "home");
  // Found first because start() puts bin at the head of the daemon's PATH.
  write_file(bin / "swaymsg", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin / "swaymsg", fs::perms::owner_all);
  sleep_ = bin / ("kvb-" + random_suffix());
  // A copy rather than a link, so /proc/<pid>/exe of the session program resolves to sleep_
  // itself, which the destructor matches.
  fs::copy_file("/bin/sleep", sleep_);
  fs::permissions(sleep_, fs::perms::owner_all);

  // These three fields are overwritten whatever the caller passed, so the launch entry always runs
  // the private sleep for an hour.
  options_.state_dir = dir();
  options_.launch_command = sleep_.string();
  options_.launch_args = {"3600"};
  write_file(dir() / "config.toml", config_gen::generate(options_));
}

DaemonRun::~DaemonRun() {
  if (pid_ > 0) stop();
  // A session program the daemon could not stop (it was killed) would live
  // on; the private copy makes it ours alone to find.
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::error_code link_error;
    // Entries that are not processes, or whose exe cannot be read, give a path that differs from
    // sleep_ and are skipped.
    if (fs::read_symlink(it->path() / "exe", link_error) != sleep_) continue;
    const pid_t pid = std::atoi(it->path().filename().c_str());
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

Spawned spawn_logged(std::vector<std::string> args, std::vector<std::string> env,
                     const fs::path& log_path, int death_signal) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Appends rather than truncating; O_CLOEXEC keeps this descriptor out of the program, which only
  // sees the dup2 copies on stdout and stderr.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_path.string());
  // Closed by the exec: its end of file is the moment the program runs. An
  // exec failure writes errno into it instead.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  // In the child: a process group of its own lets stop() send SIGKILL to the whole group through
  // the negative pid.
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    ::setpgid(0, 0);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    (void)!::write(exec_pipe[1], &error, sizeof(error));
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(exec_pipe[1]);
  int exec_error = 0;
  // Blocks until the exec closes the write end (read gives 0) or the child reports its errno (read
  // gives sizeof(int)).
  const auto got = ::read(exec_pipe[0], &exec_error, sizeof(exec_error));
  const auto exec_at = Clock::now();
  ::close(exec_pipe[0]);
  // A failed exec leaves the child at _exit(127); it is reaped before throwing so no zombie stays
  // behind.
  if (got > 0) {
    ::waitpid(child, nullptr, 0);
    throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(exec_error));
  }
  return {child, exec_at};
}

std::chrono::nanoseconds DaemonRun::start(std::chrono::seconds timeout) {
  if (pid_ > 0) throw std::logic_error("daemon already started");
  std::vector<std::string> args{binary_.string(), "--config", (dir() / "config.toml").string(),
                                "--log-level", "warn"};
  const fs::path home = dir() / "home";
  // A fixed environment: HOME and the XDG directories point inside the run directory, so files the
  // daemon puts there go away with it.
  std::vector<std::string> env{
      "PATH=" + (dir() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin",
      "HOME=" + home.string(),
      "USER=kelvarin-bench",
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_STATE_HOME=" + (home / ".local/state").string(),
      "XDG_RUNTIME_DIR=" + (dir() / "xdg-runtime").string(),
      "TZ=UTC",
      "LANG=C.UTF-8",
  };
  // A sound server the bench was pointed at is the daemon's too (its probes then answer).
  for (const char* name : {"PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // A benchmark that dies (Ctrl-C, a crash) takes its daemon with it: the
  // daemon shuts down in order and stops its session.
  const auto [child, exec_at] =
      spawn_logged(std::move(args), std::move(env), dir() / "daemon.log", SIGTERM);
  pid_ = child;

  // The deadline and the answered duration both count from exec_at, the moment the daemon's
  // program replaced the child.
  const auto deadline = exec_at + timeout;
  while (Clock::now() < deadline) {
    // Polled every 200 µs, so the answered start-up time can exceed the true one by up to one
    // interval plus a connect.
    if (unix_socket_accepts(socket_path())) return Clock::now() - exec_at;
    if (!running()) throw std::runtime_error("the daemon exited during start-up:\n" + log());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  throw std::runtime_error("the daemon did not listen within the deadline:\n" + log());
}

bool DaemonRun::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Reaping here clears pid_, so a later stop() or the destructor sends no signal to a pid that
  // may have been reused.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<int> DaemonRun::stop(std::chrono::seconds grace) {
  // A run never started, or already reaped by running(), answers none without sending anything.
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // The raw waitpid status; WIFEXITED and WEXITSTATUS decode it.
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return std::nullopt;
}

std::string DaemonRun::log() const {
  return read_file(dir() / "daemon.log");
}

}  // namespace kelvarin_bench
