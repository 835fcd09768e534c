#include "kelvarin_api/commands.h"

#include <array>

#include "kelvarin_api/strict_json.h"

namespace kelvarin_api::commands {

namespace {

constexpr std::array<std::string_view, 11> kErrorCodeNames{
    "invalid_request", "method_not_found",  "invalid_params", "not_found",
    "bad_request",     "forbidden",         "conflict",       "unprocessable",
    "internal",        "permission_denied", "rate_limited",
};

namespace sj = strict_json;

constexpr std::array<sj::Field, 4> kRequestFields{{
    {"request_id", sj::Presence::Required},
    {"api_version", sj::Presence::Required},
    {"method", sj::Presence::Required},
    {"params", sj::Presence::Defaulted},
}};

constexpr sj::RecordShape kRequestShape{"struct Request", kRequestFields, false};

}  // namespace

std::string_view error_code_name(ErrorCode code) {
  return kErrorCodeNames[static_cast<std::size_t>(code)];
}

std::string_view client_role_name(ClientRole role) {
  switch (role) {
    case ClientRole::Shell:
      return "Shell";
    case ClientRole::Admin:
      return "Admin";
    case ClientRole::Observer:
      return "Observer";
  }
  return "Shell";
}

ResultValue ResultValue::from_text(std::string compact_json) {
  ResultValue v;
  v.value_ = std::move(compact_json);
  return v;
}

std::expected<void, std::string> ResultValue::append_to(std::string& out,
                                                        json_writer::Utf8Errors errors) const {
  if (const auto* text = std::get_if<std::string>(&value_)) {
    out += *text;
    return {};
  }
  const auto handler = errors == json_writer::Utf8Errors::Strict
                           ? nlohmann::json::error_handler_t::strict
                           : nlohmann::json::error_handler_t::replace;
  try {
    out += std::get<nlohmann::json>(value_).dump(-1, ' ', false, handler);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::string ResultValue::dump() const {
  std::string out;
  (void)append_to(out, json_writer::Utf8Errors::Replace);  // cannot fail when replacing
  return out;
}

nlohmann::json ResultValue::to_generic() const {
  if (const auto* text = std::get_if<std::string>(&value_)) return nlohmann::json::parse(*text);
  return std::get<nlohmann::json>(value_);
}

Response Response::ok(std::uint64_t request_id, ResultValue value) {
  return Response{request_id, kApiVersion, ResponseResult(std::move(value))};
}

Response Response::error(std::uint64_t request_id, ErrorCode code, std::string message) {
  return Response{request_id, kApiVersion, ResponseResult(ErrorInfo{code, std::move(message)})};
}

std::expected<std::string, std::string> write_response(const Response& response) {
  // The envelope's members in their order, written around the result. The
  // ok value is written as it is - a text already written, or the generic
  // value dumped (its objects in key order) - never copied into another
  // value first: for a state snapshot the copy cost as much as the writing.
  std::string line = "{\"request_id\":";
  line += std::to_string(response.request_id);
  line += ",\"api_version\":";
  line += std::to_string(response.api_version);
  line += ",\"result\":";
  if (const auto* value = std::get_if<ResultValue>(&response.result)) {
    line += "{\"ok\":";
    auto written = value->append_to(line, json_writer::Utf8Errors::Strict);
    if (!written) return std::unexpected(std::move(written.error()));
    line += '}';
  } else {
    const auto& err = std::get<ErrorInfo>(response.result);
    nlohmann::ordered_json info;
    info["code"] = error_code_name(err.code);
    info["message"] = err.message;
    line += "{\"err\":";
    try {
      line += info.dump();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    line += '}';
  }
  line += '}';
  return line;
}

std::expected<Request, std::string> read_request(std::string_view line) {
  auto doc = sj::parse(line);
  if (!doc) return std::unexpected(std::move(doc.error()));

  Request request;
  auto given = sj::read_record(*doc, kRequestShape,
                               [&](std::size_t field, const sj::Value& v) -> sj::Status {
                                 switch (field) {
                                   case 0: {
                                     auto id = sj::read_u64(v);
                                     if (!id) return std::unexpected(std::move(id.error()));
                                     request.request_id = *id;
                                     return {};
                                   }
                                   case 1: {
                                     auto version = sj::read_u32(v);
                                     if (!version)
                                       return std::unexpected(std::move(version.error()));
                                     request.api_version = *version;
                                     return {};
                                   }
                                   case 2: {
                                     auto method = sj::read_string(v);
                                     if (!method) return std::unexpected(std::move(method.error()));
                                     request.method = std::move(*method);
                                     return {};
                                   }
                                   default:
                                     request.params = sj::to_generic(v);
                                     return {};
                                 }
                               });
  if (!given) return std::unexpected(std::move(given.error()));
  return request;
}

}  // namespace kelvarin_api::commands
