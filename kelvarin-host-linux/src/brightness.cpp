/*
 * Finds a backlight device under a sysfs class directory, reads its level from sysfs and sets it
 * by running `brightnessctl`. create runs the tool with `--version` and passes the outcome to
 * create_with. create_with records the detected device and marks the controller available only
 * when both the device and the tool are present. get_status reads the raw brightness on the pool
 * and scales it against max_brightness. set_brightness hands a percentage for the detected device
 * to the tool, also on the pool.
 */
#include "kelvarin_host_linux/brightness.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "device_tool.h"
#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/text.h"
#include "sysfs_file.h"

namespace kelvarin_host_linux::brightness {
namespace {

namespace fs = std::filesystem;

const kelvarin_util::log::Target& brightness_log() {
  static const kelvarin_util::log::Target target("kelvarin_host_linux::brightness");
  return target;
}

constexpr const char* kTool = "brightnessctl";

}  // namespace

// After trimming, accepts one optional leading '+' and then decimal digits only, so "", "+", "-1"
// and "12a" fail. The 64-bit value is checked after every digit, so it cannot wrap: "4294967296"
// fails at its last digit. A read failure becomes an io error, a parse failure a backend error.
std::expected<std::uint32_t, BrightnessError> read_u32(const fs::path& path) {
  auto text = detail::read_small_file(path);
  if (!text) return std::unexpected(BrightnessError::io(text.error()));
  const std::string_view digits = kelvarin_util::text::trim(*text);
  auto fail = [&](const char* reason) {
    return std::unexpected(BrightnessError::backend("parse " + path.string() + ": " + reason));
  };
  if (digits.empty()) return fail("cannot parse integer from empty string");
  std::size_t i = digits.front() == '+' ? 1 : 0;
  if (i == digits.size()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  for (; i < digits.size(); ++i) {
    const char c = digits[i];
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

// Rounds to the nearest percent in 64 bits, so raw*100 cannot overflow: raw 937, max 1500 gives
// (93700+750)/1500 = 62. A raw value above max clamps to 100. max must not be 0, which detect
// ensures.
std::uint8_t level_percent(std::uint32_t raw, std::uint32_t max) {
  const std::uint64_t percent = (std::uint64_t{raw} * 100 + max / 2) / max;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 100));
}

// Devices need both brightness and max_brightness files. An unreadable or zero max_brightness
// skips to the next device, but an empty or non-UTF-8 directory name ends the scan with no device.
std::optional<BacklightDevice> BacklightDevice::detect(const fs::path& class_dir) {
  for (const auto& path : detail::devices_with(class_dir, {"brightness", "max_brightness"})) {
    const std::string name = path.filename().string();
    if (name.empty() || !kelvarin_util::text::is_valid_utf8(name)) return std::nullopt;
    auto max = read_u32(path / "max_brightness");
    if (!max) {
      brightness_log().warn("Failed to read max_brightness device={} error={}", name,
                            max.error().message());
      continue;
    }
    if (*max == 0) {
      brightness_log().warn("Backlight reports max_brightness=0; ignoring device={}", name);
      continue;
    }
    return BacklightDevice{name, path, *max};
  }
  return std::nullopt;
}

std::vector<std::string> probe_command() {
  return {kTool, "--version"};
}

std::shared_ptr<LinuxBrightnessController> LinuxBrightnessController::create(
    boost::asio::any_io_executor pool, const fs::path& class_dir, process::Environment env) {
  // The probe runs also without a device, so its absence shows in a log at debug level only.
  // It only reads, so it may run before the scan: their log lines come in the same order.
  auto probe = command::run(probe_command(), env, detail::kProbeTimeout);
  return create_with(std::move(pool), class_dir, std::move(env), probe && probe->success());
}

// tool_answered is taken as given, not probed here. Without a device the controller is returned
// with capabilities untouched. Without the tool the device name is still recorded in caps.device,
// but available is not set.
std::shared_ptr<LinuxBrightnessController> LinuxBrightnessController::create_with(
    boost::asio::any_io_executor pool, const fs::path& class_dir, process::Environment env,
    bool tool_answered) {
  std::shared_ptr<LinuxBrightnessController> controller(
      new LinuxBrightnessController(std::move(pool), std::move(env)));
  controller->device_ = BacklightDevice::detect(class_dir);
  auto& caps = controller->capabilities_;
  if (!controller->device_) {
    brightness_log().debug("No backlight device detected under /sys/class/backlight");
    return controller;
  }
  const auto& device = *controller->device_;
  caps.device = device.name;
  if (tool_answered) {
    caps.available = true;
    caps.backend = kTool;
    brightness_log().info(
        "Brightness controller initialized device={} max_brightness={} backend={}", device.name,
        device.max_brightness, kTool);
  } else {
    brightness_log().warn(
        "Found backlight {} but `brightnessctl` is not on PATH; brightness control disabled. "
        "Install the `brightnessctl` package and retry. device={}",
        device.name, device.name);
  }
  return controller;
}

// Needs only the device, not the tool; every call reads the sysfs file afresh.
LinuxBrightnessController::Result<BrightnessStatus> LinuxBrightnessController::get_status() {
  if (!device_) co_return std::unexpected(BrightnessError::not_available("No backlight device"));
  auto job = [path = device_->path / "brightness"] { return read_u32(path); };
  auto raw = co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
  if (!raw) co_return std::unexpected(raw.error());
  co_return BrightnessStatus{level_percent(*raw, device_->max_brightness)};
}

// The range check comes before the availability check. available is set only when a device was
// found, so device_ is set below. For 40 the tool gets `--device <name> set 40%`. The job turns
// failure into the tool's error text and success into an empty string.
LinuxBrightnessController::Result<void> LinuxBrightnessController::set_brightness(
    std::uint8_t percent) {
  if (percent > 100) co_return std::unexpected(BrightnessError::out_of_range(percent));
  if (!capabilities_.available)
    co_return std::unexpected(BrightnessError::not_available(
        "Brightness control unavailable (no backlight or `brightnessctl` not installed)"));
  std::vector<std::string> args{kTool, "--device", device_->name, "set",
                                std::to_string(percent) + "%"};
  auto job = [args = std::move(args), env = env_] {
    auto ran = detail::run_tool(args, env, detail::kToolTimeout);
    return ran ? std::string() : ran.error();
  };
  const std::string failure = co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
  if (!failure.empty()) co_return std::unexpected(BrightnessError::backend(failure));
  co_return std::expected<void, BrightnessError>{};
}

}  // namespace kelvarin_host_linux::brightness
