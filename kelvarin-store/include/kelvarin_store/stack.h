#pragma once

// The stack of stores the daemon hands out, built in one place: the file's
// store, behind the store that queues and keeps the daemon's own writes
// (PendingWritesStore), behind the count of writes (WriteCountingStore)
// that tells the engine and the response cache when the content may have
// changed. The parts that the daemon's wiring needs apart from the `Store`
// interface come with it, so nobody has to find them again by a cast.

#include <memory>

#include "kelvarin_store/pending.h"
#include "kelvarin_store/traits.h"
#include "kelvarin_store/write_count.h"

namespace kelvarin_store::stack {

struct DaemonStore {
  // The top of the stack: what the engine, the daemon and the management
  // service are given.
  std::shared_ptr<traits::Store> store;
  // Its writer (started and stopped by the daemon), retries and flush.
  std::shared_ptr<pending::PendingWritesStore> pending;
  // The count of writing calls made through `store`.
  std::shared_ptr<const write_count::WriteCount> writes;
};

// The writer is not started.
DaemonStore daemon_store(std::shared_ptr<traits::Store> file,
                         pending::PendingWritesStore::Options options = {});

}  // namespace kelvarin_store::stack
