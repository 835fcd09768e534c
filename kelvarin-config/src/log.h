// Internal: the log lines of this component, one target per module.
#pragma once

#include "kelvarin_util/log.h"

namespace kelvarin_config::detail {

inline const kelvarin_util::log::Target& policy_log() {
  static const kelvarin_util::log::Target target("kelvarin_config::policy");
  return target;
}
inline const kelvarin_util::log::Target& icon_log() {
  static const kelvarin_util::log::Target target("kelvarin_config::icon");
  return target;
}

}  // namespace kelvarin_config::detail
