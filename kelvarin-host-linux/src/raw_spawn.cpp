#include "raw_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kelvarin_util/os_error.h"

namespace kelvarin_host_linux::detail {

std::string system_error_text(int error) {
  return kelvarin_util::os_error::text(std::error_code(error, std::generic_category()));
}

namespace {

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

std::expected<RawChild, int> spawn_raw(const RawSpawn& spec) {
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
      &objects.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

}  // namespace kelvarin_host_linux::detail
