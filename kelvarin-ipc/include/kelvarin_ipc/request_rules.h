// The rules every local request goes through before a management method
// runs, in this order (the first that applies answers):
//   1. rate limit: the client's bucket is charged; refused: "rate_limited",
//      "Too many requests";
//   2. protocol version: api_version other than 1: "invalid_request",
//      "unsupported api_version N (server speaks 1)";
//   3. "unsubscribe_events" / "subscribe_events": ok null, and the
//      subscription changes once the reply line is written;
//   4. role: a method the client's role may not call: "permission_denied";
//   5. the management dispatcher, awaited; its value becomes {"ok": value},
//      its failure the error it names.
//
// Used by the daemon's main loop, which handles one request at a time.
// Loop thread only; the rate limiter must not be used elsewhere meanwhile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvarin_api/commands.h"
#include "kelvarin_ipc/server.h"
#include "kelvarin_util/rate_limit.h"

namespace kelvarin_ipc::request_rules {

using kelvarin_api::commands::ErrorInfo;

// The management dispatcher as the rules see it: the method's value, or the
// error to answer (code and message already chosen by the caller's mapping).
using DispatchResult = std::expected<kelvarin_api::commands::ResultValue, ErrorInfo>;
using Dispatcher = std::function<boost::asio::awaitable<DispatchResult>(std::string method,
                                                                        nlohmann::json params)>;

// "method_not_found" with the management dispatcher's message for an unknown method
// (kelvarin_api::commands::kUnknownMethodMessage), for dispatchers other than the daemon's.
ErrorInfo unknown_method(std::string_view method);

enum class ReplyKind : std::uint8_t { Send, SendAndSubscribe, SendAndUnsubscribe };

struct Answer {
  server::Response response;
  ReplyKind kind = ReplyKind::Send;
};

// Rules 1 to 4. An answer when one of them decides; nullopt when the request
// goes to the dispatcher.
std::optional<Answer> apply_rules(kelvarin_util::rate_limit::RateLimiter& limiter,
                                  const server::ClientId& client,
                                  kelvarin_api::commands::ClientRole role,
                                  const server::Request& request);

// One request line of a connected client: read as a request, then all five
// rules; queues exactly one reply (none when the client has gone
// meanwhile). A line that is not a request costs the client a token like a
// request, gets no reply (whether or not a token was left) and is reported
// through IpcServer::report_invalid_request. The line's text is let go as
// soon as it has been read. An exception from the dispatcher is answered
// "internal" and logged; only a cancellation of the calling task passes
// through.
boost::asio::awaitable<void> handle_request(server::IpcServer& server,
                                            kelvarin_util::rate_limit::RateLimiter& limiter,
                                            const server::ClientId& client,
                                            server::RequestLine line, const Dispatcher& dispatch);

// A dispatcher that may answer the shared text of a kept answer (one compact
// JSON value in valid UTF-8) instead of a value.
using SharedText = std::shared_ptr<const std::string>;
using SharedDispatchResult =
    std::expected<std::variant<kelvarin_api::commands::ResultValue, SharedText>, ErrorInfo>;
using SharedDispatcher = std::function<boost::asio::awaitable<SharedDispatchResult>(
    std::string method, nlohmann::json params)>;

// handle_request with such a dispatcher: a shared text is written to the
// client as it is (IpcServer::send_ok_text), the same line its value would
// give.
boost::asio::awaitable<void> handle_request_shared(server::IpcServer& server,
                                                   kelvarin_util::rate_limit::RateLimiter& limiter,
                                                   const server::ClientId& client,
                                                   server::RequestLine line,
                                                   const SharedDispatcher& dispatch);

}  // namespace kelvarin_ipc::request_rules
