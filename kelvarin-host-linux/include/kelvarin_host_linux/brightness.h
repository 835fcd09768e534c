#pragma once
// The panel's backlight: found once in the kernel's backlight class directory, its level read
// from there and changed by running `brightnessctl`.
//
// `create` blocks (directory scan, the `brightnessctl --version` probe); the daemon builds its
// controller with the other device controls' probes on the pool (device_controls.h). The operations run their file reads and the tool on the pool given to `create` and
// may be called from any task at once; the controller's own state never changes after `create`
// (a backlight or tool that appears later needs a new controller). Log target
// "kelvarin_host_linux::brightness".

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_host_api/brightness.h"
#include "kelvarin_host_linux/process/environment.h"

namespace kelvarin_host_linux::brightness {

using kelvarin_host_api::brightness::BrightnessCapabilities;
using kelvarin_host_api::brightness::BrightnessError;
using kelvarin_host_api::brightness::BrightnessStatus;

inline const std::filesystem::path kBacklightClassDir = "/sys/class/backlight";

// Reads one sysfs number: the whole file, trimmed, as an unsigned decimal (one leading "+"
// allowed). A read error is Io; anything else that is no such number is
// Backend("parse <path>: <reason>").
std::expected<std::uint32_t, BrightnessError> read_u32(const std::filesystem::path& path);

// The nearest whole percent of raw / max (halves up), at most 100. `max` is never 0.
std::uint8_t level_percent(std::uint32_t raw, std::uint32_t max);

struct BacklightDevice {
  std::string name;            // the entry's name in the class directory
  std::filesystem::path path;  // the entry (a symbolic link in sysfs)
  std::uint32_t max_brightness = 0;

  // The first entry of `class_dir`, in name order, with regular files "brightness" and
  // "max_brightness" and a readable, non-zero max_brightness (the others are logged and
  // skipped). None when the directory cannot be listed or nothing qualifies.
  static std::optional<BacklightDevice> detect(const std::filesystem::path& class_dir);
};

// The probe of the tool: "brightnessctl --version"; exit 0 means it is there.
std::vector<std::string> probe_command();

class LinuxBrightnessController : public kelvarin_host_api::brightness::BrightnessController {
 public:
  // Detects the device under `class_dir` and probes `brightnessctl` (found through the PATH of
  // `env`, which is also the tool's whole environment). Never fails.
  static std::shared_ptr<LinuxBrightnessController> create(
      boost::asio::any_io_executor pool,
      const std::filesystem::path& class_dir = kBacklightClassDir,
      process::Environment env = process::current_environment());
  // The same with the probe's answer already known (see device_controls.h): only the
  // directory scan blocks.
  static std::shared_ptr<LinuxBrightnessController> create_with(
      boost::asio::any_io_executor pool, const std::filesystem::path& class_dir,
      process::Environment env, bool tool_answered);

  const BrightnessCapabilities& capabilities() const override { return capabilities_; }
  // The level read from the device's "brightness" file (also without the tool).
  Result<BrightnessStatus> get_status() override;
  // Runs "brightnessctl --device <name> set <percent>%"; the level is not read back.
  Result<void> set_brightness(std::uint8_t percent) override;

  const std::optional<BacklightDevice>& device() const { return device_; }

 private:
  LinuxBrightnessController(boost::asio::any_io_executor pool, process::Environment env)
      : pool_(std::move(pool)), env_(std::move(env)) {}

  boost::asio::any_io_executor pool_;
  process::Environment env_;
  BrightnessCapabilities capabilities_;
  std::optional<BacklightDevice> device_;
};

}  // namespace kelvarin_host_linux::brightness
