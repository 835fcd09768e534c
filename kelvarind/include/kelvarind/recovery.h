// What an earlier run of the daemon left unsettled.
//
// A session that was running when the daemon died (a crash, kill -9, power
// loss) stays in the store's snapshot, with its program's identity. Without
// this step the child would keep the program running unsupervised, its time
// would never count and the same entry could be started a second time.
//
// settle_leftover_session, at start-up, after the engine recorded
// policy_loaded and before the local socket listens:
//   1. reads the snapshot; nothing to do without a session in it;
//   2. asks the host to stop what the session left running: the recorded
//      program if it is still the same process (its group and descendants,
//      then the kind's own stop step on the recorded identity), and every
//      process carrying the session's marker - which also finds a program
//      whose pid the earlier run never recorded; then wipes the throw-away
//      browser profile recorded with the session, if any;
//   3. settles the session as ended at the program's observed end (now, when
//      it was still running) or else at the snapshot's last refresh, with
//      reason service_shutdown: usage, tokens, cooldowns, a session_ended
//      record; clears the snapshot;
//   4. logs one warning naming the entry and the seconds recorded.
// A snapshot that cannot be read is logged and left as it is.
//
// Threading: on the loop thread, before any other task uses the engine (no
// engine lock is taken).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "kelvarin_core/engine.h"
#include "kelvarin_host_api/traits.h"
#include "kelvarin_store/traits.h"
#include "kelvarin_util/time.h"

namespace kelvarind::recovery {

// How long the leftover program gets to end after SIGTERM.
inline constexpr kelvarin_util::time::Duration kLeftoverStopTimeout =
    kelvarin_util::time::Duration::from_secs(5);

boost::asio::awaitable<std::optional<kelvarin_core::engine::RecoveredSession>>
settle_leftover_session(kelvarin_store::traits::Store& store,
                        kelvarin_core::engine::CoreEngine& engine,
                        kelvarin_host_api::traits::HostAdapter& host);

}  // namespace kelvarind::recovery
