// Validation of the raw configuration: the rules the file format alone cannot
// express (ranges, references between entries and groups, token sources,
// times and days, network rules, browser settings, internet checks, Steam
// dialog names). Every rule runs; every problem is reported, in a fixed
// order.
//
// Pure: reads the records only, logs nothing, keeps no state; callable from
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvarin_config/schema.h"

namespace kelvarin_config::validation {

struct EntryError {
  std::string entry_id;
  std::string message;
  bool operator==(const EntryError&) const = default;
};
struct DuplicateEntryId {
  std::string id;
  bool operator==(const DuplicateEntryId&) const = default;
};
struct GroupError {
  std::string group_id;
  std::string message;
  bool operator==(const GroupError&) const = default;
};
struct DuplicateGroupId {
  std::string id;
  bool operator==(const DuplicateGroupId&) const = default;
};
struct InvalidTimeFormat {
  std::string value;
  std::string message;
  bool operator==(const InvalidTimeFormat&) const = default;
};
struct WarningExceedsMaxRun {
  std::string entry_id;
  std::uint64_t seconds = 0;
  std::uint64_t max_run = 0;
  bool operator==(const WarningExceedsMaxRun&) const = default;
};
struct GlobalError {
  std::string message;
  bool operator==(const GlobalError&) const = default;
};

// One problem found by validation.
struct ValidationError {
  std::variant<EntryError, DuplicateEntryId, GroupError, DuplicateGroupId, InvalidTimeFormat,
               WarningExceedsMaxRun, GlobalError>
      value;

  // Debug form: `EntryError { entry_id: "a", message: "…" }`,
  // `DuplicateEntryId("a")`, texts quoted and escaped.
  std::string debug_string() const;
  bool operator==(const ValidationError&) const = default;
};

// `[e1, e2]`, each element in its debug form; `[]` when empty.
std::string debug_string(const std::vector<ValidationError>& errors);

// Who owns a token gate being checked.
class TokenGateOwner {
 public:
  static TokenGateOwner entry(const schema::RawEntry& entry);
  static TokenGateOwner group(std::string group_id);

  // An EntryError for the entry's id, or a GroupError for the group's.
  ValidationError error(std::string message) const;

  bool is_entry() const { return entry_ != nullptr; }
  const schema::RawEntry* entry_record() const { return entry_; }
  const std::string& id() const { return id_; }

 private:
  const schema::RawEntry* entry_ = nullptr;  // borrowed for the check
  std::string id_;
};

// Every problem of the configuration, in rule order.
std::vector<ValidationError> validate_config(const schema::RawConfig& config);

std::vector<ValidationError> validate_tokens(const schema::RawTokens& tokens,
                                             const TokenGateOwner& owner,
                                             const schema::RawConfig& config);

// At most three errors: the days (as an EntryError of `owner_id`, also for
// group windows), then the start and the end (InvalidTimeFormat).
std::vector<ValidationError> validate_time_window(const schema::RawTimeWindow& window,
                                                  std::string_view owner_id);

// 7-bit day mask, bit 0 Monday … bit 6 Sunday. Errors: "Unknown day: {}",
// "Unknown day preset: {}" with the lower-cased text.
std::expected<std::uint8_t, std::string> parse_days(const schema::RawDays& days);

struct HourMinute {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool operator==(const HourMinute&) const = default;
};

// "HH:MM", no trimming. Errors: "Expected HH:MM format", "Invalid hour",
// "Invalid minute", "Hour must be 0-23", "Minute must be 0-59".
std::expected<HourMinute, std::string> parse_time(std::string_view text);

// A firewall rule's stored text: a keyword (any, localhost, multicast,
// link-local) lower-cased, or the trimmed address or address/prefix.
std::expected<std::string, std::string> parse_firewall_rule(std::string_view text);

// An IPv4 address in dotted decimal or an IPv6 address in standard text
// form, in canonical text form; nothing else (no brackets, port, zone or
// blanks).
std::optional<std::string> canonical_ip_address(std::string_view text);

}  // namespace kelvarin_config::validation
