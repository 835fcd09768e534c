// Bearer-token authentication in front of the two API routes.
//
// A request passes when it presents a token equal to the configured static
// token, or to the token of the administrator claimed over BLE (read from
// the AdminAuthority at the moment of the request). An empty token counts as
// no token on either side, so "Bearer " with nothing after it never passes.
// Tokens are compared in constant time for a given presented length.
//
// The token is presented in the first Authorization header as "Bearer "
// (capital B, one blank) followed by the token, untrimmed; on the event
// stream only, a request without a usable header may present it in the
// first `token` query parameter instead (form-decoded: "%XX" escapes and
// "+" for a blank), because a browser's event source cannot set headers.
//
// Failures are answered 401 with {"error":"unauthorized","message":"Valid
// Bearer token required"} and leave no trace in the log.
//
// Pure functions, no I/O; the authority is called on the loop thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_http/message.h"
#include "kelvarin_management/auth.h"
#include "kelvarin_util/runtime/notifier.h"

namespace kelvarin_http::auth {

using kelvarin_management::auth::AdminAuthority;

// Told by whoever owns the authority that its administrator changed (a claim
// or a factory reset); each open event stream then checks its token again
// and ends when it is no longer accepted. Loop thread only.
class AuthorityChanges {
 public:
  explicit AuthorityChanges(boost::asio::any_io_executor loop) : changed_(std::move(loop)) {}
  void notify() { changed_.notify_all(); }
  boost::asio::awaitable<void> wait() { return changed_.wait(); }

 private:
  kelvarin_util::runtime::Notifier changed_;
};

// The two sources of valid tokens, copied into the router when it is built.
struct AuthSources {
  // The configured auth_token exactly as written (no trimming); none when
  // not configured. An empty text is treated like none.
  std::optional<std::string> static_token;
  // The claimed administrator's token; null when there is no authority.
  std::shared_ptr<const AdminAuthority> authority;
  // Where the authority reports changes; null: open streams are never
  // checked again.
  std::shared_ptr<AuthorityChanges> changes = nullptr;
};

// The token of an Authorization header value, or none when the value is not
// usable: only visible ASCII, blanks and tabs, at least 7 bytes, starting
// with exactly "Bearer ".
std::optional<std::string_view> bearer_token(std::string_view header_value);

// The form-decoded value of the first query parameter whose form-decoded
// name is "token"; none when there is no such parameter.
std::optional<std::string> query_token(std::string_view query);

// True when both texts are equal. The time taken depends only on the length
// of `presented`, never on where the texts differ or on `expected`'s length.
bool constant_time_equal(std::string_view presented, std::string_view expected);

// Whether `presented` matches the static token or, else, the authority's
// current token. None presented never passes, and neither does the empty
// text.
bool token_accepted(const AuthSources& sources, const std::optional<std::string>& presented);

// The token a request presents: its bearer token, else (when
// `allow_query_token`) its query's token; none without either.
std::optional<std::string> presented_token(const RequestHead& head, bool allow_query_token);

// Returns once `presented` is no longer accepted, checked now and after
// every reported change; never returns without `sources.changes`.
boost::asio::awaitable<void> until_token_refused(AuthSources sources,
                                                 std::optional<std::string> presented);

// The authentication step for a request on one of the API routes: nothing
// when it passes, else the 401 response. `allow_query_token` is true only
// for GET /api/v1/events.
std::optional<Response> require_auth(const AuthSources& sources, const RequestHead& head,
                                     bool allow_query_token);

// 401 {"error":"unauthorized","message":"Valid Bearer token required"}.
Response unauthorized();

}  // namespace kelvarin_http::auth
