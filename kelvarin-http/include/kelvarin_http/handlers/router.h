// The router: what a request becomes, decided from its head.
//
//   POST /api/v1/rpc     bearer token  -> the RPC handler (body read first)
//   GET  /api/v1/events  bearer token  -> the event stream (token may come
//                                         from the `token` query parameter)
//   anything else        no token      -> the console's files
//
// On the two API paths the token is checked first; a request with a valid
// token but another method is answered 405 (with Allow). Paths are matched
// exactly as sent, query excluded; unknown paths under /api/v1/ go to the
// console like any other.
//
// Threading: loop thread only; a Router is shared by every connection of
// one server and holds no mutable state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>

#include "kelvarin_http/auth.h"
#include "kelvarin_http/handlers/sse.h"
#include "kelvarin_http/message.h"
#include "kelvarin_http/state.h"
#include "kelvarin_http/web_assets.h"

namespace kelvarin_http::handlers {

inline constexpr std::string_view kRpcPath = "/api/v1/rpc";
inline constexpr std::string_view kEventsPath = "/api/v1/events";

// Answer at once with this response (401, 405, 415, or a console file). A
// request body, if any, is not needed.
struct Respond {
  Response response;
};
// Read the body (at most rpc::kBodyLimit bytes), then call Router::rpc.
struct ReadRpcBody {};
// Answer with sse::stream_head and stream events from this receiver. The
// receiver exists from the moment the request was routed.
struct StreamEvents {
  sse::EventReceiver events;
  // The token the stream was opened with; the stream ends when
  // auth::until_token_refused returns for it.
  std::optional<std::string> token;
};
using Plan = std::variant<Respond, ReadRpcBody, StreamEvents>;

class Router {
 public:
  Router(state::AppState state, auth::AuthSources auth,
         const web_assets::Assets& assets = web_assets::Assets::embedded());

  // What to do with a request whose head was read.
  Plan route(const RequestHead& head) const;

  // Whether the request presents a valid token (on the event stream also
  // in its query), whatever its path.
  bool authorised(const RequestHead& head) const;

  // The answer to an RPC request whose body was read in full.
  boost::asio::awaitable<Response> rpc(std::string body) const;

  const auth::AuthSources& auth_sources() const { return auth_; }

 private:
  state::AppState state_;
  auth::AuthSources auth_;
  const web_assets::Assets* assets_;
};

// Copies the state and the sources into a new router.
Router router(std::shared_ptr<kelvarin_management::service::ManagementService> service,
              auth::AuthSources auth);

}  // namespace kelvarin_http::handlers
