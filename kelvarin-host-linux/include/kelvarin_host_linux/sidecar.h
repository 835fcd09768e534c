#pragma once
// Input sidecars: small sibling programs that translate an entry's input devices while it runs
// (a touchscreen as a mouse, a tablet as touch, a touchscreen grabbed so its input reaches
// nothing, a gamepad driving the pointer). This module knows where the programs are found,
// with which arguments each starts, and how one is stopped; the adapter decides when.
//
// A sidecar starts like every child of the daemon (an argument vector, standard input from
// /dev/null, no descriptor of the daemon above 2, reaped by its own pid) but stays in the
// daemon's session and process group and gets the daemon's environment unchanged. Every
// sidecar is a tied child (SIGKILL when the daemon ends, however it ends), so a daemon that
// dies leaves no touchscreen grabbed, even by a sidecar that ignores SIGTERM.
//
// Threading: no shared state. The start operations block until the tied-start thread has
// started the program (a fork and an exec); `terminate_sidecar` blocks for up
// to about half a second per sidecar that ignores SIGTERM. Code on the loop thread runs both on
// the shared thread pool.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvarin_api/types.h"
#include "kelvarin_host_linux/process/environment.h"

namespace kelvarin_host_linux::sidecar {

using kelvarin_api::types::InputCompatOptions;

inline constexpr std::string_view kTouchBridge = "kelvarin-touch-bridge";
inline constexpr std::string_view kTouchBridgeVariable = "KELVARIN_TOUCH_BRIDGE_BIN";
inline constexpr std::string_view kTabletBridge = "kelvarin-tablet-bridge";
inline constexpr std::string_view kTabletBridgeVariable = "KELVARIN_TABLET_BRIDGE_BIN";
inline constexpr std::string_view kGamepadBridge = "kelvarin-gamepad-bridge";
inline constexpr std::string_view kGamepadBridgeVariable = "KELVARIN_GAMEPAD_BRIDGE_BIN";
// The label every sidecar is stopped under.
inline constexpr std::string_view kLabel = "touch-bridge";

enum class GamepadPreset { Productivity, Gpd };
std::string_view preset_name(GamepadPreset preset);

// Where the programs are looked for and what they inherit.
struct Context {
  // The daemon's environment: the path variables are read here, and a sidecar gets all of it.
  process::Environment env;
  // The directory of the daemon's executable; absent = the one /proc/self/exe names.
  std::optional<std::filesystem::path> exe_dir;
};

// The program to start: the variable's value when it is set and not empty (used as it is), else
// `name` beside the daemon's executable when something is there, else the bare name (found
// through the PATH of the environment at start time).
std::filesystem::path sidecar_binary(std::string_view name, std::string_view variable,
                                     const Context& context);

// A tuning value in plain decimal notation with the fewest digits that read back as the same
// 32-bit value: 0.15f as "0.15", 2.0f as "2", 1e-7f as "0.0000001".
std::string format_tuning(float value);

// "--preset" <preset>, then "--deadzone", "--mouse-speed", "--scroll-speed", each with its
// value, for the values that are present.
std::vector<std::string> gamepad_args(GamepadPreset preset, const InputCompatOptions& options);

// One started sidecar, reaped by its own pid. Move-only. Every handle is meant to end in
// `terminate_sidecar`; one dropped without it kills its sidecar with SIGKILL and collects it.
class Sidecar {
 public:
  explicit Sidecar(pid_t pid) : pid_(pid) {}
  Sidecar(Sidecar&& other) noexcept : pid_(other.release()) {}
  Sidecar& operator=(Sidecar&& other) noexcept;
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;
  ~Sidecar();

  pid_t pid() const { return pid_; }
  // Gives the child up without touching it: the caller now collects it.
  [[nodiscard]] pid_t release() {
    const pid_t pid = pid_;
    pid_ = -1;
    return pid;
  }

 private:
  pid_t pid_ = -1;
};

using StartResult = std::expected<Sidecar, std::error_code>;

// The four starts. Errors: the operating system's start error (a missing program, one that may
// not be executed). The gamepad bridge logs its own failure; the others leave it to the caller.
StartResult spawn_touch_bridge(const Context& context);
StartResult spawn_disable_touch(const Context& context);
StartResult spawn_tablet_bridge(const Context& context);
StartResult spawn_gamepad_bridge(GamepadPreset preset, const InputCompatOptions& options,
                                 const Context& context);

// SIGTERM, then a look every 20 ms for up to 500 ms; a sidecar still running then gets SIGKILL
// and is collected. Never fails: errors are logged or ignored, and the handle is always spent.
void terminate_sidecar(Sidecar child, std::string_view label);

}  // namespace kelvarin_host_linux::sidecar
