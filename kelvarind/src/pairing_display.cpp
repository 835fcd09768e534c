/*
 * Shows a pairing passkey on screen by running an external overlay program, with at most one
 * overlay at a time per display object. `show` holds `mutex_`, stops any overlay already in
 * `slot_`, starts a new process through `start`, and records its handle and pid in `slot_`. `hide`
 * and the destructor end the overlay through `stop_locked`, which kills and reaps it. `start`
 * finds the program on PATH, forks, prepares the child, and learns whether `execve` failed through
 * a close-on-exec pipe.
 */
#include "kelvarind/pairing_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string_view>

#include "kelvarin_util/log.h"
#include "kelvarin_util/os_error.h"

extern char** environ;

namespace kelvarind::pairing_display {
namespace {

const kelvarin_util::log::Target& pairing_log() {
  static const kelvarin_util::log::Target target("kelvarind::pairing_display");
  return target;
}

// The overlay program's path: the first executable regular file of that name on PATH.
std::optional<std::string> resolve(const std::string& program, int& error) {
  const char* path_value = std::getenv("PATH");
  // Used when PATH is unset.
  std::string_view path = path_value ? path_value : "/usr/local/bin:/usr/bin:/bin";
  // The answer stays ENOENT unless some entry names a regular file that is not executable, which
  // turns it to EACCES; a later executable match still wins.
  error = ENOENT;
  while (true) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    const std::string candidate =
        (std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / program).string();
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

// Starts the overlay: standard input from /dev/null, output and environment the daemon's,
// the daemon's process group, killed when the starting thread ends. Answers its pid or errno.
std::expected<pid_t, int> start(const std::vector<std::string>& args) {
  int error = 0;
  auto program = resolve(args[0], error);
  if (!program) return std::unexpected(error);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int report[2];
  // The write end closes on a successful exec, so the parent's read sees end-of-file; a failed
  // exec writes its errno there instead.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  // Taken before the fork so the child can tell whether the parent died before the death signal
  // was armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int fork_error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(fork_error);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent is already gone, the child has been reparented and the death signal would
    // never come.
    if (::getppid() != parent) ::_exit(127);
    int null_fd = ::open("/dev/null", O_RDONLY);
    // If the open returned 0, /dev/null is already standard input.
    if (null_fd >= 0 && null_fd != 0) {
      ::dup2(null_fd, 0);
      ::close(null_fd);
    }
    // No descriptor of the daemon but the error report (closed by the exec) goes along.
    const unsigned keep = static_cast<unsigned>(report[1]);
    // For example, with report[1] = 7 this closes 3 to 6, and the next line closes 8 upward.
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored dispositions survive exec, so they are reset to default here.
    for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
    ::execve(program->c_str(), argv.data(), environ);
    const int exec_error = errno;
    (void)!::write(report[1], &exec_error, sizeof exec_error);
    ::_exit(127);
  }
  ::close(report[1]);
  // A read of zero bytes (end-of-file) leaves `got` short, so the exec counts as successful.
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole errno value means the exec failed; the child then exits with 127 and is reaped here.
  if (got == sizeof exec_error) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(exec_error);
  }
  return pid;
}

}  // namespace

std::vector<std::string> overlay_command(const std::string& device, std::uint32_t passkey,
                                         PairingMethod method) {
  return {kOverlayProgram,
          "--passkey",
          std::to_string(passkey),
          "--device",
          device,
          "--method",
          std::string(kelvarin_host_api::pairing::method_text(method))};
}

SwayPairingDisplay::~SwayPairingDisplay() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

PairingDisplayHandle SwayPairingDisplay::show(const std::string& device, std::uint32_t passkey,
                                              PairingMethod method) {
  // Held through the whole call, so overlapping shows cannot leave two overlays.
  std::lock_guard lock(mutex_);
  stop_locked();
  // A handle is issued even when starting fails; hide with it then finds no overlay and does
  // nothing.
  const PairingDisplayHandle handle = next_handle_++;
  auto started = start(overlay_command(device, passkey, method));
  if (!started) {
    pairing_log().error(
        "Failed to spawn 'kelvarin-pairing-display' for pairing overlay; pairing will proceed "
        "without an on-device visual error={}",
        kelvarin_util::os_error::text(started.error()));
    return handle;
  }
  pairing_log().info("Spawned pairing-display overlay pid={} device={} method={}", *started, device,
                     kelvarin_host_api::pairing::method_text(method));
  // The slot is empty here, because stop_locked already ran.
  slot_ = Overlay{handle, *started};
  return handle;
}

void SwayPairingDisplay::hide(PairingDisplayHandle handle) {
  std::lock_guard lock(mutex_);
  // A handle from an earlier show does not match, so a late hide cannot kill a newer overlay.
  if (slot_ && slot_->handle == handle) stop_locked();
}

std::optional<pid_t> SwayPairingDisplay::overlay_pid() {
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  return slot_->pid;
}

// The caller must hold `mutex_`.
void SwayPairingDisplay::stop_locked() {
  if (!slot_) return;
  const pid_t pid = slot_->pid;
  // Cleared before the kill, so a failed kill still leaves no pid behind.
  slot_.reset();
  // An overlay that ended by itself is a zombie until reaped here; the kill still succeeds.
  if (::kill(pid, SIGKILL) != 0) {
    pairing_log().warn("Failed to kill pairing-display overlay error={}",
                       kelvarin_util::os_error::text(errno));
    return;
  }
  int status = 0;
  // Waits until the killed overlay is reaped, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pairing_log().debug("Pairing-display overlay terminated");
}

}  // namespace kelvarind::pairing_display
