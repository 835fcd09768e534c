// Internal: the log lines of this component, one target per module.
#pragma once

#include "kelvarin_util/log.h"

namespace kelvarin_host_linux::detail {

inline const kelvarin_util::log::Target& process_log() {
  static const kelvarin_util::log::Target target("kelvarin_host_linux::process");
  return target;
}

inline const kelvarin_util::log::Target& adapter_log() {
  static const kelvarin_util::log::Target target("kelvarin_host_linux::adapter");
  return target;
}

}  // namespace kelvarin_host_linux::detail
