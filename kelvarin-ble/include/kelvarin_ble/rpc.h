// Management requests over BLE: the daemon's dispatcher, its errors turned
// into the BLE reply codes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "kelvarin_ble/protocol.h"
#include "kelvarin_management/dispatch.h"
#include "kelvarin_management/service.h"

namespace kelvarin_ble::rpc {

using RpcOutcome = std::expected<kelvarin_api::commands::ResultValue, protocol::RpcError>;

// method_not_found ("unknown method '{}'"), invalid_params, the code of the
// management error's kind with its message, or internal.
protocol::RpcError map_dispatch_error(const kelvarin_management::dispatch::RpcDispatchError& error);

// Runs one management method. The caller keeps `service` alive.
boost::asio::awaitable<RpcOutcome> dispatch_management(
    kelvarin_management::service::ManagementService& service, std::string method,
    nlohmann::json params);

}  // namespace kelvarin_ble::rpc
