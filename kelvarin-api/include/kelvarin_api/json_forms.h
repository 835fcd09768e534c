// JSON forms of the shared values of kelvarin_util (durations, timestamps,
// dates, identifiers) and the two roads on which values are written.
//
// Every value type of kelvarin_api converts to both generic JSON types
// through nlohmann's to_json hook:
//   nlohmann::ordered_json: members in declared order - events and stored
//     records are written from it;
//   nlohmann::json: members sorted by key - management method results.
// So `nlohmann::json j = view;` and `nlohmann::ordered_json o = view;` both
// work once this header (or types.h / events.h) and <nlohmann/json.hpp> are
// included; this header declares the JSON types only, so that the many
// sources that never build a generic value do not compile the JSON library.
// to_text()
// gives the compact text (no spaces, no line breaks; ill-formed UTF-8 in a
// text is replaced, so writing never fails).
//
// The strict readers here use kelvarin_api::strict_json and give its
// message vocabulary.
#pragma once

#include <concepts>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "kelvarin_api/strict_json.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

namespace kelvarin_api::json_forms {

template <class J>
concept JsonValue = std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>;

// Compact JSON text.
std::string to_text(const nlohmann::json& value);
std::string to_text(const nlohmann::ordered_json& value);

// Strict readers (see strict_json.h for the message forms).
// {"secs": u64, "nanos": u32}, both required ("struct Duration"); nanos of a
// second or more carry into the seconds.
strict_json::Result<kelvarin_util::time::Duration> read_duration(const strict_json::Value& v);
// An RFC 3339 string with any offset, converted to the local zone. Wrong
// kind: "invalid type: {}, expected an RFC 3339 formatted date and time
// string"; bad text: the date reader's message alone.
strict_json::Result<kelvarin_util::time::LocalDateTime> read_timestamp(const strict_json::Value& v);
// "YYYY-MM-DD". Wrong kind: "invalid type: {}, expected a formatted date
// string"; bad text: the date reader's message alone.
strict_json::Result<kelvarin_util::time::LocalDate> read_date(const strict_json::Value& v);
// The hyphenated UUID text. Wrong kind: "invalid type: {}, expected a UUID
// string"; bad text: "invalid value: string \"…\", expected a UUID string".
strict_json::Result<kelvarin_util::ids::SessionId> read_session_id(const strict_json::Value& v);
// Any string ("invalid type: {}, expected a string" otherwise).
strict_json::Result<kelvarin_util::ids::EntryId> read_entry_id(const strict_json::Value& v);
// Any string, through LimitSubject::from_str.
strict_json::Result<kelvarin_util::ids::LimitSubject> read_limit_subject(
    const strict_json::Value& v);

}  // namespace kelvarin_api::json_forms

// The to_json hooks must sit in the namespaces of the types they write.
namespace kelvarin_util::time {
template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const Duration& d);  // {"secs":…,"nanos":…}
template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const LocalDateTime& t);  // t.to_rfc3339()
template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const LocalDate& d);  // "YYYY-MM-DD"
}  // namespace kelvarin_util::time

namespace kelvarin_util::ids {
template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const SessionId& id);
template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const EntryId& id);
template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const GroupId& id);
template <kelvarin_api::json_forms::JsonValue J>
void to_json(J& j, const LimitSubject& s);
}  // namespace kelvarin_util::ids
