// POST /api/v1/rpc: one management method call per request.
//
// The body is a JSON object {"method": "...", "params": ...}; "params" may
// be absent (null) and is handed to the method dispatcher untouched; other
// keys are ignored. The answer is the dispatcher's result value itself with
// status 200, or an error body {"error": code, "message": text} with the
// status of the error kind (404, 400, 403, 409, 422, 500).
//
// Before the dispatcher is reached, a body is refused in plain text:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: {cause}"
//   400 "Failed to parse the request body as JSON: {reader's description}"
//   422 "Failed to deserialize the JSON body into the target type: {…}"
// in that order of checks (the type before the body is read).
//
// Threading: the coroutine runs on the loop thread like the dispatcher.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_http/message.h"
#include "kelvarin_http/state.h"
#include "kelvarin_management/dispatch.h"

namespace kelvarin_http::handlers::rpc {

// The longest request body read: 2 MiB.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct RpcRequest {
  std::string method;
  nlohmann::json params;  // null when absent
};

// application/json, or application/<anything>+json, with any parameters;
// the media type is compared without letter case.
bool is_json_content_type(std::string_view content_type);

// The 415 answer unless the Content-Type header names JSON.
std::optional<Response> check_content_type(const std::optional<std::string>& content_type);

// 413: the body is longer than kBodyLimit.
Response body_too_large();
// 400: the body could not be read; `cause` says why.
Response body_unreadable(std::string_view cause);

// Reads the body into an RpcRequest, or gives the 400 (not JSON) or 422 (not
// an RpcRequest) answer. "method" is required and must be a string; a key
// given twice is refused; "params" is any JSON value.
std::expected<RpcRequest, Response> read_rpc_request(std::string_view body);

// A response with `status` and the HTTP error body {"error","message"}.
Response rpc_error(int status, std::string_view code, std::string_view message);

// The response for a dispatcher error: method_not_found 404, invalid_params
// 400, a service error under its kind's wire name and status, internal 500.
Response error_response(const kelvarin_management::dispatch::RpcDispatchError& error);

// Calls the dispatcher with the request and answers its result (200, the
// JSON value as is) or its error. The state's service stays alive for the
// call.
boost::asio::awaitable<Response> dispatch(state::AppState state, RpcRequest request);

}  // namespace kelvarin_http::handlers::rpc
