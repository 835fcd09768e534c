#include "kelvarin_store/audit.h"

#include <array>
#include <nlohmann/json.hpp>

#include "kelvarin_api/json_forms.h"
#include "kelvarin_api/strict_json.h"
#include "kelvarin_api/types.h"

namespace kelvarin_store::audit {
namespace {

namespace sj = kelvarin_api::strict_json;
using namespace kelvarin_api::json_forms;  // the readers of the shared values

constexpr std::array<std::string_view, 12> kTypeNames = {
    "service_started",  "service_stopped", "policy_loaded",    "session_started",
    "warning_issued",   "session_ended",   "tokens_adjusted",  "launch_denied",
    "session_extended", "config_reloaded", "client_connected", "client_disconnected",
};

// ---- writing ----

using Json = nlohmann::ordered_json;

template <class Kind>
void write_fields(Json&, const Kind&) {}

void write_fields(Json& j, const PolicyLoaded& e) {
  j["entry_count"] = e.entry_count;
}

void write_fields(Json& j, const SessionStarted& e) {
  j["session_id"] = e.session_id;
  j["entry_id"] = e.entry_id;
  j["label"] = e.label;
  j["deadline"] = e.deadline ? Json(*e.deadline) : Json(nullptr);
}

void write_fields(Json& j, const WarningIssued& e) {
  j["session_id"] = e.session_id;
  j["threshold_seconds"] = e.threshold_seconds;
}

void write_fields(Json& j, const SessionEnded& e) {
  j["session_id"] = e.session_id;
  j["entry_id"] = e.entry_id;
  j["reason"] = e.reason;
  j["duration"] = e.duration;
}

void write_fields(Json& j, const TokensAdjusted& e) {
  j["subject"] = e.subject;
  j["delta_seconds"] = e.delta_seconds;
  j["balance"] = e.balance;
}

void write_fields(Json& j, const LaunchDenied& e) {
  j["entry_id"] = e.entry_id;
  j["reasons"] = e.reasons;
}

void write_fields(Json& j, const SessionExtended& e) {
  j["session_id"] = e.session_id;
  j["extended_by"] = e.extended_by;
  j["new_deadline"] = e.new_deadline;
}

void write_fields(Json& j, const ConfigReloaded& e) {
  j["success"] = e.success;
}

void write_fields(Json& j, const ClientConnected& e) {
  j["client_id"] = e.client_id;
  j["role"] = e.role;
  j["uid"] = e.uid ? Json(*e.uid) : Json(nullptr);
}

void write_fields(Json& j, const ClientDisconnected& e) {
  j["client_id"] = e.client_id;
}

// ---- reading ----

// The kinds' bodies, read from the members after the tag or the array
// elements after the name.
class BodyReader {
 public:
  BodyReader(const sj::Tagged& tagged, std::string_view kind)
      : tagged_(tagged), name_("struct variant AuditEventType::" + std::string(kind)) {}

  // Reads the fields of `shape_fields` through `read` (called per field index).
  sj::Status read(std::span<const sj::Field> fields, const sj::FieldReader& read) const {
    const sj::RecordShape shape{name_, fields, false};
    sj::Result<std::vector<bool>> seen =
        tagged_.array_form
            ? sj::read_record_elements(tagged_.elements, shape, read,
                                       [&](std::size_t n) {
                                         return sj::invalid_length(
                                             n, sj::with_elements(name_, fields.size()));
                                       })
            : sj::read_record_members(tagged_.members, shape, read);
    if (!seen) return std::unexpected(std::move(seen.error()));
    return {};
  }

 private:
  const sj::Tagged& tagged_;
  std::string name_;
};

using Req = sj::Presence;

sj::Result<std::optional<LocalDateTime>> read_optional_timestamp(const sj::Value& v) {
  return sj::read_optional(v, &read_timestamp);
}

using sj::assign;

// Each kind's fields in order, and the reader of field `i`.

constexpr sj::Field kPolicyLoaded[] = {{"entry_count", Req::Required}};
sj::Status read_field(PolicyLoaded& e, std::size_t, const sj::Value& v) {
  return assign(sj::read_u64(v), e.entry_count);
}

constexpr sj::Field kSessionStarted[] = {{"session_id", Req::Required},
                                         {"entry_id", Req::Required},
                                         {"label", Req::Required},
                                         {"deadline", Req::Optional}};
sj::Status read_field(SessionStarted& e, std::size_t i, const sj::Value& v) {
  switch (i) {
    case 0:
      return assign(read_session_id(v), e.session_id);
    case 1:
      return assign(read_entry_id(v), e.entry_id);
    case 2:
      return assign(sj::read_string(v), e.label);
    default:
      return assign(read_optional_timestamp(v), e.deadline);
  }
}

constexpr sj::Field kWarningIssued[] = {{"session_id", Req::Required},
                                        {"threshold_seconds", Req::Required}};
sj::Status read_field(WarningIssued& e, std::size_t i, const sj::Value& v) {
  if (i == 0) return assign(read_session_id(v), e.session_id);
  return assign(sj::read_u64(v), e.threshold_seconds);
}

constexpr sj::Field kSessionEnded[] = {{"session_id", Req::Required},
                                       {"entry_id", Req::Required},
                                       {"reason", Req::Required},
                                       {"duration", Req::Required}};
sj::Status read_field(SessionEnded& e, std::size_t i, const sj::Value& v) {
  switch (i) {
    case 0:
      return assign(read_session_id(v), e.session_id);
    case 1:
      return assign(read_entry_id(v), e.entry_id);
    case 2:
      return assign(SessionEndReason::read(v), e.reason);
    default:
      return assign(read_duration(v), e.duration);
  }
}

constexpr sj::Field kTokensAdjusted[] = {
    {"subject", Req::Required}, {"delta_seconds", Req::Required}, {"balance", Req::Required}};
sj::Status read_field(TokensAdjusted& e, std::size_t i, const sj::Value& v) {
  switch (i) {
    case 0:
      return assign(read_limit_subject(v), e.subject);
    case 1:
      return assign(sj::read_i64(v), e.delta_seconds);
    default:
      return assign(read_duration(v), e.balance);
  }
}

constexpr sj::Field kLaunchDenied[] = {{"entry_id", Req::Required}, {"reasons", Req::Required}};
sj::Status read_field(LaunchDenied& e, std::size_t i, const sj::Value& v) {
  if (i == 0) return assign(read_entry_id(v), e.entry_id);
  return assign(sj::read_sequence(v, &sj::read_string), e.reasons);
}

constexpr sj::Field kSessionExtended[] = {
    {"session_id", Req::Required}, {"extended_by", Req::Required}, {"new_deadline", Req::Required}};
sj::Status read_field(SessionExtended& e, std::size_t i, const sj::Value& v) {
  switch (i) {
    case 0:
      return assign(read_session_id(v), e.session_id);
    case 1:
      return assign(read_duration(v), e.extended_by);
    default:
      return assign(read_timestamp(v), e.new_deadline);
  }
}

constexpr sj::Field kConfigReloaded[] = {{"success", Req::Required}};
sj::Status read_field(ConfigReloaded& e, std::size_t, const sj::Value& v) {
  return assign(sj::read_bool(v), e.success);
}

constexpr sj::Field kClientConnected[] = {
    {"client_id", Req::Required}, {"role", Req::Required}, {"uid", Req::Optional}};
sj::Status read_field(ClientConnected& e, std::size_t i, const sj::Value& v) {
  switch (i) {
    case 0:
      return assign(sj::read_string(v), e.client_id);
    case 1:
      return assign(sj::read_string(v), e.role);
    default:
      return assign(sj::read_optional(v, &sj::read_u32), e.uid);
  }
}

constexpr sj::Field kClientDisconnected[] = {{"client_id", Req::Required}};
sj::Status read_field(ClientDisconnected& e, std::size_t, const sj::Value& v) {
  return assign(sj::read_string(v), e.client_id);
}

// The body of a `Kind` named `name` with the fields `fields`.
template <class Kind>
sj::Result<AuditEventType> read_kind(const sj::Tagged& tagged, std::string_view name,
                                     std::span<const sj::Field> fields) {
  Kind kind;
  auto st = BodyReader(tagged, name).read(fields, [&](std::size_t i, const sj::Value& v) {
    return read_field(kind, i, v);
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return kind;
}

sj::Result<AuditEventType> read_body(const sj::Tagged& tagged) {
  switch (tagged.variant) {
    case 0:
    case 1: {
      if (tagged.array_form && !tagged.elements.empty()) {
        const char* kind = tagged.variant == 0 ? "ServiceStarted" : "ServiceStopped";
        return std::unexpected(sj::invalid_length(
            tagged.elements.size(), std::string("unit variant AuditEventType::") + kind));
      }
      if (tagged.variant == 0) return ServiceStarted{};
      return ServiceStopped{};
    }
    case 2:
      return read_kind<PolicyLoaded>(tagged, "PolicyLoaded", kPolicyLoaded);
    case 3:
      return read_kind<SessionStarted>(tagged, "SessionStarted", kSessionStarted);
    case 4:
      return read_kind<WarningIssued>(tagged, "WarningIssued", kWarningIssued);
    case 5:
      return read_kind<SessionEnded>(tagged, "SessionEnded", kSessionEnded);
    case 6:
      return read_kind<TokensAdjusted>(tagged, "TokensAdjusted", kTokensAdjusted);
    case 7:
      return read_kind<LaunchDenied>(tagged, "LaunchDenied", kLaunchDenied);
    case 8:
      return read_kind<SessionExtended>(tagged, "SessionExtended", kSessionExtended);
    case 9:
      return read_kind<ConfigReloaded>(tagged, "ConfigReloaded", kConfigReloaded);
    case 10:
      return read_kind<ClientConnected>(tagged, "ClientConnected", kClientConnected);
    default:
      return read_kind<ClientDisconnected>(tagged, "ClientDisconnected", kClientDisconnected);
  }
}

}  // namespace

std::string_view type_name(const AuditEventType& event) {
  return kTypeNames[event.index()];
}

std::string write_json(const AuditEventType& event) {
  Json j = Json::object();
  j["type"] = type_name(event);
  std::visit([&](const auto& kind) { write_fields(j, kind); }, event);
  return kelvarin_api::json_forms::to_text(j);
}

std::expected<AuditEventType, std::string> read_json(std::string_view text) {
  sj::Result<sj::Value> doc = sj::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr sj::TagShape kShape{"type", "internally tagged enum AuditEventType", kTypeNames,
                                       false};
  sj::Result<sj::Tagged> tagged = sj::read_tagged(*doc, kShape);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_body(*tagged);
}

AuditEvent AuditEvent::make(AuditEventType event) {
  return AuditEvent{0, kelvarin_util::time::now(), std::move(event)};
}

}  // namespace kelvarin_store::audit
