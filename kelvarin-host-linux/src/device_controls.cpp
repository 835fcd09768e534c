#include "kelvarin_host_linux/device_controls.h"

#include <array>
#include <vector>

#include "device_tool.h"
#include "kelvarin_host_linux/command.h"

namespace kelvarin_host_linux::device_controls {

DeviceControllers create_controllers(boost::asio::any_io_executor loop,
                                     boost::asio::any_io_executor pool,
                                     const DeviceSources& sources) {
  // Every probe only reads, so all four run at once. Nothing is logged until all have ended.
  const process::Environment sound_env = volume::tool_environment(sources.env);
  std::vector<command::CommandSpec> probes;
  for (volume::SoundBackend backend : volume::kProbeOrder)
    probes.push_back({volume::probe_command(backend), sound_env});
  const std::size_t backlight_probe = probes.size();
  probes.push_back({brightness::probe_command(), sources.env});
  const auto ran = command::run_all(probes, detail::kProbeTimeout);
  auto answered = [&](std::size_t i) { return ran[i] && ran[i]->success(); };

  DeviceControllers out;
  std::array<bool, 3> sound_answers{};
  for (std::size_t i = 0; i < sound_answers.size(); ++i) sound_answers[i] = answered(i);
  out.volume = volume::LinuxVolumeController::create_with(
      loop, pool, sound_env, volume::choose_backend(sound_answers));
  out.brightness = brightness::LinuxBrightnessController::create_with(
      pool, sources.backlight_dir, sources.env, answered(backlight_probe));
  out.light_sensor = light::LinuxLightSensor::create(sources.iio_dir);
  return out;
}

}  // namespace kelvarin_host_linux::device_controls
