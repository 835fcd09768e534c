// The method dispatcher: the one table of management methods shared by
// every transport (local socket, HTTP, BLE). A method name and its JSON
// parameters become one call of a ManagementService operation, and its
// answer a JSON value.
//
// The methods are the tags of kelvarin_api::roles::ManagementMethods, the
// list the role table is made from too. The dispatcher adds to each tag its
// params record and its operation (one specialization per method in
// dispatch.cpp). The dispatcher's tables are made from that list, so a
// listed tag without its specialization does not compile, and a method is
// looked up by name, never by position.
//
// dispatch_json keeps no state and takes no lock; any number may run at
// once. It reads the parameters fully before calling anything, so a
// malformed request never reaches the service. It logs nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kelvarin_api/commands.h"
#include "kelvarin_api/roles.h"
#include "kelvarin_api/strict_json.h"
#include "kelvarin_management/error_codes.h"
#include "kelvarin_management/response_cache.h"
#include "kelvarin_management/service.h"
#include "kelvarin_management/types.h"
#include "kelvarin_util/kind_error.h"

namespace kelvarin_management::dispatch {

using kelvarin_management::types::ManagementError;

enum class RpcDispatchErrorKind : std::uint8_t {
  MethodNotFound,  // detail: the method name as received
  InvalidParams,   // detail: the params reader's message
  Service,         // the operation's ManagementError, unchanged; detail: its message
  Internal,        // detail: the JSON writer's message
};
// The text shown to clients: "unknown method '{}'", the reader's message,
// the operation's message or the writer's message.
inline constexpr std::string_view kRpcDispatchErrorMessages[] = {
    kelvarin_api::commands::kUnknownMethodMessage, "{}", "{}", "{}"};

class RpcDispatchError
    : public kelvarin_util::kind_error::KindError<RpcDispatchErrorKind, kRpcDispatchErrorMessages> {
 public:
  using Kind = RpcDispatchErrorKind;

  static RpcDispatchError method_not_found(std::string method) {
    return {Kind::MethodNotFound, std::move(method), {}};
  }
  static RpcDispatchError invalid_params(std::string message) {
    return {Kind::InvalidParams, std::move(message), {}};
  }
  static RpcDispatchError service(ManagementError error) {
    std::string text = error.message;
    return {Kind::Service, std::move(text), std::move(error)};
  }
  static RpcDispatchError internal(std::string message) {
    return {Kind::Internal, std::move(message), {}};
  }

  // The operation's error; set exactly for Service.
  const std::optional<ManagementError>& service_error() const { return service_; }

  friend bool operator==(const RpcDispatchError&, const RpcDispatchError&) = default;

 private:
  RpcDispatchError(Kind kind, std::string detail, std::optional<ManagementError> service)
      : KindError(kind, std::move(detail)), service_(std::move(service)) {}
  std::optional<ManagementError> service_;
};

// A dispatcher error as every transport writes it: its row of the error
// table (error_codes.h) and its message. The operation's errors take the row
// of their kind, the dispatcher's own kinds theirs (an internal failure the
// "internal" row).
struct WireError {
  const error_codes::TransportCodes& codes;
  std::string message;
};
WireError wire_error(const RpcDispatchError& error);

// The answer: a generic value, or (for the large answers) its text already
// written; see kelvarin_api::commands::ResultValue.
using DispatchResult = std::expected<kelvarin_api::commands::ResultValue, RpcDispatchError>;

// Matches `method` exactly against the method table, reads `params` into
// the method's parameter record (methods without one ignore it), fills the
// defaults (`at`: the clock's wall reading; `date`, `from`, `to`: that
// reading's date, each read separately; stop_current's `mode`: graceful),
// awaits the one operation and encodes its answer, every object with its
// keys in ascending order. `clock` defaults to the system clock
// (kelvarin_core::engine::system_clock()); it is read only for a default
// that is needed. The caller keeps `service` alive until the call completes.
boost::asio::awaitable<DispatchResult> dispatch_json(
    service::ManagementService& service, std::string method, nlohmann::json params,
    std::shared_ptr<kelvarin_core::engine::Clock> clock = nullptr);

// An answer as the transports write it: the dispatcher's value, or the
// shared text of a read method's answer (response_cache.h), the same bytes
// the value would give.
using response_cache::SharedText;
using Answer = std::variant<kelvarin_api::commands::ResultValue, SharedText>;
using SharedDispatchResult = std::expected<Answer, RpcDispatchError>;

// dispatch_json, except that the answers of the read methods (service_state,
// list_entries, get_entry, list_groups, current_session) come from the
// service's response cache when it has one and are kept there once built:
// a kept text is handed out as it is, never copied. Without a cache, or for
// any other method, the dispatcher's value. (dispatch_json answers from the
// cache too, with a copy of the text.) The cache's stamp is read from
// `clock` (default: the system clock), which must be the engine's.
boost::asio::awaitable<SharedDispatchResult> dispatch_shared(
    service::ManagementService& service, std::string method, nlohmann::json params,
    std::shared_ptr<kelvarin_core::engine::Clock> clock = nullptr);

// One method of the table as the dispatcher serves it.
struct MethodInfo {
  std::string_view name;
  kelvarin_api::roles::Access access;
  // The fields of its params record in declared (positional) order; empty
  // for a method without a record.
  std::span<const kelvarin_api::strict_json::Field> params;
};

// The method table: one row per tag of kelvarin_api::roles::ManagementMethods,
// in that order. Constant data; any thread.
std::span<const MethodInfo> method_table();

}  // namespace kelvarin_management::dispatch
