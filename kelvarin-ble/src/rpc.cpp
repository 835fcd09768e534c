#include "kelvarin_ble/rpc.h"

#include "kelvarin_management/error_codes.h"
#include "kelvarin_util/names.h"

namespace kelvarin_ble::rpc {

using kelvarin_management::dispatch::RpcDispatchError;
using kelvarin_management::error_codes::kTransportCodes;
using kelvarin_management::types::ManagementErrorKind;
using protocol::RpcError;
using protocol::RpcErrorCode;

namespace {

// The BLE code of a management error kind is the one with the kind's wire name.
constexpr std::optional<RpcErrorCode> code_named_as(ManagementErrorKind kind) {
  return kelvarin_util::names::value_of<RpcErrorCode>(
      protocol::kRpcErrorCodeTexts, kelvarin_management::error_codes::codes_of(kind).name);
}

constexpr bool every_kind_has_a_code() {
  for (const auto& row : kTransportCodes) {
    if (!code_named_as(row.kind)) return false;
  }
  return true;
}
static_assert(every_kind_has_a_code(),
              "every management error kind needs a BLE code with the kind's wire name");

}  // namespace

RpcError map_dispatch_error(const RpcDispatchError& error) {
  switch (error.kind()) {
    case RpcDispatchError::Kind::MethodNotFound:
      return {RpcErrorCode::MethodNotFound, "unknown method '" + error.detail() + "'"};
    case RpcDispatchError::Kind::InvalidParams:
      return {RpcErrorCode::InvalidParams, error.detail()};
    case RpcDispatchError::Kind::Service: {
      const auto& service = *error.service_error();
      return {code_named_as(service.kind).value_or(RpcErrorCode::Internal), service.message};
    }
    case RpcDispatchError::Kind::Internal:
      break;
  }
  return {RpcErrorCode::Internal, error.detail()};
}

boost::asio::awaitable<RpcOutcome> dispatch_management(
    kelvarin_management::service::ManagementService& service, std::string method,
    nlohmann::json params) {
  auto result = co_await kelvarin_management::dispatch::dispatch_json(service, std::move(method),
                                                                      std::move(params));
  if (!result) co_return std::unexpected(map_dispatch_error(result.error()));
  co_return std::move(*result);
}

}  // namespace kelvarin_ble::rpc
