/*
 * Handles one RPC call from its headers to its answer. It checks the Content-Type, builds the
 * plain-text refusals for bodies that cannot be read, and parses the body strictly into a method
 * name and raw params. It then calls the dispatcher and turns its result or error into a JSON
 * response. The router calls check_content_type before the body is read, and read_rpc_request and
 * dispatch after it.
 */
#include "kelvarin_http/handlers/rpc.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "kelvarin_api/strict_json.h"

namespace kelvarin_http::handlers::rpc {

namespace sj = kelvarin_api::strict_json;
using kelvarin_management::dispatch::RpcDispatchError;

namespace {

constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";
constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDataPrefix =
    "Failed to deserialize the JSON body into the target type: ";

// Strips only blanks and tabs; a text made only of them gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The callback in read_rpc_request tells fields apart by index: 0 is "method" and anything else is
// "params". Reordering this array changes which field is read as which.
constexpr std::array<sj::Field, 2> kRequestFields{{
    {"method", sj::Presence::Required},
    {"params", sj::Presence::Defaulted},
}};
constexpr sj::RecordShape kRequestShape{"struct RpcRequest", kRequestFields, false};

Response unprocessable(std::string_view description) {
  return Response::text(422, std::string(kDataPrefix) + std::string(description));
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // "Application/JSON; charset=utf-8" becomes "application/json" and is accepted.
  // "application/vnd.x+json" is accepted too.
  auto media = lower(trim(content_type.substr(0, content_type.find(';'))));
  auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(media).substr(0, slash);
  std::string_view subtype = std::string_view(media).substr(slash + 1);
  if (type != "application") return false;
  // The size check refuses "application/+json", whose subtype has nothing before "+json".
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::optional<Response> check_content_type(const std::optional<std::string>& content_type) {
  if (content_type && is_json_content_type(*content_type)) return std::nullopt;
  return Response::text(415, "Expected request with `Content-Type: application/json`");
}

Response body_too_large() {
  return Response::text(413, std::string(kBufferPrefix) + "length limit exceeded");
}

Response body_unreadable(std::string_view cause) {
  return Response::text(400, std::string(kBufferPrefix) + std::string(cause));
}

std::expected<RpcRequest, Response> read_rpc_request(std::string_view body) {
  auto doc = sj::parse(body);
  if (!doc) return std::unexpected(Response::text(400, std::string(kSyntaxPrefix) + doc.error()));
  // Valid JSON that is not an object, such as an array or a number, is a 422 and not a 400.
  if (!doc->is_object()) {
    return std::unexpected(unprocessable(sj::invalid_type(*doc, kRequestShape.name)));
  }
  RpcRequest request;
  auto seen = sj::read_record(*doc, kRequestShape, [&](std::size_t field, const sj::Value& v) {
    if (field == 0) {
      auto method = sj::read_string(v);
      // The reader's description gets a "method: " prefix, so the 422 text names the field.
      if (!method) return sj::Status(std::unexpect, "method: " + method.error());
      request.method = std::move(*method);
    } else {
      request.params = sj::to_generic(v);
    }
    return sj::Status();
  });
  // A missing "method", or any other refusal from read_record, gives 422 with its description.
  if (!seen) return std::unexpected(unprocessable(seen.error()));
  return request;
}

Response rpc_error(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = code;
  body["message"] = message;
  return Response::json(status,
                        body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response error_response(const RpcDispatchError& error) {
  // wire_error supplies both the HTTP status and the error name.
  const auto wire = kelvarin_management::dispatch::wire_error(error);
  return rpc_error(wire.codes.http_status, wire.codes.name, wire.message);
}

boost::asio::awaitable<Response> dispatch(state::AppState state, RpcRequest request) {
  namespace dispatch = kelvarin_management::dispatch;
  // The copied AppState holds a shared_ptr to the service, which keeps it alive across this
  // suspension.
  auto result = co_await dispatch::dispatch_shared(*state.service, std::move(request.method),
                                                   std::move(request.params));
  if (!result) co_return error_response(result.error());
  // A kept answer's text is shared, not copied, into the response.
  if (auto* text = std::get_if<dispatch::SharedText>(&*result)) {
    co_return Response::json(200, std::move(*text));
  }
  // The only other alternative is a ResultValue, which is written out as compact JSON.
  co_return Response::json(200, std::get<kelvarin_api::commands::ResultValue>(*result).dump());
}

}  // namespace kelvarin_http::handlers::rpc
