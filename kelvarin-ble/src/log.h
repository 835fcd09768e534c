// The log target of the BLE server's sources (the request path and the bus side).
#pragma once

#include "kelvarin_util/log.h"

namespace kelvarin_ble::server {

inline const kelvarin_util::log::Target& server_log() {
  static const kelvarin_util::log::Target target("kelvarin_ble::server");
  return target;
}

}  // namespace kelvarin_ble::server
