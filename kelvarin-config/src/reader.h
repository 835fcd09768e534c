// The table-driven record reader behind schema::read_raw_config, and the
// reader's own tree of the parsed document. The TOML library is seen only by
// reader.cpp: nothing here names it.
//
// A record is described once by a RecordSpec: its expected text and its
// fields in declaration order, each with key, optional alias, presence rule
// and a value reader. read_record() applies the common rules to any spec:
// table form (keys in document order, unknown keys skipped, aliases,
// duplicate detection, missing required fields in field order) and array
// form (values in field order, defaulted fields may be left off the end,
// extra values ignored).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_api/strict_json.h"
#include "kelvarin_config/schema.h"

namespace kelvarin_config::schema::detail {

// A place in the text: line and column from 1, the column in characters
// (code points), as the parser counts them.
struct SourcePosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  auto operator<=>(const SourcePosition&) const = default;
};

// Where a value was written: from `begin` up to, not including, `end`. A
// table opened by a header spans the header, one made by a dotted key the
// whole dotted key that first named it.
struct SourceSpan {
  SourcePosition begin;
  SourcePosition end;
};

// One value of the parsed document. A table keeps its keys in document
// order (where each key first appears); a date or time keeps its text as
// written in canonical form.
class Value {
 public:
  enum class Type : std::uint8_t {
    Boolean,
    Integer,
    Floating,
    String,
    Array,
    Table,
    OffsetDatetime,
    LocalDatetime,
    LocalDate,
    LocalTime,
  };
  using Member = std::pair<std::string, Value>;

  Type type() const { return type_; }
  bool is_boolean() const { return type_ == Type::Boolean; }
  bool is_integer() const { return type_ == Type::Integer; }
  bool is_floating() const { return type_ == Type::Floating; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_table() const { return type_ == Type::Table; }

  // Each accessor is for its own type only.
  bool as_boolean() const { return boolean_; }
  std::int64_t as_integer() const { return integer_; }
  double as_floating() const { return floating_; }
  const std::string& as_string() const { return text_; }  // also a date's text
  const std::vector<Value>& as_array() const { return items_; }
  const std::vector<Member>& as_table() const { return members_; }
  // The member of a table named `key`, if any.
  const Value* find(std::string_view key) const;

  const SourceSpan& source() const { return source_; }

  static Value boolean(bool v, SourceSpan at);
  static Value integer(std::int64_t v, SourceSpan at);
  static Value floating(double v, SourceSpan at);
  static Value text(Type type, std::string v, SourceSpan at);  // a string or a date
  static Value array(std::vector<Value> items, SourceSpan at);
  static Value table(std::vector<Member> members, SourceSpan at);

 private:
  Type type_ = Type::Table;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  double floating_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  SourceSpan source_;
};

// Parses `text` as one TOML document. A syntax error (a key or table
// defined twice among them) comes back as the reader's TomlError: the
// parser's message framed with the position, the offending line (secrets
// masked) and a marker. Keys and values nested beyond what the parser and
// the reader can recurse through are refused before parsing.
std::expected<Value, TomlError> parse_document(std::string_view text);

// Where a reader stands: the key path from the root, and, while reading the
// set-aside fields of an entry kind, the value whose position every problem
// is reported at.
struct Cursor {
  std::vector<std::string> path;  // "key" or "[3]"
  const Value* anchor = nullptr;
  const Value* root = nullptr;  // the document: problems there have no position

  std::string key_text() const;
};

// Pushes one path element for the lifetime of the guard.
class PathStep {
 public:
  PathStep(Cursor& cursor, std::string part) : cursor_(cursor) {
    cursor_.path.push_back(std::move(part));
  }
  ~PathStep() { cursor_.path.pop_back(); }
  PathStep(const PathStep&) = delete;
  PathStep& operator=(const PathStep&) = delete;

 private:
  Cursor& cursor_;
};

std::string index_part(std::size_t index);

// A reading problem before it is turned into a TomlError.
struct Fault {
  std::string message;
  std::optional<SourceSpan> where;  // none: no position known
  std::string key;
};

template <class T>
using Read = std::expected<T, Fault>;

// A problem with `value` (reported at the cursor's anchor when one is set).
Fault fault_at(const Value& value, const Cursor& cursor, std::string message);

// The reader's description of a value found ("integer `5`", "map", ...).
std::string describe(const Value& value);
// "invalid type: {found}, expected {expected}"
Fault invalid_type(const Value& value, const Cursor& cursor, std::string_view expected);

// Scalar and list readers. Each is callable as (const Value&, Cursor&).
Read<bool> read_bool(const Value& value, Cursor& cursor);
Read<std::string> read_string(const Value& value, Cursor& cursor);
Read<std::filesystem::path> read_path(const Value& value, Cursor& cursor);
Read<float> read_f32(const Value& value, Cursor& cursor);
Read<double> read_f64(const Value& value, Cursor& cursor);
Read<std::uint64_t> read_unsigned(const Value& value, Cursor& cursor, std::uint64_t max,
                                  std::string_view type_name);
Read<TextMap> read_text_map(const Value& value, Cursor& cursor);
Read<ValueMap> read_value_map(const Value& value, Cursor& cursor);
Read<nlohmann::json> read_free_value(const Value& value, Cursor& cursor);

// Reader of one unsigned integer type.
template <class Int>
Read<Int> read_uint(const Value& value, Cursor& cursor) {
  constexpr std::uint64_t max = std::numeric_limits<Int>::max();
  constexpr std::string_view name = sizeof(Int) == 1   ? "u8"
                                    : sizeof(Int) == 2 ? "u16"
                                    : sizeof(Int) == 4 ? "u32"
                                                       : "u64";
  auto got = read_unsigned(value, cursor, max, name);
  if (!got) return std::unexpected(std::move(got.error()));
  return static_cast<Int>(*got);
}

// A list: a TOML array, each element read by `element`.
template <class Element, class Reader>
auto list_of(Reader element) {
  return [element](const Value& value, Cursor& cursor) -> Read<std::vector<Element>> {
    if (!value.is_array()) return std::unexpected(invalid_type(value, cursor, "a sequence"));
    std::vector<Element> out;
    const auto& items = value.as_array();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      PathStep step(cursor, index_part(i));
      auto got = element(items[i], cursor);
      if (!got) return std::unexpected(std::move(got.error()));
      out.push_back(std::move(*got));
    }
    return out;
  };
}

enum class Presence { Required, Defaulted, Optional };

template <class R>
struct FieldSpec {
  std::string_view key;
  std::string_view alias;  // empty: none
  Presence presence;
  // Reads the value and stores it in the record.
  std::function<std::optional<Fault>(const Value&, Cursor&, R&)> read;
};

// One field. A defaulted field keeps the record's member initialiser when it
// is not given; an optional field stays absent.
template <class R, class M, class Reader>
FieldSpec<R> field(std::string_view key, Presence presence, M R::*member, Reader reader,
                   std::string_view alias = {}) {
  return FieldSpec<R>{
      key, alias, presence,
      [member, reader](const Value& value, Cursor& cursor, R& record) -> std::optional<Fault> {
        auto got = reader(value, cursor);
        if (!got) return std::move(got.error());
        record.*member = std::move(*got);
        return std::nullopt;
      }};
}

template <class R>
struct RecordSpec {
  std::string expected;  // "struct RawServiceConfig"
  std::vector<FieldSpec<R>> fields;

  std::string array_form() const {
    return expected + " with " + std::to_string(fields.size()) + " elements";
  }
};

// "invalid length {position}, expected {what}"
Fault invalid_length(const Value& value, const Cursor& cursor, std::size_t position,
                     std::string_view what);

// Table form over keys already taken out of a table, in their order.
template <class R>
Read<R> read_fields_from_keys(const RecordSpec<R>& spec,
                              const std::vector<std::pair<std::string_view, const Value*>>& keys,
                              const Value& whole, Cursor& cursor) {
  R record{};
  std::vector<bool> given(spec.fields.size(), false);
  for (const auto& [key, value] : keys) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const FieldSpec<R>& f = spec.fields[i];
      if (key != f.key && (f.alias.empty() || key != f.alias)) continue;
      PathStep step(cursor, std::string(key));
      if (given[i]) {
        return std::unexpected(
            fault_at(*value, cursor, kelvarin_api::strict_json::duplicate_field(f.key)));
      }
      given[i] = true;
      if (auto fault = f.read(*value, cursor, record)) return std::unexpected(std::move(*fault));
      break;
    }
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (!given[i] && spec.fields[i].presence == Presence::Required) {
      return std::unexpected(
          fault_at(whole, cursor, kelvarin_api::strict_json::missing_field(spec.fields[i].key)));
    }
  }
  return record;
}

// Array form over the values of the fields, in field order.
template <class R>
Read<R> read_fields_from_values(const RecordSpec<R>& spec, const std::vector<const Value*>& values,
                                const Value& whole, Cursor& cursor, std::size_t index_offset = 0) {
  R record{};
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    const FieldSpec<R>& f = spec.fields[i];
    if (i >= values.size()) {
      if (f.presence == Presence::Defaulted) continue;
      return std::unexpected(invalid_length(whole, cursor, i, spec.array_form()));
    }
    PathStep step(cursor, index_part(i + index_offset));
    if (auto fault = f.read(*values[i], cursor, record)) return std::unexpected(std::move(*fault));
  }
  return record;
}

// The members of a table in document order, as views into it (no key is copied).
std::vector<std::pair<std::string_view, const Value*>> table_keys(const Value& table);
std::vector<const Value*> array_values(const Value& array, std::size_t skip = 0);

// A record in any of its forms.
template <class R>
Read<R> read_record(const RecordSpec<R>& spec, const Value& value, Cursor& cursor) {
  if (value.is_table()) return read_fields_from_keys(spec, table_keys(value), value, cursor);
  if (value.is_array()) return read_fields_from_values(spec, array_values(value), value, cursor);
  return std::unexpected(invalid_type(value, cursor, spec.expected));
}

// A reading problem in `text` as the reading step reports it (position,
// quoted line, marker, masked secrets).
TomlError to_toml_error(const Fault& fault, std::string_view text,
                        const std::vector<std::string>& secrets);

// Replaces the value of every `auth_token = ...` on the line by ***.
std::string mask_secret_assignments(std::string line);

// The one-or-many readers of `input_compat` and `requires_input`.
Read<std::vector<RawInputCompat>> deserialize_input_compat_list(const Value& value, Cursor& cursor);
Read<std::vector<RawInputDevice>> deserialize_input_device_list(const Value& value, Cursor& cursor);

}  // namespace kelvarin_config::schema::detail
