/*
 * Turns management dispatch errors into BLE RPC errors by matching wire names, and runs one
 * management call for the BLE transport, so callers only ever see protocol RpcError values.
 */
#include "kelvarin_ble/rpc.h"

#include "kelvarin_management/error_codes.h"
#include "kelvarin_util/names.h"

namespace kelvarin_ble::rpc {

using kelvarin_management::dispatch::RpcDispatchError;
using kelvarin_management::error_codes::kTransportCodes;
using protocol::RpcError;
using protocol::RpcErrorCode;

namespace {

// The BLE code of a row of the error table is the one with the row's wire name.
constexpr std::optional<RpcErrorCode> code_named_as(std::string_view name) {
  return kelvarin_util::names::value_of<RpcErrorCode>(protocol::kRpcErrorCodeTexts, name);
}

// Evaluated at compile time by the static_assert below, so a table row whose wire name has no
// RpcErrorCode text fails the build.
constexpr bool every_row_has_a_code() {
  for (const auto& row : kTransportCodes) {
    if (!code_named_as(row.name)) return false;
  }
  return true;
}
static_assert(every_row_has_a_code(),
              "every row of the error table needs a BLE code with the row's wire name");

}  // namespace

RpcError map_dispatch_error(const RpcDispatchError& error) {
  auto wire = kelvarin_management::dispatch::wire_error(error);
  // A wire name with no matching BLE code falls back to Internal. The message text is passed on
  // unchanged.
  return {code_named_as(wire.codes.name).value_or(RpcErrorCode::Internal), std::move(wire.message)};
}

boost::asio::awaitable<RpcOutcome> dispatch_management(
    kelvarin_management::service::ManagementService& service, std::string method,
    nlohmann::json params) {
  auto result = co_await kelvarin_management::dispatch::dispatch_json(service, std::move(method),
                                                                      std::move(params));
  // Only the error side is converted; a successful result is passed through as is.
  if (!result) co_return std::unexpected(map_dispatch_error(result.error()));
  co_return std::move(*result);
}

}  // namespace kelvarin_ble::rpc
