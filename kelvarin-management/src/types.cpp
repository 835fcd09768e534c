/*
 * Looks up a management error kind's wire name and HTTP status in the shared error-code table, and
 * writes a launch outcome as a JSON object keyed by its variant, Approved or Denied.
 */
#include "kelvarin_management/types.h"

#include <nlohmann/json.hpp>

#include "kelvarin_management/error_codes.h"

namespace kelvarin_management::types {

std::string_view wire_name(ManagementErrorKind kind) {
  return error_codes::codes_of(kind).name;
}

int http_status(ManagementErrorKind kind) { return error_codes::codes_of(kind).http_status; }

void to_json(nlohmann::json& j, const LaunchOutcome& outcome) {
  j = nlohmann::json::object();
  if (const auto* approved = std::get_if<LaunchOutcome::Approved>(&outcome.value)) {
    nlohmann::json body = nlohmann::json::object();
    body["session_id"] = approved->session_id;
    body["deadline"] = approved->deadline ? nlohmann::json(*approved->deadline) : nullptr;
    j["Approved"] = std::move(body);
    return;
  }
  // Anything not Approved is read as Denied; the reasons keep their order, each written by its own
  // JSON conversion.
  const auto& denied = std::get<LaunchOutcome::Denied>(outcome.value);
  nlohmann::json reasons = nlohmann::json::array();
  for (const ReasonCode& r : denied.reasons) reasons.push_back(nlohmann::json(r));
  j["Denied"] = nlohmann::json{{"reasons", std::move(reasons)}};
}

}  // namespace kelvarin_management::types
