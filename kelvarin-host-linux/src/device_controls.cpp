#include "kelvarin_host_linux/device_controls.h"

#include <span>
#include <vector>

#include "device_tool.h"
#include "kelvarin_host_linux/command.h"

namespace kelvarin_host_linux::device_controls {

DeviceControllers create_controllers(boost::asio::any_io_executor loop,
                                     boost::asio::any_io_executor pool,
                                     const DeviceSources& sources) {
  // Every probe only reads, so all four run at once. Nothing is logged until all have ended.
  std::vector<command::CommandSpec> probes = volume::probe_specs(sources.env);
  const std::size_t sound_probes = probes.size();
  probes.push_back({brightness::probe_command(), sources.env});
  const auto ran = command::run_all(probes, detail::kProbeTimeout);

  DeviceControllers out;
  out.volume = volume::LinuxVolumeController::create_with(
      loop, pool, sources.env, volume::choose_backend(std::span(ran).first(sound_probes)));
  out.brightness = brightness::LinuxBrightnessController::create_with(
      pool, sources.backlight_dir, sources.env, ran[sound_probes] && ran[sound_probes]->success());
  out.light_sensor = light::LinuxLightSensor::create(sources.iio_dir);
  return out;
}

}  // namespace kelvarin_host_linux::device_controls
