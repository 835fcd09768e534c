/*
 * Decides whether a request carries an accepted token. presented_token takes the value after
 * "Bearer " from the Authorization header and, only when allowed and the header gave nothing, the
 * "token" query parameter. token_accepted compares that text with the static token and then with
 * the authority's current HTTP token. require_auth turns a refusal into the 401 JSON answer.
 * until_token_refused lets an open stream wait until its token stops being accepted, checking
 * again each time the change notifier wakes it.
 */
#include "kelvarin_http/auth.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "kelvarin_util/text.h"

namespace kelvarin_http::auth {

namespace {

using kelvarin_util::text::hex_value;

// Compared with letter case and exactly one blank, so "bearer x" is refused; with "Bearer  x" the
// token is " x".
constexpr std::string_view kScheme = "Bearer ";

// Space, tab and visible ASCII; any other byte (a control byte, DEL, non-ASCII) makes bearer_token
// refuse the whole header value.
bool usable_header_byte(unsigned char c) {
  return c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E);
}

// application/x-www-form-urlencoded decoding: "+" is a blank, "%XX" a byte;
// a "%" not followed by two hex digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string_view> bearer_token(std::string_view header_value) {
  for (unsigned char c : header_value) {
    if (!usable_header_byte(c)) return std::nullopt;
  }
  // "Bearer" with no blank gives none; "Bearer " gives an empty token, which token_accepted
  // refuses.
  if (header_value.size() < kScheme.size() || !header_value.starts_with(kScheme)) {
    return std::nullopt;
  }
  return header_value.substr(kScheme.size());
}

std::optional<std::string> query_token(std::string_view query) {
  // Pairs are split on "&", empty pairs are skipped, and a name without "=" has an empty value.
  // The first pair whose decoded name is "token" wins: "a=1&token=x%2By&token=z" gives "x+y".
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = pair.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (form_decode(name) == "token") return form_decode(value);
  }
  return std::nullopt;
}

bool constant_time_equal(std::string_view presented, std::string_view expected) {
  // Every byte of `presented` is looked at, against `expected` repeated, so
  // the time depends on the presented length only.
  std::uint8_t diff = presented.size() == expected.size() ? 0 : 1;
  // Length mismatch already set `diff`, so a prefix never matches. An empty expected token accepts
  // nothing, and returning here also keeps the modulo below from dividing by zero.
  if (expected.empty()) return false;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<std::uint8_t>(presented[i] ^ expected[i % expected.size()]);
  }
  return diff == 0;
}

bool token_accepted(const AuthSources& sources, const std::optional<std::string>& presented) {
  // An empty configured static token never matches, leaving only the administrator's token.
  if (!presented || presented->empty()) return false;
  if (sources.static_token && !sources.static_token->empty() &&
      constant_time_equal(*presented, *sources.static_token)) {
    return true;
  }
  if (sources.authority) {
    // Read on every call, so a changed administrator token counts from the next request on.
    auto admin = sources.authority->current_http_token();
    if (admin && !admin->empty() && constant_time_equal(*presented, *admin)) return true;
  }
  return false;
}

std::optional<std::string> presented_token(const RequestHead& head, bool allow_query_token) {
  std::optional<std::string> presented;
  // A header that is not a usable Bearer value leaves `presented` empty, so the query may still
  // supply the token.
  if (head.authorization) {
    if (auto token = bearer_token(*head.authorization)) presented.emplace(*token);
  }
  if (!presented && allow_query_token) presented = query_token(split_target(head.target).query);
  return presented;
}

boost::asio::awaitable<void> until_token_refused(AuthSources sources,
                                                 std::optional<std::string> presented) {
  // With no notifier the token is never checked again: the wait on a timer set to the largest time
  // point ends only by cancellation.
  if (!sources.changes) {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  while (token_accepted(sources, presented)) co_await sources.changes->wait();
}

std::optional<Response> require_auth(const AuthSources& sources, const RequestHead& head,
                                     bool allow_query_token) {
  if (token_accepted(sources, presented_token(head, allow_query_token))) return std::nullopt;
  return unauthorized();
}

Response unauthorized() {
  // ordered_json keeps "error" before "message" in the text.
  nlohmann::ordered_json body;
  body["error"] = "unauthorized";
  body["message"] = "Valid Bearer token required";
  return Response::json(401, body.dump());
}

}  // namespace kelvarin_http::auth
