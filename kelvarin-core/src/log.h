// Internal: the log lines of the engine, target "kelvarin_core::engine".
#pragma once

#include "kelvarin_util/log.h"

namespace kelvarin_core::detail {

inline const kelvarin_util::log::Target& engine_log() {
  static const kelvarin_util::log::Target target("kelvarin_core::engine");
  return target;
}

}  // namespace kelvarin_core::detail
