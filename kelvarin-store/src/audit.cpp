/*
 * Turns audit events into JSON text and back. Each kind's Shape gives its stored "type" tag, the
 * name used in reader messages, and its members in write order. write_json writes "type" and then
 * each member through to_value. read_json parses the text, matches the tag against kTypeNames, and
 * picks the kind's reader by its variant index. That reader reads each member through read_member
 * and the read_as overloads, chosen by the member's C++ type.
 */
#include "kelvarin_store/audit.h"

#include <array>
#include <nlohmann/json.hpp>
#include <tuple>
#include <type_traits>

#include "kelvarin_api/json_forms.h"
#include "kelvarin_api/strict_json.h"
#include "kelvarin_api/types.h"
#include "kelvarin_util/names.h"

namespace kelvarin_store::audit {
namespace {

namespace sj = kelvarin_api::strict_json;
namespace jf = kelvarin_api::json_forms;
using Json = nlohmann::ordered_json;

// ---- how one member is written and read ----
// Written through the to_json hooks of json_forms.h / types.h; an absent
// optional is null. Read with the strict readers, whose messages are part of
// the stored format's contract.

template <class T>
Json to_value(const T& v) {
  // Goes through the type's to_json hook, so a member type without one fails to compile here
  // rather than at run time.
  return Json(v);
}
template <class T>
Json to_value(const std::optional<T>& v) {
  // An absent optional is written as an explicit null, not left out, so a written object always
  // has every member's key.
  return v ? Json(*v) : Json(nullptr);
}

// An empty tag that picks a read_as overload by the type to produce. The overloads differ only in
// their return type, so this tag is what tells them apart.
template <class T>
struct Type {};

// True only for std::optional members. Member::presence uses it to mark those fields as ones that
// may be missing.
template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

// One overload per member type, each handing off to its strict or json_forms reader. Adding a
// member of a new type needs a new overload here.
sj::Result<std::uint64_t> read_as(const sj::Value& v, Type<std::uint64_t>) {
  return sj::read_u64(v);
}
sj::Result<std::int64_t> read_as(const sj::Value& v, Type<std::int64_t>) {
  return sj::read_i64(v);
}
sj::Result<std::uint32_t> read_as(const sj::Value& v, Type<std::uint32_t>) {
  return sj::read_u32(v);
}
sj::Result<bool> read_as(const sj::Value& v, Type<bool>) {
  return sj::read_bool(v);
}
sj::Result<std::string> read_as(const sj::Value& v, Type<std::string>) {
  return sj::read_string(v);
}
sj::Result<SessionId> read_as(const sj::Value& v, Type<SessionId>) {
  return jf::read_session_id(v);
}
sj::Result<EntryId> read_as(const sj::Value& v, Type<EntryId>) {
  return jf::read_entry_id(v);
}
sj::Result<LimitSubject> read_as(const sj::Value& v, Type<LimitSubject>) {
  return jf::read_limit_subject(v);
}
sj::Result<Duration> read_as(const sj::Value& v, Type<Duration>) {
  return jf::read_duration(v);
}
sj::Result<LocalDateTime> read_as(const sj::Value& v, Type<LocalDateTime>) {
  return jf::read_timestamp(v);
}
// The end reason reads itself, through its own read function.
sj::Result<SessionEndReason> read_as(const sj::Value& v, Type<SessionEndReason>) {
  return SessionEndReason::read(v);
}

// Declared ahead because they and read_one call each other: read_one picks one of these for
// optional or vector targets, and they call read_one for the element type.
template <class T>
sj::Result<std::optional<T>> read_as(const sj::Value& v, Type<std::optional<T>>);
template <class T>
sj::Result<std::vector<T>> read_as(const sj::Value& v, Type<std::vector<T>>);

template <class T>
sj::Result<T> read_one(const sj::Value& v) {
  // Nested types resolve recursively. For example, std::optional<std::vector<EntryId>> goes
  // through read_optional, then read_sequence, then read_entry_id.
  return read_as(v, Type<T>{});
}
template <class T>
sj::Status read_into(const sj::Value& v, T& out) {
  // Reads straight into the member that `out` refers to, giving back only a status.
  return sj::assign(read_one<T>(v), out);
}
template <class T>
sj::Result<std::optional<T>> read_as(const sj::Value& v, Type<std::optional<T>>) {
  // An optional's inner value is read with read_one<T>, so any type that read_as handles can be
  // optional.
  return sj::read_optional(v, &read_one<T>);
}
template <class T>
sj::Result<std::vector<T>> read_as(const sj::Value& v, Type<std::vector<T>>) {
  return sj::read_sequence(v, &read_one<T>);
}

// ---- the kinds ----

// One member of a kind: its JSON name and where it lives. An optional member
// may be missing from a stored object.
template <class Kind, class T>
struct Member {
  // Used both as the written JSON key and as the reader's field name, so the two always agree.
  std::string_view name;
  T Kind::*member;

  // The presence is fixed by the member's type: an optional member is Optional, any other member
  // is Required.
  static constexpr sj::Presence presence() {
    return kIsOptional<T> ? sj::Presence::Optional : sj::Presence::Required;
  }
};
// Deduction guide, so a Shape can write Member{"x", &Kind::x} and get Kind and T from the pointer
// to member.
template <class Kind, class T>
Member(std::string_view, T Kind::*) -> Member<Kind, T>;

// What a kind is: its stored "type", its name in the reader's messages and
// its members in the order they are written. The kinds' order is the
// variant's; the reader's unknown-variant message lists them in it.
template <class Kind>
struct Shape;

// Kinds with no data share an empty member tuple, so kMemberCount is 0 for them and read_kind
// takes its unit branch.
template <class Kind>
struct UnitShape {
  static constexpr std::tuple<> members{};
};

// These "type" strings are what stored records carry. Changing one would leave records already
// stored unreadable under their old tag.
template <>
struct Shape<ServiceStarted> : UnitShape<ServiceStarted> {
  static constexpr std::string_view type = "service_started";
  static constexpr std::string_view name = "ServiceStarted";
};
template <>
struct Shape<ServiceStopped> : UnitShape<ServiceStopped> {
  static constexpr std::string_view type = "service_stopped";
  static constexpr std::string_view name = "ServiceStopped";
};
template <>
struct Shape<PolicyLoaded> {
  static constexpr std::string_view type = "policy_loaded";
  static constexpr std::string_view name = "PolicyLoaded";
  // The tuple's order is both the order members are written and the field index read_member is
  // handed.
  static constexpr std::tuple members{Member{"entry_count", &PolicyLoaded::entry_count}};
};
template <>
struct Shape<SessionStarted> {
  static constexpr std::string_view type = "session_started";
  static constexpr std::string_view name = "SessionStarted";
  static constexpr std::tuple members{
      Member{"session_id", &SessionStarted::session_id},
      Member{"entry_id", &SessionStarted::entry_id},
      Member{"label", &SessionStarted::label},
      Member{"deadline", &SessionStarted::deadline},
  };
};
template <>
struct Shape<WarningIssued> {
  static constexpr std::string_view type = "warning_issued";
  static constexpr std::string_view name = "WarningIssued";
  static constexpr std::tuple members{
      Member{"session_id", &WarningIssued::session_id},
      Member{"threshold_seconds", &WarningIssued::threshold_seconds},
  };
};
template <>
struct Shape<SessionEnded> {
  static constexpr std::string_view type = "session_ended";
  static constexpr std::string_view name = "SessionEnded";
  static constexpr std::tuple members{
      Member{"session_id", &SessionEnded::session_id},
      Member{"entry_id", &SessionEnded::entry_id},
      Member{"reason", &SessionEnded::reason},
      Member{"duration", &SessionEnded::duration},
  };
};
template <>
struct Shape<TokensAdjusted> {
  static constexpr std::string_view type = "tokens_adjusted";
  static constexpr std::string_view name = "TokensAdjusted";
  static constexpr std::tuple members{
      Member{"subject", &TokensAdjusted::subject},
      Member{"delta_seconds", &TokensAdjusted::delta_seconds},
      Member{"balance", &TokensAdjusted::balance},
  };
};
template <>
struct Shape<LaunchDenied> {
  static constexpr std::string_view type = "launch_denied";
  static constexpr std::string_view name = "LaunchDenied";
  static constexpr std::tuple members{
      Member{"entry_id", &LaunchDenied::entry_id},
      Member{"reasons", &LaunchDenied::reasons},
  };
};
template <>
struct Shape<SessionExtended> {
  static constexpr std::string_view type = "session_extended";
  static constexpr std::string_view name = "SessionExtended";
  static constexpr std::tuple members{
      Member{"session_id", &SessionExtended::session_id},
      Member{"extended_by", &SessionExtended::extended_by},
      Member{"new_deadline", &SessionExtended::new_deadline},
  };
};
template <>
struct Shape<ConfigReloaded> {
  static constexpr std::string_view type = "config_reloaded";
  static constexpr std::string_view name = "ConfigReloaded";
  static constexpr std::tuple members{Member{"success", &ConfigReloaded::success}};
};
template <>
struct Shape<ClientConnected> {
  static constexpr std::string_view type = "client_connected";
  static constexpr std::string_view name = "ClientConnected";
  static constexpr std::tuple members{
      Member{"client_id", &ClientConnected::client_id},
      Member{"role", &ClientConnected::role},
      Member{"uid", &ClientConnected::uid},
  };
};
template <>
struct Shape<ClientDisconnected> {
  static constexpr std::string_view type = "client_disconnected";
  static constexpr std::string_view name = "ClientDisconnected";
  static constexpr std::tuple members{Member{"client_id", &ClientDisconnected::client_id}};
};
template <>
struct Shape<ConnectionsRefused> {
  static constexpr std::string_view type = "connections_refused";
  static constexpr std::string_view name = "ConnectionsRefused";
  static constexpr std::tuple members{
      Member{"uid", &ConnectionsRefused::uid},
      Member{"count", &ConnectionsRefused::count},
      Member{"lasted_ms", &ConnectionsRefused::lasted_ms},
  };
};

// How many members a kind has. Zero picks the unit branch in read_kind.
template <class Kind>
constexpr std::size_t kMemberCount = std::tuple_size_v<decltype(Shape<Kind>::members)>;

// The stored "type" of every kind, in the variant's order.
template <std::size_t... I>
constexpr auto type_names(std::index_sequence<I...>) {
  return std::array{Shape<std::variant_alternative_t<I, AuditEventType>>::type...};
}
constexpr auto kTypeNames =
    type_names(std::make_index_sequence<std::variant_size_v<AuditEventType>>());

// The reader's field list of a kind.
template <class Kind>
constexpr auto kFields = std::apply(
    [](const auto&... m) {
      // One sj::Field per member, in the same order, so field index i given to the read callback
      // is member i in read_member.
      return std::array<sj::Field, sizeof...(m)>{sj::Field{m.name, m.presence()}...};
    },
    Shape<Kind>::members);

// ---- writing ----

template <class Kind>
void write_members(Json& j, const Kind& kind) {
  // A comma fold that sets j[name] for each member in tuple order. ordered_json keeps insertion
  // order, so "type" comes first and the members follow in Shape order.
  std::apply([&](const auto&... m) { ((j[m.name] = to_value(kind.*(m.member))), ...); },
             Shape<Kind>::members);
}

// ---- reading ----

// Reads member `i` of `kind` from `v`.
template <class Kind>
sj::Status read_member(Kind& kind, std::size_t i, const sj::Value& v) {
  // Stays default-constructed if `i` is past the last member, since no member is read then.
  sj::Status status;
  std::size_t at = 0;
  // Counts members as the fold visits them. The `||` stops the fold at the first match, so only
  // member `i` is read.
  std::apply(
      [&](const auto&... m) {
        // Stops at member `i`; the fold's own value says only whether it was found.
        static_cast<void>(
            ((at++ == i ? (status = read_into(v, kind.*(m.member)), true) : false) || ...));
      },
      Shape<Kind>::members);
  return status;
}

// The body of a `Kind`, from the members after the tag or the array
// elements after the name.
template <class Kind>
sj::Result<AuditEventType> read_kind(const sj::Tagged& tagged) {
  // Chosen at compile time, so unit kinds never build a RecordShape or need read_member.
  if constexpr (kMemberCount<Kind> == 0) {
    // A unit kind: nothing to read, but the array form must end after the name.
    if (tagged.array_form && !tagged.elements.empty()) {
      return std::unexpected(sj::invalid_length(
          tagged.elements.size(),
          std::string("unit variant AuditEventType::") + std::string(Shape<Kind>::name)));
    }
    return Kind{};
  } else {
    // Gives messages such as "struct variant AuditEventType::SessionStarted".
    const std::string name = "struct variant AuditEventType::" + std::string(Shape<Kind>::name);
    const sj::RecordShape shape{name, kFields<Kind>, false};
    // Starts from a default-constructed Kind, so an optional member that was left out stays empty.
    Kind kind;
    const auto read = [&](std::size_t i, const sj::Value& v) { return read_member(kind, i, v); };
    // The vector of members seen is not used further; only its error is passed on.
    sj::Result<std::vector<bool>> seen =
        tagged.array_form
            ? sj::read_record_elements(tagged.elements, shape, read,
                                       [&](std::size_t n) {
                                         return sj::invalid_length(
                                             n, sj::with_elements(name, kMemberCount<Kind>));
                                       })
            : sj::read_record_members(tagged.members, shape, read);
    if (!seen) return std::unexpected(std::move(seen.error()));
    return kind;
  }
}

// The reader of every kind, in the variant's order.
template <std::size_t... I>
constexpr auto kind_readers(std::index_sequence<I...>) {
  // A table of readers, one function pointer per variant alternative, in index order.
  return std::array{&read_kind<std::variant_alternative_t<I, AuditEventType>>...};
}

sj::Result<AuditEventType> read_body(const sj::Tagged& tagged) {
  static constexpr auto kReaders =
      kind_readers(std::make_index_sequence<std::variant_size_v<AuditEventType>>());
  // Indexes with no bounds check. It relies on read_tagged giving an index within kTypeNames,
  // which has one entry per alternative.
  return kReaders[tagged.variant](tagged);
}

}  // namespace

std::string_view type_name(const AuditEventType& event) {
  // Finds the tag for the event's active alternative in kTypeNames.
  return kelvarin_util::names::alternative_name(kTypeNames, event);
}

std::string write_json(const AuditEventType& event) {
  // The tag is set before the members, so it is the first key in the text.
  Json j = Json::object();
  j["type"] = type_name(event);
  std::visit([&](const auto& kind) { write_members(j, kind); }, event);
  return jf::to_text(j);
}

std::expected<AuditEventType, std::string> read_json(std::string_view text) {
  // A parse error is passed on unchanged as the returned string.
  sj::Result<sj::Value> doc = sj::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The tag key is "type". The message name and kTypeNames give the strict reader its
  // unknown-variant text, in the variant's order.
  static constexpr sj::TagShape kShape{"type", "internally tagged enum AuditEventType", kTypeNames,
                                       false};
  sj::Result<sj::Tagged> tagged = sj::read_tagged(*doc, kShape);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // The members come from the tagged body; read_body dispatches on its variant index.
  return read_body(*tagged);
}

AuditEvent AuditEvent::make(AuditEventType event) {
  // Starts with a zero first field and the time of this call.
  return AuditEvent{0, kelvarin_util::time::now(), std::move(event)};
}

}  // namespace kelvarin_store::audit
