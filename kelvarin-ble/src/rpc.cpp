#include "kelvarin_ble/rpc.h"

namespace kelvarin_ble::rpc {

using kelvarin_management::dispatch::RpcDispatchError;
using protocol::RpcError;
using protocol::RpcErrorCode;

RpcError map_dispatch_error(const RpcDispatchError& error) {
  switch (error.kind()) {
    case RpcDispatchError::Kind::MethodNotFound:
      return {RpcErrorCode::MethodNotFound, "unknown method '" + error.detail() + "'"};
    case RpcDispatchError::Kind::InvalidParams:
      return {RpcErrorCode::InvalidParams, error.detail()};
    case RpcDispatchError::Kind::Service: {
      const auto& service = *error.service_error();
      const auto code = static_cast<RpcErrorCode>(static_cast<int>(RpcErrorCode::NotFound) +
                                                  static_cast<int>(service.kind));
      return {code, service.message};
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
