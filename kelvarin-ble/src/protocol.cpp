/*
 * Decodes request envelopes and claim parameters from JSON with strict shape checks, and encodes
 * response envelopes. read_record passes the field callback an index into the field table, so the
 * switch cases follow the order of kRequestFields. Responses are written by hand, as
 * {"id":N,"result":...} or {"id":N,"error":{"code":"...","message":"..."}}.
 */
#include "kelvarin_ble/protocol.h"

#include <array>
#include <nlohmann/json.hpp>

#include "kelvarin_api/json_writer.h"
#include "kelvarin_util/names.h"

namespace kelvarin_ble::protocol {
namespace sj = kelvarin_api::strict_json;

namespace {

constexpr std::array<sj::Field, 3> kRequestFields = {
    sj::Field{"id", sj::Presence::Required},
    sj::Field{"method", sj::Presence::Required},
    sj::Field{"params", sj::Presence::Defaulted},
};
constexpr sj::RecordShape kRequestShape{"struct RpcRequest", kRequestFields};

constexpr std::array<sj::Field, 1> kClaimFields = {sj::Field{"device_name", sj::Presence::Required}};
constexpr sj::RecordShape kClaimShape{"struct ClaimParams", kClaimFields};

}  // namespace

std::expected<RpcRequest, std::string> read_rpc_request(std::string_view payload) {
  auto doc = sj::parse(payload);
  if (!doc) return std::unexpected(std::move(doc.error()));
  RpcRequest request;
  auto seen = sj::read_record(
      *doc, kRequestShape,
      [&](std::size_t field, const sj::Value& v) -> sj::Status {
        switch (field) {
          case 0: return sj::assign(sj::read_u32(v), request.id);
          case 1: return sj::assign(sj::read_string(v), request.method);
          // Index 2 is params, which is kept as a raw value for method-specific decoding such as
          // read_claim_params.
          default: request.params = v; return {};
        }
      },
      [](std::size_t n) { return sj::invalid_length(n, "struct RpcRequest with 3 elements"); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return request;
}

std::expected<ClaimParams, std::string> read_claim_params(const sj::Value& params) {
  ClaimParams out;
  auto seen = sj::read_record(
      params, kClaimShape,
      [&](std::size_t, const sj::Value& v) -> sj::Status {
        // kClaimShape has one field, so every callback is for device_name and the index can be
        // ignored.
        return sj::assign(sj::read_string(v), out.device_name);
      },
      [](std::size_t n) { return sj::invalid_length(n, "struct ClaimParams with 1 element"); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return out;
}

std::string_view error_code_text(RpcErrorCode code) {
  return kelvarin_util::names::name_of(kRpcErrorCodeTexts, code);
}

std::expected<std::string, std::string> write_rpc_response(const RpcResponse& response) {
  // The id is written as a plain decimal number.
  std::string out = "{\"id\":" + std::to_string(response.id);
  if (const auto* value = std::get_if<kelvarin_api::commands::ResultValue>(&response.outcome)) {
    out += ",\"result\":";
    auto appended = value->append_to(out, kelvarin_api::json_writer::Utf8Errors::Strict);
    if (!appended) return std::unexpected(std::move(appended.error()));
  } else {
    const auto& error = std::get<RpcError>(response.outcome);
    out += ",\"error\":{\"code\":\"";
    out += error_code_text(error.code);
    out += "\",\"message\":";
    try {
      // The strict error handler makes invalid UTF-8 in the message throw. The exception is
      // returned as an error instead of emitting malformed JSON, and -1 gives compact output.
      out += nlohmann::json(error.message).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace kelvarin_ble::protocol
