// The HTTP layer's own view of a request head and of a complete response,
// independent of the HTTP stack, so that routing, authentication, the RPC
// handler and the asset table are plain code (the stack lives only in
// server.cpp).
//
// Plain values; build and copy them anywhere.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_http {

// What the router needs of a request once its head has been read.
struct RequestHead {
  std::string method;  // as sent: "GET", "POST", or any other token
  std::string target;  // as sent: "/api/v1/events?token=…"
  // The first Authorization header's value; none when there is none.
  std::optional<std::string> authorization;
  // The first Content-Type header's value; none when there is none.
  std::optional<std::string> content_type;
  // Every Accept-Encoding header's value, joined by ", "; none when there is
  // none.
  std::optional<std::string> accept_encoding;
};

// The path and the query of a request target, both as sent (no decoding).
// The query is what follows the first "?", without it. An absolute-form
// target ("http://host/path") is reduced to its path.
struct Target {
  std::string_view path;
  std::string_view query;
};
Target split_target(std::string_view target);

// Whether `a` and `b` are the same text when ASCII letters are compared
// without letter case; every other byte must match exactly. (Beast's
// iequals reads a byte past the end of both texts when they differ only in
// letter case, so the HTTP layer compares with this.)
bool equal_ignoring_case(std::string_view a, std::string_view b);

// The value of the first field called `name` (letter case ignored) in a
// request head as it was received (request line, fields, empty line), with
// the blanks after the colon dropped and everything else kept, blanks at
// the end included: the HTTP parser trims those, but a bearer token is
// compared exactly as sent. None when there is no such field, or when its
// value is folded over several lines.
std::optional<std::string> raw_field_value(std::string_view head, std::string_view name);

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// A complete response: status, headers in the order they are written, body.
// Content-Length and the connection headers are added by the server.
struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body is this text instead of `body`: a text shared with
  // other responses (a kept answer of the management API), written from
  // where it is.
  std::shared_ptr<const std::string> shared_body = nullptr;
  // When set (and no shared text is), the body is this text instead of
  // `body`: a text that outlives every response, such as a file built into
  // the program, written from where it is.
  std::string_view static_body = {};

  // "Content-Type: text/plain; charset=utf-8" and the text.
  static Response text(int status, std::string body);
  // "Content-Type: application/json" and the JSON text.
  static Response json(int status, std::string body);
  // The same with a shared text.
  static Response json(int status, std::shared_ptr<const std::string> body);

  // The body as written: the shared text when there is one, else the
  // static text when there is one, else `body`.
  std::string_view body_text() const {
    if (shared_body) return *shared_body;
    if (static_body.data() != nullptr) return static_body;
    return body;
  }

  // The first header of that name (compared without letter case).
  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace kelvarin_http
