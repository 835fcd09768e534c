// Internal: the log lines of the SQLite store, target "kelvarin_store::sqlite".
#pragma once

#include "kelvarin_util/log.h"

namespace kelvarin_store::sqlite::detail {

inline const kelvarin_util::log::Target& sqlite_log() {
  static const kelvarin_util::log::Target target("kelvarin_store::sqlite");
  return target;
}

}  // namespace kelvarin_store::sqlite::detail
