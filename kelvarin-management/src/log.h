// Internal: the log lines of this component's service, target
// "kelvarin_management::service".
#pragma once

#include "kelvarin_util/log.h"

namespace kelvarin_management::detail {

inline const kelvarin_util::log::Target& service_log() {
  static const kelvarin_util::log::Target target("kelvarin_management::service");
  return target;
}

}  // namespace kelvarin_management::detail
