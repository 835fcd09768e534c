/*
 * Starts the input-bridge helper programs and owns each by its pid until it is ended. Each spawn_*
 * function gives start a binary name, arguments and log texts. start resolves the binary with
 * sidecar_binary, spawns it tied to the daemon, and wraps the pid in a Sidecar. A Sidecar kills
 * and reaps its child when destroyed, while terminate_sidecar first sends SIGTERM and waits a
 * bounded time.
 */
#include "kelvarin_host_linux/sidecar.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "kelvarin_host_linux/process/managed_process.h"
#include "kelvarin_util/log.h"
#include "kelvarin_util/os_error.h"
#include "kelvarin_util/text.h"
#include "raw_spawn.h"

namespace kelvarin_host_linux::sidecar {
namespace {

namespace fs = std::filesystem;

const kelvarin_util::log::Target& sidecar_log() {
  static const kelvarin_util::log::Target target("kelvarin_host_linux::sidecar");
  return target;
}

// Turns a raw waitpid status into the exit-status text used in log lines.
std::string status_text(int raw) {
  return process::to_exit_status(process::WaitStatus{raw}).debug_string();
}

// Blocks until the child is reaped, retrying only on EINTR; any other wait error ends it without a
// word.
void collect(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Per-bridge log texts: the level of the launch line, the words before the binary, and the words
// before the pid.
struct StartLines {
  spdlog::level::level_enum launch_level;
  std::string_view launching;
  std::string_view spawned;
};

StartResult start(std::string_view name, std::string_view variable,
                  std::vector<std::string> arguments, const Context& context,
                  const StartLines& lines, std::optional<GamepadPreset> preset) {
  auto& log = sidecar_log();
  const fs::path binary = sidecar_binary(name, variable, context);
  const std::string preset_field =
      preset ? " preset=" + std::string(preset_name(*preset)) : std::string();
  log.log(lines.launch_level, "{} binary={}{}", lines.launching, binary.string(), preset_field);

  detail::RawSpawn spec;
  spec.args.push_back(binary.string());
  spec.args.insert(spec.args.end(), arguments.begin(), arguments.end());
  spec.env = context.env;
  // The child stays in the daemon's session and process group, and being tied it gets SIGKILL when
  // the daemon ends.
  spec.new_session = false;
  spec.tied = true;
  auto started = detail::spawn_raw(spec);
  if (!started) {
    // Only the gamepad bridge passes a preset, so only its failure is logged here; the others
    // return just the error code.
    if (preset)
      log.warn("Failed to exec gamepad bridge binary binary={} error={}", binary.string(),
               kelvarin_util::os_error::text(started.error()));
    return std::unexpected(std::error_code(started.error(), std::generic_category()));
  }
  log.info("{} pid={}{}", lines.spawned, started->pid, preset_field);
  // The Sidecar now owns the pid; dropping it kills and reaps the child.
  return Sidecar(started->pid);
}

}  // namespace

std::string_view preset_name(GamepadPreset preset) {
  return preset == GamepadPreset::Gpd ? "gpd" : "productivity";
}

// Chosen in order: a nonempty, valid UTF-8 value of the variable in the child's environment; then
// a file with that name beside the daemon's executable (context.exe_dir, else the directory of
// /proc/self/exe); else the bare name, which spawn_raw then looks up in PATH.
fs::path sidecar_binary(std::string_view name, std::string_view variable, const Context& context) {
  if (auto it = context.env.find(variable); it != context.env.end() && !it->second.empty() &&
                                            kelvarin_util::text::is_valid_utf8(it->second))
    return it->second;
  std::optional<fs::path> dir = context.exe_dir;
  if (!dir) {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (!error) dir = exe.parent_path();
  }
  if (dir && !dir->empty()) {
    const fs::path beside = *dir / name;
    std::error_code error;
    // symlink_status counts a dangling link as present, so such a link beside the executable is
    // still chosen.
    if (fs::exists(fs::symlink_status(beside, error))) return beside;
  }
  return fs::path(name);
}

// Fixed notation with no precision gives the shortest exact text, so 0.15f becomes 0.15; if
// to_chars fails the flag gets "0".
std::string format_tuning(float value) {
  char buffer[128];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

// For preset gpd with only a deadzone of 0.2 this yields --preset gpd --deadzone 0.2; options that
// are unset add no flag.
std::vector<std::string> gamepad_args(GamepadPreset preset, const InputCompatOptions& options) {
  std::vector<std::string> args = {"--preset", std::string(preset_name(preset))};
  auto add = [&args](std::string_view flag, const std::optional<float>& value) {
    if (!value) return;
    args.emplace_back(flag);
    args.push_back(format_tuning(*value));
  };
  add("--deadzone", options.gamepad_deadzone);
  add("--mouse-speed", options.gamepad_mouse_speed);
  add("--scroll-speed", options.gamepad_scroll_speed);
  return args;
}

// The old pid goes into a temporary Sidecar, so the previous child is killed and reaped when that
// temporary ends; self-assignment keeps the child.
Sidecar& Sidecar::operator=(Sidecar&& other) noexcept {
  if (this != &other) {
    Sidecar dropped(release());
    pid_ = other.release();
  }
  return *this;
}

// A pid of zero or less means nothing is owned, as after release.
Sidecar::~Sidecar() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  collect(pid_);
}

StartResult spawn_touch_bridge(const Context& context) {
  return start(
      kTouchBridge, kTouchBridgeVariable, {}, context,
      {spdlog::level::debug, "Launching touch-to-mouse bridge", "Touch-to-mouse bridge spawned"},
      std::nullopt);
}

StartResult spawn_disable_touch(const Context& context) {
  return start(kTouchBridge, kTouchBridgeVariable, {"--grab-only"}, context,
               {spdlog::level::debug, "Launching touchscreen grab (disable touch)",
                "Touchscreen-disable grab spawned"},
               std::nullopt);
}

StartResult spawn_tablet_bridge(const Context& context) {
  return start(
      kTabletBridge, kTabletBridgeVariable, {}, context,
      {spdlog::level::debug, "Launching tablet-to-touch bridge", "Tablet-to-touch bridge spawned"},
      std::nullopt);
}

StartResult spawn_gamepad_bridge(GamepadPreset preset, const InputCompatOptions& options,
                                 const Context& context) {
  // Only this start logs its launch at info level and puts the preset in its log lines.
  return start(kGamepadBridge, kGamepadBridgeVariable, gamepad_args(preset, options), context,
               {spdlog::level::info, "Launching gamepad bridge", "Gamepad bridge spawned"}, preset);
}

void terminate_sidecar(Sidecar child, std::string_view label) {
  auto& log = sidecar_log();
  // Released first, so the Sidecar's destructor leaves the child to this function.
  const pid_t pid = child.release();
  if (pid <= 0) return;
  if (::kill(pid, SIGTERM) != 0) {
    // Already gone: only its status is left to collect.
    collect(pid);
    return;
  }
  // Polls every 20 ms for up to 500 ms, about 25 checks, before sending SIGKILL.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      log.debug("Sidecar exited label={} pid={} status={}", label, pid, status_text(status));
      return;
    }
    if (done < 0) {
      if (errno == EINTR) continue;
      log.warn("Failed to wait on sidecar label={} pid={} error={}", label, pid,
               kelvarin_util::os_error::text(errno));
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  log.warn("Sidecar did not exit on SIGTERM; sending SIGKILL label={} pid={}", label, pid);
  ::kill(pid, SIGKILL);
  // After SIGKILL the wait blocks until the child is reaped.
  collect(pid);
}

}  // namespace kelvarin_host_linux::sidecar
