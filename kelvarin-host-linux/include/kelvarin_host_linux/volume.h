#pragma once
// Volume and mute of the default audio output, through one of three command-line tools:
// `wpctl` (PipeWire), `pactl` (PulseAudio) or `amixer` (ALSA). The tool is chosen once, by
// `create`, probing the three in that order; nothing is cached, every status is asked afresh.
//
// `create` blocks (its probes run one after another until one answers, 2 s at most each); the
// daemon builds its controller
// with the other device controls' probes on the pool (device_controls.h). The
// operations are awaited on the loop executor given to `create`, run each tool on the pool
// with a time limit (5 s) and run one at a time (a second call waits for the first), so a
// volume_up reads and sets without another change in between. A tool that cannot start, exits
// non-zero, runs out of time or prints no readable status is a VolumeError::Backend, never a
// made-up level. The tools' output is captured, not passed to the daemon's own output. Log
// target "kelvarin_host_linux::volume".

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_host_api/volume.h"
#include "kelvarin_host_linux/command.h"
#include "kelvarin_host_linux/process/environment.h"
#include "kelvarin_util/runtime/async_mutex.h"

namespace kelvarin_host_linux::volume {

using kelvarin_host_api::volume::VolumeCapabilities;
using kelvarin_host_api::volume::VolumeError;
using kelvarin_host_api::volume::VolumeStatus;

enum class SoundBackend : std::uint8_t { PipeWire, PulseAudio, Alsa };
// The order in which the back ends are preferred.
inline constexpr std::array<SoundBackend, 3> kProbeOrder{SoundBackend::PipeWire,
                                                         SoundBackend::PulseAudio,
                                                         SoundBackend::Alsa};

// "pipewire", "pulseaudio", "alsa".
std::string_view backend_name(SoundBackend backend);

// Argument vectors, element 0 the tool. `status_commands` gives two for PulseAudio (volume,
// then mute), one otherwise.
std::vector<std::string> probe_command(SoundBackend backend);
std::vector<std::vector<std::string>> status_commands(SoundBackend backend);
std::vector<std::string> set_volume_command(SoundBackend backend, std::uint8_t percent);
std::vector<std::string> toggle_mute_command(SoundBackend backend);
std::vector<std::string> set_mute_command(SoundBackend backend, bool muted);

// Readers of the tools' output; none when the output holds no status.
// wpctl get-volume: "Volume: 0.40 [MUTED]" -> 40, muted (the fraction rounded, at most 255).
std::optional<VolumeStatus> parse_wpctl_volume(std::string_view output);
// pactl get-sink-volume: the first channel's "/ 65% /" figure (0-255).
std::optional<std::uint8_t> parse_pactl_volume(std::string_view output);
// pactl get-sink-mute: "Mute: yes" / "Mute: no".
std::optional<bool> parse_pactl_mute(std::string_view output);
// amixer sget Master: the first line with "Playback" and "%", e.g.
// "  Front Left: Playback 65536 [100%] [off]" -> 100, muted.
std::optional<VolumeStatus> parse_amixer(std::string_view output);

// The tools' environment: `env` with LC_ALL=C (the readers expect untranslated output).
process::Environment tool_environment(process::Environment env);

// The three probes, in kProbeOrder, each with the tools' environment made from `env`.
std::vector<command::CommandSpec> probe_specs(const process::Environment& env);

// The back end the probes' results choose (`ran` in kProbeOrder, as `command::run_chains`
// answers the chain of `probe_specs`: those run, up to the one that answered): the first whose
// probe exited 0. Logs which one, or a warning when none answered.
std::optional<SoundBackend> choose_backend(
    std::span<const std::expected<command::CommandResult, command::CommandError>> ran);

// Runs the probes in kProbeOrder (each found through the PATH of `env`, at most 2 s), each
// only when the one before did not answer, and chooses as `choose_backend` does. Blocking.
std::optional<SoundBackend> detect(const process::Environment& env);

class LinuxVolumeController : public kelvarin_host_api::volume::VolumeController {
 public:
  // `env` is the tools' whole environment (PATH, and where the sound server listens).
  static std::shared_ptr<LinuxVolumeController> create(
      boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
      process::Environment env = process::current_environment());
  // The controller for a back end already detected (see device_controls.h): no probe, no
  // blocking.
  static std::shared_ptr<LinuxVolumeController> create_with(
      boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
      process::Environment env, std::optional<SoundBackend> backend);

  const VolumeCapabilities& capabilities() const override { return capabilities_; }
  Result<VolumeStatus> get_status() override;
  Result<void> set_volume(std::uint8_t percent) override;
  Result<void> volume_up(std::uint8_t step) override;
  Result<void> volume_down(std::uint8_t step) override;
  Result<void> toggle_mute() override;
  Result<void> set_mute(bool muted) override;

  std::optional<SoundBackend> backend() const { return backend_; }

 private:
  LinuxVolumeController(boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
                        process::Environment env, std::optional<SoundBackend> backend);

  // The operations' bodies, run under `lock_`.
  Result<VolumeStatus> read_status();
  Result<void> apply_volume(std::uint8_t percent);
  Result<void> run_change(std::vector<std::string> command);

  boost::asio::any_io_executor pool_;
  process::Environment env_;
  std::optional<SoundBackend> backend_;
  VolumeCapabilities capabilities_;
  kelvarin_util::runtime::AsyncMutex lock_;
};

}  // namespace kelvarin_host_linux::volume
