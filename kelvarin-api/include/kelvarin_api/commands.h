// The local protocol's envelopes: one request line from a client, one
// response line back, the eleven error codes, and what the server knows
// about a connection.
//
// Plain values: copy them freely and use them from any thread. Reading and
// writing never throw; failures come back as values.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvarin_api/json_writer.h"

namespace kelvarin_api::commands {

// The protocol version this daemon speaks.
inline constexpr std::uint32_t kApiVersion = 1;

// The error codes of a response, in protocol order.
enum class ErrorCode : std::uint8_t {
  InvalidRequest,    // "invalid_request": api_version is not 1
  MethodNotFound,    // "method_not_found"
  InvalidParams,     // "invalid_params"
  NotFound,          // "not_found"
  BadRequest,        // "bad_request"
  Forbidden,         // "forbidden"
  Conflict,          // "conflict"
  Unprocessable,     // "unprocessable"
  Internal,          // "internal"
  PermissionDenied,  // "permission_denied": the client's role may not call the method
  RateLimited,       // "rate_limited"
};

// The snake_case wire names of the codes, in the codes' order.
inline constexpr std::string_view kErrorCodeNames[] = {
    "invalid_request", "method_not_found",  "invalid_params", "not_found",
    "bad_request",     "forbidden",         "conflict",       "unprocessable",
    "internal",        "permission_denied", "rate_limited",
};

// The snake_case wire name of the code.
std::string_view error_code_name(ErrorCode code);

// The message of a method no table serves, "{}" standing for the name as
// received; every transport answers it with "method_not_found".
inline constexpr std::string_view kUnknownMethodMessage = "unknown method '{}'";

struct ErrorInfo {
  ErrorCode code;
  std::string message;
  bool operator==(const ErrorInfo&) const = default;
};

// A method's value for {"ok": …}: nlohmann's generic value, or the compact
// text the direct writer (json_writer.h) already made of it - keys in
// ascending order, valid UTF-8 - which is then written as it is. The large
// answers come as text; both forms give the same response line.
class ResultValue {
 public:
  ResultValue(nlohmann::json value = nullptr)  // NOLINT: every generic value is one
      : value_(std::move(value)) {}
  // `compact_json` must be one compact JSON value that is valid UTF-8.
  static ResultValue from_text(std::string compact_json);

  bool is_text() const { return std::holds_alternative<std::string>(value_); }
  // Appends the compact text to `out`. A generic value with a text that is
  // not valid UTF-8: Strict fails with the JSON writer's message (`out` then
  // holds part of it), Replace replaces the bad bytes as dump() does.
  std::expected<void, std::string> append_to(std::string& out,
                                             json_writer::Utf8Errors errors) const;
  // The compact text, invalid UTF-8 replaced.
  std::string dump() const;
  // The generic value; a text is read back.
  nlohmann::json to_generic() const;

 private:
  std::variant<nlohmann::json, std::string> value_;
};

// {"ok": value} (null when the method returns nothing) or {"err": {...}}.
using ResponseResult = std::variant<ResultValue, ErrorInfo>;

struct Response {
  std::uint64_t request_id = 0;
  std::uint32_t api_version = kApiVersion;
  ResponseResult result;

  static Response ok(std::uint64_t request_id, ResultValue value = {});
  static Response error(std::uint64_t request_id, ErrorCode code, std::string message);
};

// One compact JSON object, members in the order request_id, api_version,
// result; no trailing newline. Fails only when a text in the response is not
// valid UTF-8; the error is the JSON writer's message.
std::expected<std::string, std::string> write_response(const Response& response);

struct Request {
  std::uint64_t request_id = 0;
  std::uint32_t api_version = 0;
  std::string method;
  nlohmann::json params;  // null when absent
};

// The most JSON values (every scalar and container, the params value itself
// included) that "params" may hold. The parameters of every method are a
// record of a few fields; a larger value is refused before it is built.
inline constexpr std::size_t kMaxParamsValues = 4096;

// Reads one request line (surrounding whitespace allowed). Accepts the object
// form {"request_id":…, "api_version":…, "method":…, "params":…} with unknown
// keys ignored, and the array form [request_id, api_version, method, params?].
// Rejects duplicate keys, missing required keys, values of the wrong type or
// range, "params" with more than kMaxParamsValues values ("params too large:
// more than 4096 JSON values"), and anything after the value. The error is
// the reader's message, e.g. "missing field `method`" or
// "invalid length 2, expected struct Request with 4 elements"; of several
// problems the first one met in the text (missing fields and the number of
// array elements are judged once the whole line has been read). A refused
// string longer than 1 KiB is quoted in the message up to there, then "…".
// Inside "params", a key given twice keeps its last value.
//
// Cost: at most one pass over the line, ending at the first problem; only
// "params" is built, nothing is kept of unknown keys' values.
std::expected<Request, std::string> read_request(std::string_view line);

// What a connection may be trusted with. The server gives Admin to root and
// to the daemon's own user when the peer is not one of the daemon's
// descendants (a launched program), Shell to everybody else; Observer is
// never given by the server today.
enum class ClientRole : std::uint8_t { Shell, Admin, Observer };

// "Shell", "Admin" or "Observer": the form logs and audit records show.
std::string_view client_role_name(ClientRole role);
// The same name on a stream (test failures show it).
std::ostream& operator<<(std::ostream& out, ClientRole role);

struct ClientInfo {
  std::optional<std::uint32_t> uid;  // absent when the peer's credentials could not be read
  ClientRole role = ClientRole::Shell;

  static ClientInfo make(ClientRole role) { return ClientInfo{std::nullopt, role}; }
  bool operator==(const ClientInfo&) const = default;
};

}  // namespace kelvarin_api::commands
