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

Response Response::ok(std::uint64_t request_id, nlohmann::json value) {
  return Response{request_id, kApiVersion, ResponseResult(std::move(value))};
}

Response Response::error(std::uint64_t request_id, ErrorCode code, std::string message) {
  return Response{request_id, kApiVersion, ResponseResult(ErrorInfo{code, std::move(message)})};
}

std::expected<std::string, std::string> write_response(const Response& response) {
  // The envelope's members in their order, written around the result. The ok
  // value is the generic JSON value and is written as it is (its objects in
  // key order), without copying it into another value first: for a state
  // snapshot the copy cost as much as the writing.
  std::string line = "{\"request_id\":";
  line += std::to_string(response.request_id);
  line += ",\"api_version\":";
  line += std::to_string(response.api_version);
  line += ",\"result\":";
  try {
    if (const auto* value = std::get_if<nlohmann::json>(&response.result)) {
      line += "{\"ok\":";
      line += value->dump();
      line += '}';
    } else {
      const auto& err = std::get<ErrorInfo>(response.result);
      nlohmann::ordered_json info;
      info["code"] = error_code_name(err.code);
      info["message"] = err.message;
      line += "{\"err\":";
      line += info.dump();
      line += '}';
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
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
