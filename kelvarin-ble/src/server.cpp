/*
 * Handles BLE request writes for the management server. handle_write joins chunks into frames,
 * dispatch_frame parses each frame as JSON-RPC and routes it to the claim, factory_reset or
 * authorized management path, and push_response serializes and frames the reply into the response
 * outbox. A shared RequestContext holds the frame reader, the current peer, a session counter and
 * the outboxes, and is checked to be used only on the loop thread. After each suspension the saved
 * session number is compared with the current one, so bytes or replies that belong to an ended
 * session are dropped. A factory reset records the former administrator's address in the
 * pending-unbond store before sending it on the unbond channel.
 */
#include "kelvarin_ble/server.h"

#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/text.h"
#include "log.h"

namespace kelvarin_ble::server {
namespace {

using protocol::RpcError;
using protocol::RpcErrorCode;
using protocol::RpcResponse;
using kelvarin_util::text::debug_quote;


rpc::RpcOutcome failure(RpcErrorCode code, std::string message) {
  return std::unexpected(RpcError{code, std::move(message)});
}

// Carries only the error of the pending-store add back from the pool thread; an empty optional
// means the address was recorded.
struct PendingOutcome {
  std::optional<admin::AdminStoreError> error;
};

}  // namespace

// The loop executor is used only to build pending_lock; the pool executor runs the blocking file
// work.
RequestContext::RequestContext(
    boost::asio::any_io_executor loop, boost::asio::any_io_executor pool_executor,
    std::shared_ptr<claim::ClaimMachine> machine,
    std::shared_ptr<kelvarin_management::service::ManagementService> management,
    kelvarin_util::runtime::BoundedQueueSender<std::string> unbond_sender,
    admin::PendingUnbondStore pending_store)
    : pool(std::move(pool_executor)),
      claim_machine(std::move(machine)),
      service(std::move(management)),
      unbond(std::move(unbond_sender)),
      pending(std::move(pending_store)),
      pending_lock(std::move(loop)) {}

// Accepts only the 17-character colon form: positions where i % 3 == 2 (2, 5, 8, 11, 14) must be
// ':' and every other character must be a digit that hex_value accepts. So "AA:BB:CC:DD:EE:FF"
// passes, while a dash-separated form or a 16-character text fails.
bool is_bluetooth_address(std::string_view text) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2) {
      if (text[i] != ':') return false;
    } else if (kelvarin_util::text::hex_value(text[i]) < 0) {
      return false;
    }
  }
  return true;
}

// Drops any partly read frame, switches to the new peer (or to none) and bumps the session
// counter. Coroutines that saved the old number see the mismatch when they resume and discard
// their work.
void RequestContext::restart_session(std::optional<claim::PeerIdentity> next) {
  loop_thread.check(__func__);
  reader = framing::FrameReader();
  peer = std::move(next);
  ++session;
}

// Called from handle_factory_reset_rpc once a record was cleared. It empties the events outbox
// and, when a hook is set, also drops events not yet forwarded.
void RequestContext::forget_queued() {
  events.clear();
  if (skip_unforwarded_events) skip_unforwarded_events();
}

boost::asio::awaitable<void> handle_write(std::shared_ptr<RequestContext> ctx,
                                          std::vector<std::uint8_t> chunk,
                                          claim::PeerIdentity peer) {
  server_log().debug("BLE request chunk arrived peer={} chunk_len={}", peer.address, chunk.size());
  ctx->loop_thread.check(__func__);
  if (!ctx->peer || *ctx->peer != peer) {
    // Bytes left by another phone are never joined to this one's, and its
    // unread replies are not this phone's to read.
    ctx->restart_session(peer);
    // Only the response outbox is emptied for a new peer; queued events are kept.
    ctx->response.clear();
  }
  // Saved before any suspension; the loop below compares against it before handling each frame.
  const std::uint64_t session = ctx->session;
  ctx->reader.push(chunk);
  for (;;) {
    // Handling a frame may suspend; whatever the reader holds once the
    // session has ended came from another write and is not this peer's.
    ctx->loop_thread.check(__func__);
    if (ctx->session != session) co_return;
    // next_frame yields an error for bad framing, an empty optional when more bytes are needed, or
    // one complete payload. Several frames in one chunk are handled one after another.
    auto next = ctx->reader.next_frame();
    if (!next) {
      server_log().warn("Dropping connection state after framing error error={}",
                        next.error().message());
      // The bad bytes go with a restarted session for the same peer, and no reply is queued. The
      // response outbox is left as it was.
      ctx->restart_session(peer);
      co_return;
    }
    if (!*next) co_return;
    co_await dispatch_frame(ctx, std::move(**next), peer, session);
  }
}

boost::asio::awaitable<void> dispatch_frame(std::shared_ptr<RequestContext> ctx,
                                            std::vector<std::uint8_t> payload,
                                            const claim::PeerIdentity& peer,
                                            std::uint64_t session) {
  // A view over the payload bytes, valid for as long as payload lives in this coroutine frame.
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto request = protocol::read_rpc_request(text);
  if (!request) {
    server_log().warn("Dropping BLE frame: not valid JSON-RPC peer={} frame_len={} error={}",
                      peer.address, payload.size(), debug_quote(request.error()));
    // No id could be read, so the ParseError reply goes out with id 0.
    push_response(ctx->response, RpcResponse{0, RpcError{RpcErrorCode::ParseError, request.error()}});
    co_return;
  }
  auto& machine = *ctx->claim_machine;
  // Id 1 marks a fresh session from the phone. Old replies are always dropped, while unread events
  // are dropped only under the condition below.
  if (request->id == 1) {
    server_log().info("RPC id=1; clearing outboxes for new session peer={}", peer.address);
    ctx->response.clear();
    // Only the administrator (or anyone on an unclaimed device) may drop
    // the events nobody has read yet.
    if (!machine.is_claimed() || machine.authorize(peer)) ctx->events.clear();
  }
  server_log().info("BLE RPC received peer={} id={} method={}", peer.address, request->id,
                    debug_quote(request->method));
  rpc::RpcOutcome outcome;
  // claim and factory_reset do their own checks; every other method needs authorize to succeed
  // first. The error code tells the phone whether the device has no administrator yet (NotClaimed)
  // or the peer is not that administrator (PermissionDenied).
  if (request->method == "claim") {
    outcome = co_await handle_claim_rpc(request->params, peer, machine);
  } else if (request->method == "factory_reset") {
    outcome = co_await handle_factory_reset_rpc(ctx, peer);
  } else if (auto allowed = machine.authorize(peer); !allowed) {
    outcome = failure(machine.is_claimed() ? RpcErrorCode::PermissionDenied
                                           : RpcErrorCode::NotClaimed,
                      allowed.error());
  } else {
    auto service = ctx->service;  // kept alive across the call
    outcome = co_await rpc::dispatch_management(*service, request->method,
                                                kelvarin_api::strict_json::to_generic(request->params));
  }
  // Starts as an empty result and is overwritten by the outcome's value or its error.
  RpcResponse reply{request->id, kelvarin_api::commands::ResultValue()};
  if (outcome)
    reply.outcome = std::move(*outcome);
  else
    reply.outcome = std::move(outcome.error());
  ctx->loop_thread.check(__func__);
  if (ctx->session != session) {
    // The phone may ask again: a repeated claim answers the same record.
    server_log().debug("BLE reply dropped; the session of its request has ended peer={} id={} ok={}",
                       peer.address, reply.id, reply.ok());
    co_return;
  }
  server_log().info("BLE RPC response queued peer={} id={} ok={}", peer.address, reply.id,
                    reply.ok());
  push_response(ctx->response, reply);
}

// Bad params give InvalidParams without touching the machine. An AlreadyClaimed error maps to its
// own code with a fixed message, and any other claim error maps to Internal with its message. On
// success the reply is the stored record as JSON, http_token included.
boost::asio::awaitable<rpc::RpcOutcome> handle_claim_rpc(const kelvarin_api::strict_json::Value& params,
                                                         const claim::PeerIdentity& peer,
                                                         claim::ClaimMachine& machine) {
  auto claim_params = protocol::read_claim_params(params);
  if (!claim_params) co_return failure(RpcErrorCode::InvalidParams, claim_params.error());
  auto record = co_await machine.claim(peer, std::move(claim_params->device_name));
  if (!record) {
    if (record.error().kind == claim::ClaimError::Kind::AlreadyClaimed)
      co_return failure(RpcErrorCode::AlreadyClaimed, "device already claimed");
    co_return failure(RpcErrorCode::Internal, record.error().message());
  }
  co_return kelvarin_api::commands::ResultValue(admin::admin_record_json(*record));
}

// Unauthorized peers are refused only once the device is claimed; on an unclaimed device the call
// succeeds and does nothing. previous holds the cleared record, or none when nothing was cleared,
// and only when there was a record are queued events dropped and a bond removal requested.
boost::asio::awaitable<rpc::RpcOutcome> handle_factory_reset_rpc(std::shared_ptr<RequestContext> ctx,
                                                                 const claim::PeerIdentity& peer) {
  auto& machine = *ctx->claim_machine;
  if (auto allowed = machine.authorize(peer); !allowed) {
    if (machine.is_claimed()) co_return failure(RpcErrorCode::PermissionDenied, allowed.error());
    co_return kelvarin_api::commands::ResultValue();
  }
  auto previous = co_await machine.factory_reset();
  if (!previous) co_return failure(RpcErrorCode::Internal, previous.error().message());
  // The reply to this request is queued after this, for the phone that asked.
  if (*previous) ctx->forget_queued();
  if (*previous) co_await request_unbond(ctx, (*previous)->identity_address);
  co_return kelvarin_api::commands::ResultValue();
}

boost::asio::awaitable<void> request_unbond(std::shared_ptr<RequestContext> ctx,
                                            std::string address) {
  // The address is checked before it reaches the pending file or the unbond channel; an address
  // that fails the check is logged and neither stored nor sent.
  if (!is_bluetooth_address(address)) {
    server_log().warn(
        "Could not parse admin identity address; BlueZ bond not removed after factory_reset "
        "address={} error={}",
        debug_quote(address), "invalid Bluetooth address");
    co_return;
  }
  {
    // Remembered before it is queued, so a shutdown right after the reset
    // does not lose the bond removal.
    auto guard = co_await ctx->pending_lock.lock();
    auto job = [store = ctx->pending, address]() -> PendingOutcome {
      auto added = store.add(address);
      if (!added) return {added.error()};
      return {};
    };
    // The file write blocks, so it runs on the pool. The lambda holds its own copies of the store
    // and the address, and only the error comes back.
    PendingOutcome added = co_await kelvarin_util::runtime::run_blocking(ctx->pool, std::move(job));
    // A failed record is only logged. The address is still sent below, so the bond can be removed
    // in this run even though a restart would not retry it.
    if (added.error)
      server_log().warn("Could not record pending bond removal peer={} error={}", address,
                        added.error->message());
  }
  // send yields false when the channel is closed; the address then stays only in the pending file,
  // if it was recorded there.
  if (!co_await ctx->unbond.send(address))
    server_log().warn("unbond channel closed; BlueZ bond not removed after factory_reset peer={}",
                      address);
}

void push_response(outbox::Outbox& response, const protocol::RpcResponse& reply) {
  auto text = protocol::write_rpc_response(reply);
  if (!text) {
    server_log().error("Failed to serialize RpcResponse error={}", debug_quote(text.error()));
    return;
  }
  // An oversized reply is replaced by an Internal error that keeps the same id.
  if (text->size() > framing::kMaxFramePayload) {
    // The phone is still told that its request failed.
    text = protocol::write_rpc_response(RpcResponse{
        reply.id, RpcError{RpcErrorCode::Internal, "reply too large for one BLE frame"}});
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()),
                                            text->size());
  // If framing fails nothing is queued, and the phone gets no reply for that id.
  auto frame = framing::encode_frame(bytes);
  if (!frame) {
    server_log().error("Failed to serialize RpcResponse error={}", frame.error());
    return;
  }
  response.push(std::move(*frame));
}

}  // namespace kelvarin_ble::server
