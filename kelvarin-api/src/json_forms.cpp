/*
 * Reads and writes the JSON forms of time values and ids. Each read_ function takes a strict_json
 * value and returns the parsed value or an error message in the strict reader's wording. The
 * to_json templates sit in the namespaces of their types so that nlohmann finds them by
 * argument-dependent lookup, and each is instantiated for both json and ordered_json. A duration
 * is an object of secs and nanos, timestamps and dates are strings, and ids are written as their
 * string forms.
 */
#include "kelvarin_api/json_forms.h"

#include <nlohmann/json.hpp>

namespace kelvarin_api::json_forms {

namespace sj = strict_json;
using kelvarin_util::time::Duration;

std::string to_text(const nlohmann::json& value) {
  // Compact output with no indentation; invalid UTF-8 is replaced rather than raising an
  // exception.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

sj::Result<Duration> read_duration(const sj::Value& v) {
  static constexpr sj::Field kFields[] = {{"secs"}, {"nanos"}};
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  // f is the index in kFields of the field being read: 0 for secs, 1 for nanos.
  auto seen = sj::read_record(v, {"struct Duration", kFields},
                              [&](std::size_t f, const sj::Value& x) -> sj::Status {
                                if (f == 0) {
                                  auto r = sj::read_u64(x);
                                  if (!r) return std::unexpected(r.error());
                                  secs = *r;
                                } else {
                                  auto r = sj::read_u32(x);
                                  if (!r) return std::unexpected(r.error());
                                  nanos = *r;
                                }
                                return {};
                              });
  // A failed field read or a malformed record returns the strict reader's message unchanged.
  if (!seen) return std::unexpected(seen.error());
  // nanos is not checked to be under one second; it is simply added to secs through Duration's own
  // addition.
  return Duration::from_secs(secs) + Duration::from_nanos(nanos);
}

sj::Result<kelvarin_util::time::LocalDateTime> read_timestamp(const sj::Value& v) {
  // The type is checked first, so a non-string gets invalid_type, while a badly formed string gets
  // the error from parse_rfc3339.
  if (!v.is_string()) {
    return std::unexpected(sj::invalid_type(v, "an RFC 3339 formatted date and time string"));
  }
  return kelvarin_util::time::LocalDateTime::parse_rfc3339(v.as_string());
}

sj::Result<kelvarin_util::time::LocalDate> read_date(const sj::Value& v) {
  if (!v.is_string()) return std::unexpected(sj::invalid_type(v, "a formatted date string"));
  return kelvarin_util::time::LocalDate::parse(v.as_string());
}

sj::Result<kelvarin_util::ids::SessionId> read_session_id(const sj::Value& v) {
  if (!v.is_string()) return std::unexpected(sj::invalid_type(v, "a UUID string"));
  auto id = kelvarin_util::ids::SessionId::parse(v.as_string());
  // An invalid UUID string gets invalid_value quoting the value, not the parser's own message.
  if (!id) return std::unexpected(sj::invalid_value(sj::describe(v), "a UUID string"));
  return *id;
}

sj::Result<kelvarin_util::ids::EntryId> read_entry_id(const sj::Value& v) {
  auto s = sj::read_string(v);
  if (!s) return std::unexpected(s.error());
  // Any string is accepted as an entry id; no format is checked.
  return kelvarin_util::ids::EntryId(std::move(*s));
}

sj::Result<kelvarin_util::ids::LimitSubject> read_limit_subject(const sj::Value& v) {
  auto s = sj::read_string(v);
  if (!s) return std::unexpected(s.error());
  // Turning the read string into a subject is left entirely to LimitSubject::from_str.
  return kelvarin_util::ids::LimitSubject::from_str(*s);
}

}  // namespace kelvarin_api::json_forms

namespace kelvarin_util::time {

template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const Duration& d) {
  // Resets j to an empty object first, so any earlier content is replaced; ordered_json keeps secs
  // before nanos.
  j = J::object();
  j["secs"] = d.secs;
  j["nanos"] = d.nanos;
}

template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const LocalDateTime& t) {
  // The timestamp is written as its RFC 3339 text, the same form read_timestamp parses.
  j = t.to_rfc3339();
}

template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const LocalDate& d) {
  j = d.to_string();
}

template void to_json(nlohmann::json&, const Duration&);
template void to_json(nlohmann::ordered_json&, const Duration&);
template void to_json(nlohmann::json&, const LocalDateTime&);
template void to_json(nlohmann::ordered_json&, const LocalDateTime&);
template void to_json(nlohmann::json&, const LocalDate&);
template void to_json(nlohmann::ordered_json&, const LocalDate&);

}  // namespace kelvarin_util::time

namespace kelvarin_util::ids {

template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const SessionId& id) {
  j = id.to_string();
}
template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const EntryId& id) {
  // EntryId and GroupId are written as their raw value, while SessionId and LimitSubject go
  // through to_string.
  j = id.value;
}
template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const GroupId& id) {
  j = id.value;
}
template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const LimitSubject& s) {
  j = s.to_string();
}

// Both json types are instantiated for every id type, matching the time instantiations above.
template void to_json(nlohmann::json&, const SessionId&);
template void to_json(nlohmann::ordered_json&, const SessionId&);
template void to_json(nlohmann::json&, const EntryId&);
template void to_json(nlohmann::ordered_json&, const EntryId&);
template void to_json(nlohmann::json&, const GroupId&);
template void to_json(nlohmann::ordered_json&, const GroupId&);
template void to_json(nlohmann::json&, const LimitSubject&);
template void to_json(nlohmann::ordered_json&, const LimitSubject&);

}  // namespace kelvarin_util::ids
