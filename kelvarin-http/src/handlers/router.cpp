/*
 * Turns a request head into a Plan: an answer given at once, a request to read the RPC body, or an
 * event stream. Every path other than the two API paths is answered from the console files without
 * authentication. On an API path the checks run as authentication, then method, then content type.
 * A client without a valid token therefore gets only 401, whatever its method or headers.
 */
#include "kelvarin_http/handlers/router.h"

#include "kelvarin_http/handlers/rpc.h"

namespace kelvarin_http::handlers {

namespace {

Response method_not_allowed(std::string_view allow) {
  return {405, {{"Allow", std::string(allow)}}, {}};
}

}  // namespace

Router::Router(state::AppState state, auth::AuthSources auth, const web_assets::Assets& assets)
    : state_(std::move(state)), auth_(std::move(auth)), assets_(&assets) {}

Plan Router::route(const RequestHead& head) const {
  auto path = split_target(head.target).path;
  if (path == kRpcPath) {
    // The RPC path takes its token only from the Authorization header.
    if (auto refused = auth::require_auth(auth_, head, false)) return Respond{std::move(*refused)};
    if (head.method != "POST") return Respond{method_not_allowed("POST")};
    if (auto refused = rpc::check_content_type(head.content_type)) {
      return Respond{std::move(*refused)};
    }
    return ReadRpcBody{};
  }
  if (path == kEventsPath) {
    // Only a GET may present its token in the query; a HEAD must use the header.
    if (auto refused = auth::require_auth(auth_, head, head.method == "GET")) {
      return Respond{std::move(*refused)};
    }
    if (head.method != "GET" && head.method != "HEAD") {
      return Respond{method_not_allowed("GET,HEAD")};
    }
    if (head.method == "HEAD") return Respond{sse::stream_head()};
    // The subscription starts here. The presented token goes with the stream so that it can be
    // checked again while the stream is open.
    return StreamEvents{state_.service->subscribe_events(), auth::presented_token(head, true)};
  }
  return Respond{web_assets::static_handler(*assets_, path, head.accept_encoding)};
}

bool Router::authorised(const RequestHead& head) const {
  // Uses the same token rules as route(), so a connection counts as authorised exactly when its
  // request would pass authentication.
  const bool query_token = head.method == "GET" && split_target(head.target).path == kEventsPath;
  return auth::token_accepted(auth_, auth::presented_token(head, query_token));
}

boost::asio::awaitable<Response> Router::rpc(std::string body) const {
  auto request = rpc::read_rpc_request(body);
  // A 400 or 422 from parsing is answered as built, and the dispatcher is not called.
  if (!request) co_return std::move(request.error());
  co_return co_await rpc::dispatch(state_, std::move(*request));
}

Router router(std::shared_ptr<kelvarin_management::service::ManagementService> service,
              auth::AuthSources auth) {
  return Router(state::AppState{std::move(service)}, std::move(auth));
}

}  // namespace kelvarin_http::handlers
