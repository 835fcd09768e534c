// The JSON-RPC messages of the BLE channel: the request a phone writes in one
// frame, the claim request's params, and the reply.
//
// Readers are strict: a member given twice, a missing "id" or "method", a
// wrong type, an id outside 0..4294967295 or anything but white space after
// the value make the request unreadable; the array forms are accepted too.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "kelvarin_api/commands.h"
#include "kelvarin_api/strict_json.h"

namespace kelvarin_ble::protocol {

struct RpcRequest {
  std::uint32_t id = 0;
  std::string method;
  // As written (members in document order, duplicates kept), so the claim
  // params reader can refuse a repeated member; null when absent.
  kelvarin_api::strict_json::Value params;
};

// The object {"id":…, "method":…, "params":…} (other members ignored) or the
// array [id, method] / [id, method, params]. The error is the reader's text.
std::expected<RpcRequest, std::string> read_rpc_request(std::string_view payload);

struct ClaimParams {
  std::string device_name;
};

// {"device_name": "…"} (other members ignored) or ["…"].
std::expected<ClaimParams, std::string> read_claim_params(
    const kelvarin_api::strict_json::Value& params);

// The twelve codes, in this order; the last six are the management error
// kinds.
enum class RpcErrorCode : std::uint8_t {
  ParseError,
  MethodNotFound,
  InvalidParams,
  NotClaimed,
  AlreadyClaimed,
  PermissionDenied,
  NotFound,
  BadRequest,
  Forbidden,
  Conflict,
  Unprocessable,
  Internal,
};

// The codes' wire texts, in the codes' order.
inline constexpr std::string_view kRpcErrorCodeTexts[] = {
    "parse_error",     "method_not_found",  "invalid_params", "not_claimed",
    "already_claimed", "permission_denied", "not_found",      "bad_request",
    "forbidden",       "conflict",          "unprocessable",  "internal"};

// "parse_error", "method_not_found", …, "internal".
std::string_view error_code_text(RpcErrorCode code);

struct RpcError {
  RpcErrorCode code = RpcErrorCode::Internal;
  std::string message;
  bool operator==(const RpcError&) const = default;
};

struct RpcResponse {
  std::uint32_t id = 0;
  std::variant<kelvarin_api::commands::ResultValue, RpcError> outcome;

  bool ok() const { return outcome.index() == 0; }
};

// Compact JSON, members "id", then "result" or "error" ({"code","message"}).
// Fails with the JSON writer's text when a text is not valid UTF-8.
std::expected<std::string, std::string> write_rpc_response(const RpcResponse& response);

}  // namespace kelvarin_ble::protocol
