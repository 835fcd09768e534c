#pragma once

// Audit records: what the daemon did, appended to the store and never changed.
//
// An `AuditEvent` is a plain value owned by whoever made it until it is handed
// to `Store::append_audit`. Its kind and data are an `AuditEventType`, a
// variant of twelve kinds in a fixed order (the order of the reader's
// unknown-variant message). The stored form of a kind is one compact JSON
// object: "type" first, then the kind's fields in declaration order, absent
// optionals as null, timestamps RFC 3339 with "Z" at a zero offset.
//
// Everything here is pure and may be used from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvarin_api/types.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

namespace kelvarin_store::audit {

using kelvarin_api::types::SessionEndReason;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::ids::SessionId;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDateTime;

struct ServiceStarted {
  friend bool operator==(const ServiceStarted&, const ServiceStarted&) = default;
};
struct ServiceStopped {
  friend bool operator==(const ServiceStopped&, const ServiceStopped&) = default;
};
struct PolicyLoaded {
  std::uint64_t entry_count = 0;
  friend bool operator==(const PolicyLoaded&, const PolicyLoaded&) = default;
};
struct SessionStarted {
  SessionId session_id;
  EntryId entry_id;
  std::string label;
  std::optional<LocalDateTime> deadline;  // none: no time limit
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};
struct WarningIssued {
  SessionId session_id;
  std::uint64_t threshold_seconds = 0;
  friend bool operator==(const WarningIssued&, const WarningIssued&) = default;
};
struct SessionEnded {
  SessionId session_id;
  EntryId entry_id;
  SessionEndReason reason = kelvarin_api::types::end_reason::Expired{};
  Duration duration;
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
struct TokensAdjusted {
  LimitSubject subject;
  std::int64_t delta_seconds = 0;
  Duration balance;  // after the adjustment
  friend bool operator==(const TokensAdjusted&, const TokensAdjusted&) = default;
};
struct LaunchDenied {
  EntryId entry_id;
  std::vector<std::string> reasons;  // the reasons' debug texts, for people
  friend bool operator==(const LaunchDenied&, const LaunchDenied&) = default;
};
struct SessionExtended {
  SessionId session_id;
  Duration extended_by;
  LocalDateTime new_deadline;
  friend bool operator==(const SessionExtended&, const SessionExtended&) = default;
};
// Part of the stored format only; nothing appends it.
struct ConfigReloaded {
  bool success = false;
  friend bool operator==(const ConfigReloaded&, const ConfigReloaded&) = default;
};
struct ClientConnected {
  std::string client_id;  // the ClientId's text form
  std::string role;       // "Shell", "Admin" or "Observer"
  std::optional<std::uint32_t> uid;
  friend bool operator==(const ClientConnected&, const ClientConnected&) = default;
};
struct ClientDisconnected {
  std::string client_id;
  friend bool operator==(const ClientDisconnected&, const ClientDisconnected&) = default;
};
// New local connections of one user closed at their accept, over its
// budget of new connections, in one stretch: none was a client, so they
// are summed up here instead of a record each.
struct ConnectionsRefused {
  std::optional<std::uint32_t> uid;
  std::uint64_t count = 0;
  std::uint64_t lasted_ms = 0;  // from the first to the last of them
  friend bool operator==(const ConnectionsRefused&, const ConnectionsRefused&) = default;
};

using AuditEventType =
    std::variant<ServiceStarted, ServiceStopped, PolicyLoaded, SessionStarted, WarningIssued,
                 SessionEnded, TokensAdjusted, LaunchDenied, SessionExtended, ConfigReloaded,
                 ClientConnected, ClientDisconnected, ConnectionsRefused>;

// The JSON name of the kind: "service_started", "session_ended", ...
std::string_view type_name(const AuditEventType& event);

// The stored JSON text of the kind. Never fails (ill-formed UTF-8 in a text
// is replaced).
std::string write_json(const AuditEventType& event);

// Reads a stored JSON text back. "type" may stand anywhere; unknown members
// are ignored; a field given twice, a missing required field and a wrong
// value type are errors; the array form (name, then the fields in order) is
// accepted. The error is the reader's message, e.g. "missing field `type`".
std::expected<AuditEventType, std::string> read_json(std::string_view text);

struct AuditEvent {
  std::int64_t id = 0;  // the row id once stored; 0 before
  LocalDateTime timestamp;
  AuditEventType event;

  // A record of `event` made now (kelvarin_util::time::now), id 0. Every
  // record is made through it right before it is appended.
  static AuditEvent make(AuditEventType event);

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

}  // namespace kelvarin_store::audit
