/*
 * Turns one request line into at most one reply. It checks that the client is still known, parses
 * the line and releases it, then applies the rate limit, the API version, the two subscription
 * methods and the role's permission. Only when none of these answers does it call the dispatcher,
 * whose value, error or exception becomes the reply; shared text goes out through send_ok_text
 * without a Response. Lines that are not requests are charged to the limiter and reported, never
 * answered. handle_request adapts a plain Dispatcher to the shared form.
 */
#include "kelvarin_ipc/request_rules.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "kelvarin_api/roles.h"
#include "kelvarin_util/kind_error.h"
#include "kelvarin_util/log.h"
#include "kelvarin_util/text.h"

namespace kelvarin_ipc::request_rules {

using kelvarin_api::commands::ErrorCode;
using kelvarin_api::commands::kApiVersion;
using server::Response;

namespace {

const kelvarin_util::log::Target& rules_log() {
  static const kelvarin_util::log::Target target("kelvarin_ipc::request_rules");
  return target;
}

}  // namespace

// The message is the API's unknown-method template filled with the method name.
ErrorInfo unknown_method(std::string_view method) {
  return ErrorInfo{
      ErrorCode::MethodNotFound,
      kelvarin_util::kind_error::fill(kelvarin_api::commands::kUnknownMethodMessage, method)};
}

// The limiter is charged first, so a request refused later still counts. The version is checked
// before the subscription methods, so a client of another version cannot subscribe. Subscribe and
// unsubscribe skip the role check, so any role may use them. nullopt sends the request on to the
// dispatcher.
std::optional<Answer> apply_rules(kelvarin_util::rate_limit::RateLimiter& limiter,
                                  const server::ClientId& client,
                                  kelvarin_api::commands::ClientRole role,
                                  const server::Request& request) {
  const auto id = request.request_id;
  if (!limiter.check(client)) {
    return Answer{Response::error(id, ErrorCode::RateLimited, "Too many requests")};
  }
  if (request.api_version != kApiVersion) {
    return Answer{Response::error(id, ErrorCode::InvalidRequest,
                                  "unsupported api_version " + std::to_string(request.api_version) +
                                      " (server speaks " + std::to_string(kApiVersion) + ")")};
  }
  // Both subscription methods answer plain ok; the change itself happens in the server through the
  // reply kind.
  if (request.method == "unsubscribe_events") {
    return Answer{Response::ok(id), ReplyKind::SendAndUnsubscribe};
  }
  if (request.method == "subscribe_events") {
    return Answer{Response::ok(id), ReplyKind::SendAndSubscribe};
  }
  if (!kelvarin_api::roles::may_call(role, request.method)) {
    return Answer{
        Response::error(id, ErrorCode::PermissionDenied,
                        kelvarin_api::roles::permission_denied_message(role, request.method))};
  }
  return std::nullopt;
}

boost::asio::awaitable<void> handle_request(server::IpcServer& server,
                                            kelvarin_util::rate_limit::RateLimiter& limiter,
                                            const server::ClientId& client,
                                            server::RequestLine line, const Dispatcher& dispatch) {
  // Captures dispatch by reference; it is only called while the awaited handle_request_shared
  // runs, and dispatch outlives that. An error becomes unexpected, and a value moves into the
  // shared result.
  const SharedDispatcher as_shared =
      [&dispatch](std::string method,
                  nlohmann::json params) -> boost::asio::awaitable<SharedDispatchResult> {
    auto result = co_await dispatch(std::move(method), std::move(params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return std::move(*result);
  };
  co_await handle_request_shared(server, limiter, client, std::move(line), as_shared);
}

boost::asio::awaitable<void> handle_request_shared(server::IpcServer& server,
                                                   kelvarin_util::rate_limit::RateLimiter& limiter,
                                                   const server::ClientId& client,
                                                   server::RequestLine line,
                                                   const SharedDispatcher& dispatch) {
  // A client that left before its turn costs no parsing and no dispatch.
  auto info = server.client_info(client);
  if (!info) co_return;  // gone: nobody to answer

  auto read = kelvarin_api::commands::read_request(line.text());
  // Released right after parsing and before any await, so the connection may read on while the
  // dispatcher runs; the line's text is not used after this.
  line.release();
  if (!read) {
    // Refused lines are paid for like requests, so that a flood of them
    // meets the same limit; none is answered, within the limit or not.
    (void)limiter.check(client);
    server.report_invalid_request(client, read.error());
    co_return;
  }
  server::Request request = std::move(*read);

  auto answer = apply_rules(limiter, client, info->role, request);
  if (!answer) {
    SharedDispatchResult result;
    try {
      // A throwing dispatcher still answers, with ErrorCode::Internal and the exception's text.
      result = co_await dispatch(request.method, std::move(request.params));
    } catch (const boost::system::system_error& e) {
      // Rethrown so that stopping the loop unwinds this task instead of sending an Internal error.
      if (e.code() == boost::asio::error::operation_aborted) throw;  // the loop is being stopped
      rules_log().error("Dispatcher failed method={} error={}",
                        kelvarin_util::text::cut_for_log(request.method),
                        kelvarin_util::text::cut_for_log(e.what()));
      result = std::unexpected(ErrorInfo{ErrorCode::Internal, e.what()});
    } catch (const std::exception& e) {
      rules_log().error("Dispatcher failed method={} error={}",
                        kelvarin_util::text::cut_for_log(request.method),
                        kelvarin_util::text::cut_for_log(e.what()));
      result = std::unexpected(ErrorInfo{ErrorCode::Internal, e.what()});
    }
    if (result) {
      // A SharedText result is written into the ok envelope by the server without copying, so no
      // Response is built and no reply kind applies.
      if (auto* text = std::get_if<SharedText>(&*result)) {
        (void)server.send_ok_text(client, request.request_id, std::move(*text));
        co_return;
      }
      answer = Answer{Response::ok(
          request.request_id, std::get<kelvarin_api::commands::ResultValue>(std::move(*result)))};
    } else {
      // The dispatcher's ErrorInfo keeps the request's id in the error reply.
      answer = Answer{Response{request.request_id, kApiVersion, std::move(result.error())}};
    }
  }
  // A reply that cannot be delivered is dropped; the rules end here either way.
  switch (answer->kind) {
    case ReplyKind::Send:
      (void)server.send_response(client, answer->response);
      break;
    case ReplyKind::SendAndSubscribe:
      (void)server.send_response_and_subscribe(client, answer->response);
      break;
    case ReplyKind::SendAndUnsubscribe:
      (void)server.send_response_and_unsubscribe(client, answer->response);
      break;
  }
}

}  // namespace kelvarin_ipc::request_rules
