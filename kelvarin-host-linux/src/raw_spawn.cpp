#include "raw_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kelvarin_util/os_error.h"
#include "process/proc_files.h"

namespace kelvarin_host_linux::detail {

std::string system_error_text(int error) {
  return kelvarin_util::os_error::text(std::error_code(error, std::generic_category()));
}

namespace {

// Starts hold this shared across the start and its record; the reaper exclusively.
std::shared_mutex& start_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

// The children started here: pid -> start time.
struct StartedChildren {
  std::mutex mutex;
  std::map<pid_t, uint64_t> pids;
};
StartedChildren& started_children() {
  static StartedChildren* children = new StartedChildren();  // never destroyed: starts may
  return *children;                                          // still run at exit
}

void record_start(pid_t pid) {
  // The child is not reaped before the caller has it, so its record is still readable.
  const auto stat = process::detail::read_stat(static_cast<uint32_t>(pid));
  auto& started = started_children();
  std::lock_guard lock(started.mutex);
  started.pids[pid] = stat ? stat->start_ticks : 0;
}

bool is_executable_file(const std::string& path, int& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (::access(path.c_str(), X_OK) != 0) {
    error = EACCES;
    return false;
  }
  return true;
}

// Frees the posix_spawn objects however spawn_raw leaves.
struct SpawnObjects {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnObjects() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnObjects() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnObjects(const SpawnObjects&) = delete;
  SpawnObjects& operator=(const SpawnObjects&) = delete;
};

// The fork road of spawn_raw, for a child that must learn of its starter's death (posix_spawn
// cannot ask for that). Between fork and exec the child only makes system calls; an exec error
// comes back through a close-on-exec pipe.
[[noreturn]] void exec_child(const RawSpawn& spec, const char* program, char* const* argv,
                             char* const* envp, pid_t parent, int error_pipe) {
  auto fail = [error_pipe](int error) {
    while (::write(error_pipe, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (spec.new_session && ::setsid() < 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The starter may have gone before the request above took effect.
  if (::getppid() != parent) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) fail(errno);
  if (null_fd != 0) {
    if (::dup2(null_fd, 0) < 0) fail(errno);
    ::close(null_fd);
  }
  if (spec.stdout_fd >= 0 && ::dup2(spec.stdout_fd, 1) < 0) fail(errno);
  if (spec.stderr_fd >= 0 && ::dup2(spec.stderr_fd, 2) < 0) fail(errno);
  if (spec.cwd && ::chdir(spec.cwd->c_str()) != 0) fail(errno);
  // Closed at the exec, the error pipe with them (it is close-on-exec already).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

std::expected<RawChild, int> fork_exec(const RawSpawn& spec, const std::string& program,
                                       char* const* argv, char* const* envp) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  kelvarin_util::fd::UniqueFd read_end(pipe_fds[0]);
  kelvarin_util::fd::UniqueFd write_end(pipe_fds[1]);
  // No signal handler of the daemon may run in the child before its dispositions are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(spec, program.c_str(), argv, envp, parent, write_end.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(fork_error);
  write_end.reset();
  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(read_end.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_error);
  }
  kelvarin_util::fd::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return RawChild{pid, std::move(pidfd)};
}

// The one thread every tied child is started from: it is never ended, so the parent-death
// signal of its children comes only with the end of the process.
class TiedStartThread {
 public:
  static TiedStartThread& instance() {
    // Never destroyed: a start may still be waited for while the process exits. A forked copy
    // of the process has the object but not its thread, so it makes its own.
    static std::mutex guard;
    static TiedStartThread* thread = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(guard);
    if (thread == nullptr || owner != ::getpid()) {
      thread = new TiedStartThread();
      owner = ::getpid();
    }
    return *thread;
  }

  std::expected<RawChild, int> start(std::function<std::expected<RawChild, int>()> work) {
    if (!running_) return std::unexpected(EAGAIN);
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    auto result = job->result.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  struct Job {
    std::function<std::expected<RawChild, int>()> work;
    std::promise<std::expected<RawChild, int>> result;
  };

  TiedStartThread() {
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;
    }
  }

  void run() {
    // Signals for the daemon go to its other threads.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job->result.set_value(job->work());
    }
  }

  bool running_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
};

}  // namespace

std::expected<std::string, int> resolve_program(const std::string& program,
                                                const process::Environment& env) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  auto path_it = env.find("PATH");
  std::string search = path_it != env.end() ? path_it->second : "/usr/local/bin:/usr/bin:/bin";
  int error = ENOENT;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    // An empty element names the working directory. (Built in one go: g++ 12 warns falsely
    // about overlapping copies when a short literal is assigned over the piece.)
    const std::string dir = end > start ? search.substr(start, end - start) : std::string(".");
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate, error)) return candidate;
    start = end + 1;
  }
  return std::unexpected(error);
}

std::unique_lock<std::shared_mutex> hold_starts() {
  return std::unique_lock(start_mutex());
}

bool started_here(pid_t pid, uint64_t start_ticks) {
  auto& started = started_children();
  std::lock_guard lock(started.mutex);
  auto it = started.pids.find(pid);
  // A record without a start time (unreadable at the start) still names the child.
  return it != started.pids.end() && (it->second == 0 || it->second == start_ticks);
}

void forget_gone() {
  auto& started = started_children();
  std::lock_guard lock(started.mutex);
  const auto self = static_cast<uint32_t>(::getpid());
  std::erase_if(started.pids, [&](const auto& entry) {
    const auto stat = process::detail::read_stat(static_cast<uint32_t>(entry.first));
    return !stat || stat->ppid != self || (entry.second != 0 && stat->start_ticks != entry.second);
  });
}

namespace {

std::expected<RawChild, int> start_child(const RawSpawn& spec);

}  // namespace

std::expected<RawChild, int> spawn_raw(const RawSpawn& spec) {
  std::shared_lock starting(start_mutex());
  auto child = start_child(spec);
  if (child) record_start(child->pid);
  return child;
}

namespace {

std::expected<RawChild, int> start_child(const RawSpawn& spec) {
  if (spec.args.empty()) return std::unexpected(EINVAL);
  auto program = resolve_program(spec.args[0], spec.env);
  if (!program) return std::unexpected(program.error());

  std::vector<std::string> env_strings;
  env_strings.reserve(spec.env.size());
  for (const auto& [name, value] : spec.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env_strings) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  if (spec.tied) {
    return TiedStartThread::instance().start(
        [&] { return fork_exec(spec, *program, argv.data(), envp.data()); });
  }

  SpawnObjects objects;
  int rc = posix_spawn_file_actions_addopen(&objects.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && spec.stdout_fd >= 0)
    rc = posix_spawn_file_actions_adddup2(&objects.actions, spec.stdout_fd, 1);
  if (rc == 0 && spec.stderr_fd >= 0)
    rc = posix_spawn_file_actions_adddup2(&objects.actions, spec.stderr_fd, 2);
  if (rc == 0 && spec.cwd)
    rc = posix_spawn_file_actions_addchdir_np(&objects.actions, spec.cwd->c_str());
  // Whatever the daemon has open, close-on-exec or not, stays out of the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&objects.actions, 3);
  if (rc != 0) return std::unexpected(rc);

  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&objects.attributes, &none);
  posix_spawnattr_setsigdefault(&objects.attributes, &all);
  rc = posix_spawnattr_setflags(
      &objects.attributes, (spec.new_session ? POSIX_SPAWN_SETSID : 0) | POSIX_SPAWN_SETSIGMASK |
                               POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return std::unexpected(rc);

  pid_t pid = -1;
  rc = posix_spawn(&pid, program->c_str(), &objects.actions, &objects.attributes, argv.data(),
                   envp.data());
  if (rc != 0) return std::unexpected(rc);
  // The child is not reaped before we are done with it, so its pid cannot be reused here.
  // The raw system call: this glibc's <sys/pidfd.h> lacks C linkage for C++.
  kelvarin_util::fd::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return RawChild{pid, std::move(pidfd)};
}

}  // namespace

}  // namespace kelvarin_host_linux::detail
