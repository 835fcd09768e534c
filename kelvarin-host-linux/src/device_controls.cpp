#include "kelvarin_host_linux/device_controls.h"

#include <vector>

#include "device_tool.h"
#include "kelvarin_host_linux/command.h"

namespace kelvarin_host_linux::device_controls {

DeviceControllers create_controllers(boost::asio::any_io_executor loop,
                                     boost::asio::any_io_executor pool,
                                     const DeviceSources& sources) {
  // The sound tools in their order, each started only when the one before did not answer,
  // and beside them the backlight tool. Nothing is logged until all have ended.
  const auto ran = command::run_chains(
      {volume::probe_specs(sources.env), {{brightness::probe_command(), sources.env}}},
      detail::kProbeTimeout);
  const auto& sound = ran[0];
  const auto& backlight = ran[1].front();

  DeviceControllers out;
  out.volume = volume::LinuxVolumeController::create_with(loop, pool, sources.env,
                                                          volume::choose_backend(sound));
  out.brightness = brightness::LinuxBrightnessController::create_with(
      pool, sources.backlight_dir, sources.env, backlight && backlight->success());
  out.light_sensor = light::LinuxLightSensor::create(sources.iio_dir);
  return out;
}

}  // namespace kelvarin_host_linux::device_controls
