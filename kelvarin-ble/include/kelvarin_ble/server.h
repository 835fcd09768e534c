// The request path of the BLE management server: from the bytes a phone
// writes to the request characteristic to the replies queued in the response
// outbox.
//
// Threading contract: loop thread only. The frame reader and the peer slot
// are changed only in steps that do not suspend, so they need no lock (builds
// with thread checks abort when they are touched from another thread); a
// write's frames are handled one after another, while the frames of another
// write may be handled at the same time.
//
// Sessions: the reader, the peer slot and the response outbox belong to one
// session at a time, numbered by `RequestContext::session`. A new session
// starts when another phone writes, after a framing error and when the
// slot's phone disconnects. A write's handler remembers the session it
// began in: once that session has ended it cuts no further frames (the bytes
// in the reader are someone else's now) and the replies of the frames it is
// still handling are dropped, never queued for the phone that came next.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvarin_ble/admin.h"
#include "kelvarin_ble/claim.h"
#include "kelvarin_ble/framing.h"
#include "kelvarin_ble/outbox.h"
#include "kelvarin_ble/protocol.h"
#include "kelvarin_ble/rpc.h"
#include "kelvarin_management/service.h"
#include "kelvarin_util/runtime/async_mutex.h"
#include "kelvarin_util/runtime/bounded_queue.h"
#include "kelvarin_util/runtime/loop_thread_check.h"

namespace kelvarin_ble::server {

// Room of the channel of addresses whose bond the unbond worker removes.
inline constexpr std::size_t kUnbondChannelCapacity = 4;

// What every request write works with; created once by the server.
struct RequestContext {
  RequestContext(boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
                 std::shared_ptr<claim::ClaimMachine> claim_machine,
                 std::shared_ptr<kelvarin_management::service::ManagementService> service,
                 kelvarin_util::runtime::BoundedQueueSender<std::string> unbond,
                 admin::PendingUnbondStore pending);

  boost::asio::any_io_executor pool;
  framing::FrameReader reader;
  // The peer whose bytes are in `reader`.
  std::optional<claim::PeerIdentity> peer;
  // The number of the session `reader` and `peer` belong to.
  std::uint64_t session = 0;
  std::shared_ptr<claim::ClaimMachine> claim_machine;
  std::shared_ptr<kelvarin_management::service::ManagementService> service;
  kelvarin_util::runtime::BoundedQueueSender<std::string> unbond;
  // The pending bond-removal list; every read-modify-write holds the lock.
  admin::PendingUnbondStore pending;
  kelvarin_util::runtime::AsyncMutex pending_lock;
  outbox::Outbox response{"response", outbox::kResponseCapacity};
  outbox::Outbox events{"events", outbox::kEventsCapacity};

  // Ends the current session and starts the next with an empty reader and
  // `next` in the peer slot. The outboxes are the caller's affair.
  void restart_session(std::optional<claim::PeerIdentity> next);

  // Set by the events forwarder while it runs: drops what the event broadcast holds for it
  // and it has not taken yet.
  std::function<void()> skip_unforwarded_events;
  // After a factory reset: no event queued in the previous administrator's time (in the
  // events outbox, or not yet forwarded to it) reaches whoever comes next. The response
  // outbox is the session's: the phone that asked for the reset reads its replies, and the
  // next phone starts a new session, which clears it.
  void forget_queued();

  // `reader`, `peer` and `session` are the loop thread's: each touch checks it first.
  kelvarin_util::runtime::LoopThreadCheck loop_thread{"BLE request session state",
                                                      "kelvarin_ble::server"};
};

// One write of the request characteristic. Returns after the replies to
// every frame the write completed are queued; never fails.
boost::asio::awaitable<void> handle_write(std::shared_ptr<RequestContext> ctx,
                                          std::vector<std::uint8_t> chunk,
                                          claim::PeerIdentity peer);

// One complete frame of `peer`, cut in session `session`: exactly one reply,
// handed to push_response while that session lasts and dropped (logged at
// debug level) once it has ended.
boost::asio::awaitable<void> dispatch_frame(std::shared_ptr<RequestContext> ctx,
                                            std::vector<std::uint8_t> payload,
                                            const claim::PeerIdentity& peer,
                                            std::uint64_t session);

boost::asio::awaitable<rpc::RpcOutcome> handle_claim_rpc(
    const kelvarin_api::strict_json::Value& params, const claim::PeerIdentity& peer,
    claim::ClaimMachine& machine);

boost::asio::awaitable<rpc::RpcOutcome> handle_factory_reset_rpc(std::shared_ptr<RequestContext> ctx,
                                                                 const claim::PeerIdentity& peer);

// Records the address in the pending list, then queues it for the unbond
// worker (waiting for room). Failures are logged; nothing is returned.
boost::asio::awaitable<void> request_unbond(std::shared_ptr<RequestContext> ctx,
                                            std::string address);

// Writes, frames and queues one reply. A reply too large for one frame is
// replaced by an "internal" error with the same id.
void push_response(outbox::Outbox& response, const protocol::RpcResponse& reply);

// Six colon-separated two-digit hexadecimal octets.
bool is_bluetooth_address(std::string_view text);

}  // namespace kelvarin_ble::server
