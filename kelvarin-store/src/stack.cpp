/*
 * Builds the daemon's store stack: the file store wrapped in a pending-writes layer, and that in a
 * write-counting layer.
 */
#include "kelvarin_store/stack.h"

#include <utility>

namespace kelvarin_store::stack {

DaemonStore daemon_store(std::shared_ptr<traits::Store> file,
                         pending::PendingWritesStore::Options options) {
  auto pending = std::make_shared<pending::PendingWritesStore>(std::move(file), options);
  auto counted = std::make_shared<write_count::WriteCountingStore>(pending);
  // The count is taken before `counted` is moved into the result below.
  std::shared_ptr<const write_count::WriteCount> writes = counted->count();
  return {std::move(counted), std::move(pending), std::move(writes)};
}

}  // namespace kelvarin_store::stack
