#include "kelvarin_host_api/volume.h"

#include <algorithm>

namespace kelvarin_host_api::volume {

VolumeController::Result<void> VolumeController::volume_up(std::uint8_t step) {
  auto status = co_await get_status();
  if (!status) co_return std::unexpected(status.error());
  const unsigned sum = static_cast<unsigned>(status->percent) + step;  // cannot wrap
  const auto target = static_cast<std::uint8_t>(std::min<unsigned>(sum, capabilities().max_volume));
  co_return co_await set_volume(target);
}

VolumeController::Result<void> VolumeController::volume_down(std::uint8_t step) {
  auto status = co_await get_status();
  if (!status) co_return std::unexpected(status.error());
  // A level above the cap (set by another program) comes down to the cap at
  // least, so a step down never asks set_volume for a value it refuses.
  const unsigned lower = status->percent > step ? status->percent - step : 0u;
  const auto target =
      static_cast<std::uint8_t>(std::min<unsigned>(lower, capabilities().max_volume));
  co_return co_await set_volume(target);
}

}  // namespace kelvarin_host_api::volume
