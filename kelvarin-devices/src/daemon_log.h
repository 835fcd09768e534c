// The daemon's own log target ("kelvarind"), under which the input-device and internet monitors
// report what they find.
#pragma once

#include "kelvarin_util/log.h"

namespace kelvarin_devices::detail {

inline const kelvarin_util::log::Target& daemon_log() {
  static const kelvarin_util::log::Target target("kelvarind");
  return target;
}

}  // namespace kelvarin_devices::detail
