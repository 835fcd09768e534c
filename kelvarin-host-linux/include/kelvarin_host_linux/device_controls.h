#pragma once
// The device controls the daemon builds at start-up: the volume controller, the backlight
// controller and the light sensor, built whatever they find.
//
// `create_controllers` blocks: call it on the pool. It runs the sound tools' probes (`wpctl`,
// then `pactl`, then `amixer`, each only when the one before did not answer) and beside them
// the backlight tool's (`brightnessctl`), then scans sysfs. The log lines come in the same order as
// building the three one after another writes them (the sound back end, the backlight, the
// light sensor), whichever probe ends first.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

#include "kelvarin_host_linux/brightness.h"
#include "kelvarin_host_linux/light.h"
#include "kelvarin_host_linux/process/environment.h"
#include "kelvarin_host_linux/volume.h"

namespace kelvarin_host_linux::device_controls {

struct DeviceControllers {
  std::shared_ptr<volume::LinuxVolumeController> volume;
  std::shared_ptr<brightness::LinuxBrightnessController> brightness;
  std::shared_ptr<light::LinuxLightSensor> light_sensor;
};

// Where the controls look: the tools' environment (PATH among it) and the sysfs directories.
struct DeviceSources {
  process::Environment env = process::current_environment();
  std::filesystem::path backlight_dir = brightness::kBacklightClassDir;
  std::filesystem::path iio_dir = light::kIioDevicesDir;
};

// `loop` and `pool` as for the controllers' own `create`. Never fails.
DeviceControllers create_controllers(boost::asio::any_io_executor loop,
                                     boost::asio::any_io_executor pool,
                                     const DeviceSources& sources = {});

}  // namespace kelvarin_host_linux::device_controls
