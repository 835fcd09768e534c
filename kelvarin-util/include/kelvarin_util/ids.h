// Identifiers of connections, sessions, entries, groups and limit subjects.
//
// All types here are plain values: copy, compare and hash them freely; they
// are safe to use from any thread. ClientId and SessionId are random
// version-4 UUIDs written as 36 lower-case hexadecimal characters in groups
// 8-4-4-4-12. EntryId and GroupId are configuration texts compared byte for
// byte. JSON forms live in kelvarin_api/json_forms.h.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin_util::ids {

// A 128-bit UUID. The default value is the nil UUID (all zero).
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh version-4 UUID from the kernel's random source (getrandom).
  static Uuid random_v4();
  // Reads the hyphenated form (either letter case) or 32 plain hex digits.
  static std::optional<Uuid> parse(std::string_view text);
  // 36 characters, lower-case, hyphenated.
  std::string to_string() const;

  auto operator<=>(const Uuid&) const = default;
};

// One local IPC connection.
class ClientId {
 public:
  ClientId() = default;  // nil; a placeholder only, never handed out by generate()
  explicit ClientId(Uuid uuid) : uuid_(uuid) {}
  static ClientId generate() { return ClientId(Uuid::random_v4()); }
  static std::optional<ClientId> parse(std::string_view text);

  const Uuid& uuid() const { return uuid_; }
  std::string to_string() const { return uuid_.to_string(); }
  auto operator<=>(const ClientId&) const = default;

 private:
  Uuid uuid_;
};

// One run of an entry.
class SessionId {
 public:
  SessionId() = default;  // nil; a placeholder only, never handed out by generate()
  explicit SessionId(Uuid uuid) : uuid_(uuid) {}
  static SessionId generate() { return SessionId(Uuid::random_v4()); }
  // Reads back the text form (stored records, tests).
  static std::optional<SessionId> parse(std::string_view text);

  const Uuid& uuid() const { return uuid_; }
  std::string to_string() const { return uuid_.to_string(); }
  auto operator<=>(const SessionId&) const = default;

 private:
  Uuid uuid_;
};

// An entry of the configuration; any text.
struct EntryId {
  std::string value;

  EntryId() = default;
  explicit EntryId(std::string v) : value(std::move(v)) {}
  const std::string& str() const { return value; }
  // EntryId("…") with the text escaped as a string literal.
  std::string debug_string() const;
  auto operator<=>(const EntryId&) const = default;
};

// A group of the configuration; any text.
struct GroupId {
  std::string value;

  GroupId() = default;
  explicit GroupId(std::string v) : value(std::move(v)) {}
  const std::string& str() const { return value; }
  // GroupId("…") with the text escaped as a string literal.
  std::string debug_string() const;
  auto operator<=>(const GroupId&) const = default;
};

// What a limit, token balance, cooldown or daily override belongs to.
// Text form (also the stored form): the entry id, or "group:" + group id.
class LimitSubject {
 public:
  enum class Kind : std::uint8_t { Entry, Group };

  LimitSubject() = default;  // the entry subject with the empty id
  static LimitSubject entry(EntryId id) { return LimitSubject(Kind::Entry, std::move(id.value)); }
  static LimitSubject group(GroupId id) { return LimitSubject(Kind::Group, std::move(id.value)); }
  // Never fails: a text starting with exactly "group:" gives a group subject
  // holding the rest (possibly empty); any other text an entry subject.
  static LimitSubject from_str(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_group() const { return kind_ == Kind::Group; }
  // The entry id or the group id, without prefix.
  const std::string& id() const { return id_; }
  std::string to_string() const;
  auto operator<=>(const LimitSubject&) const = default;

 private:
  LimitSubject(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
  Kind kind_ = Kind::Entry;
  std::string id_;
};

std::size_t hash_uuid(const Uuid& uuid);

}  // namespace kelvarin_util::ids

template <>
struct std::hash<kelvarin_util::ids::Uuid> {
  std::size_t operator()(const kelvarin_util::ids::Uuid& u) const noexcept {
    return kelvarin_util::ids::hash_uuid(u);
  }
};
template <>
struct std::hash<kelvarin_util::ids::ClientId> {
  std::size_t operator()(const kelvarin_util::ids::ClientId& c) const noexcept {
    return kelvarin_util::ids::hash_uuid(c.uuid());
  }
};
template <>
struct std::hash<kelvarin_util::ids::SessionId> {
  std::size_t operator()(const kelvarin_util::ids::SessionId& s) const noexcept {
    return kelvarin_util::ids::hash_uuid(s.uuid());
  }
};
template <>
struct std::hash<kelvarin_util::ids::EntryId> {
  std::size_t operator()(const kelvarin_util::ids::EntryId& e) const noexcept {
    return std::hash<std::string>{}(e.value);
  }
};
template <>
struct std::hash<kelvarin_util::ids::GroupId> {
  std::size_t operator()(const kelvarin_util::ids::GroupId& g) const noexcept {
    return std::hash<std::string>{}(g.value);
  }
};
template <>
struct std::hash<kelvarin_util::ids::LimitSubject> {
  std::size_t operator()(const kelvarin_util::ids::LimitSubject& s) const noexcept {
    return std::hash<std::string>{}(s.id()) ^ (s.is_group() ? 0x9e3779b97f4a7c15ULL : 0);
  }
};
