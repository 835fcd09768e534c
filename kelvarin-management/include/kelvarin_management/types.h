// The values of the management service that are its own: the error every
// failing operation returns, and the answer to a launch.
//
// Plain values; build and copy them anywhere, hand them to any task.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvarin_api/types.h"

namespace kelvarin_management::types {

using kelvarin_api::types::ReasonCode;
using kelvarin_util::time::LocalDateTime;

// The category of a failed management operation. What each transport writes
// for it is the table in kelvarin_management/error_codes.h.
enum class ManagementErrorKind : std::uint8_t {
  NotFound,       // "not_found", HTTP 404: no such entry, group, subject or session
  BadRequest,     // "bad_request", 400: well-formed but contradictory arguments
  Forbidden,      // "forbidden", 403: the restrictions in force do not allow the change
  Conflict,       // "conflict", 409: the request collides with the running state
  Unprocessable,  // "unprocessable", 422: impossible in the present configuration
  Internal,       // "internal", 500: a component underneath failed
};

// "not_found" …: the wire name the transports write.
std::string_view wire_name(ManagementErrorKind kind);
// The HTTP status of the kind: 404, 400, 403, 409, 422, 500.
int http_status(ManagementErrorKind kind);

// The error of every failing management operation: a kind and a sentence
// for a person, carried unchanged to every transport.
struct ManagementError {
  ManagementErrorKind kind = ManagementErrorKind::Internal;
  std::string message;

  static ManagementError not_found(std::string message) {
    return {ManagementErrorKind::NotFound, std::move(message)};
  }
  static ManagementError bad_request(std::string message) {
    return {ManagementErrorKind::BadRequest, std::move(message)};
  }
  static ManagementError forbidden(std::string message) {
    return {ManagementErrorKind::Forbidden, std::move(message)};
  }
  static ManagementError conflict(std::string message) {
    return {ManagementErrorKind::Conflict, std::move(message)};
  }
  static ManagementError unprocessable(std::string message) {
    return {ManagementErrorKind::Unprocessable, std::move(message)};
  }
  static ManagementError internal(std::string message) {
    return {ManagementErrorKind::Internal, std::move(message)};
  }

  friend bool operator==(const ManagementError&, const ManagementError&) = default;
};

// The answer to a launch.
//   {"Approved":{"deadline":"…"|null,"session_id":"…"}}
//   {"Denied":{"reasons":[…]}}
struct LaunchOutcome {
  struct Approved {
    std::string session_id;                 // hyphenated UUID text
    std::optional<LocalDateTime> deadline;  // none: the session has no time limit
    friend bool operator==(const Approved&, const Approved&) = default;
  };
  struct Denied {
    std::vector<ReasonCode> reasons;  // the engine's, in its order
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  std::variant<Approved, Denied> value;

  bool approved() const { return std::holds_alternative<Approved>(value); }
  friend bool operator==(const LaunchOutcome&, const LaunchOutcome&) = default;
};

// Sorted-key JSON form (method results).
void to_json(nlohmann::json& j, const LaunchOutcome& outcome);

}  // namespace kelvarin_management::types
