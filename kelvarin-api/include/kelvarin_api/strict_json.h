// Strict JSON reading with exact error texts.
//
// Every reader of the system whose messages clients see (the local request
// reader, the session-end-reason and request-enum readers, the audit-record
// reader, the management params reader) is built from this toolkit:
//
//   auto doc = strict_json::parse(line);          // text -> Value
//   if (!doc) ...doc.error()...                    // syntax error text
//   auto seen = strict_json::read_record(*doc, kRequestShape,
//       [&](std::size_t field, const Value& v) -> strict_json::Status { ... });
//
// parse() keeps what the generic JSON value (nlohmann::json) throws away:
// object members stay in document order with duplicates, integers stay
// integers (non-negative ones as u64, negative ones as i64) apart from
// floating point (a number with a fraction or an exponent, or an integer
// beyond 64 bits), trailing text after the value is refused, and so is
// ill-formed UTF-8. Nesting deeper than 128 levels is refused too.
//
// Messages follow one vocabulary:
//   invalid type: {description}, expected {what}
//   invalid value: {description}, expected {what}
//   invalid length {n}, expected {what}
//   missing field `x` / duplicate field `x`
//   unknown field `x`, expected `a` | `a` or `b` | one of `a`, `b`, `c`
//   unknown variant `x`, expected `a` | `a` or `b` | one of `a`, `b`, `c`
// where a description is "null", "boolean `true`", "integer `5`",
// "floating point `2.5`" (shortest round-trip decimal in plain notation,
// never an exponent, at least one fraction digit), "string \"…\"" (escaped as a string literal),
// "sequence" or "map".
//
// Everything here is pure and may be used from any thread. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvarin_api::strict_json {

class Value;
using Member = std::pair<std::string, Value>;

// One JSON value as written: members in document order, duplicates kept.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, String, Array, Object };

  Value() = default;  // null
  static Value boolean(bool b);
  static Value integer(std::int64_t i);  // stored as u64 when not negative
  static Value unsigned_integer(std::uint64_t u);
  static Value floating(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> elements);
  static Value object(std::vector<Member> members);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_integer() const { return kind() == Kind::Integer; }

  // Accessors; each requires the matching kind.
  bool as_bool() const;
  double as_double() const;  // Float, or an Integer converted
  const std::string& as_string() const;
  const std::vector<Value>& elements() const;
  const std::vector<Member>& members() const;

  // The integer when it fits; nullopt for other kinds and out-of-range ones.
  std::optional<std::uint64_t> to_u64() const;
  std::optional<std::int64_t> to_i64() const;
  bool is_negative_integer() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  struct Neg {
    std::int64_t v;
    friend bool operator==(Neg, Neg) = default;
  };
  using Storage = std::variant<std::monostate, bool, std::uint64_t, Neg, double, std::string,
                               std::vector<Value>, std::vector<Member>>;
  Storage data_;
};

using Status = std::expected<void, std::string>;
template <class T>
using Result = std::expected<T, std::string>;

// ---- parsing and conversion ----

// Reads one JSON text. The error text names the position ("… at line L,
// column C: …"); its exact wording is not part of any contract.
Result<Value> parse(std::string_view text);

// The rules of parse() for readers that handle the JSON parser's events
// themselves (nlohmann::json::sax_parse, strict, no comments):
// - containers nest at most kMaxDepth deep (the outermost one counts); a
//   deeper one ends the reading with "recursion limit exceeded";
inline constexpr std::size_t kMaxDepth = 128;
// - a NUL byte anywhere refuses the text (the parser would take it for the
//   end of its input): this is parse()'s error for it, nullopt without one;
std::optional<std::string> nul_byte_error(std::string_view text);
// - a syntax error's text is the parser's message without its exception
//   prefix (`what` is the exception's what()).
std::string parse_error_text(std::size_t position, std::string what);

// The value as generic JSON; of duplicate members the last one wins (as the
// generic reader does).
nlohmann::json to_generic(const Value& value);
// A generic JSON value as a Value (members in key order, no duplicates).
Value from_generic(const nlohmann::json& value);

// ---- messages ----

std::string describe(const Value& value);
std::string describe(const nlohmann::json& value);
// "floating point `2.5`": the shortest plain decimal text (no exponent)
// that reads back as `d`, with at least one fraction digit.
std::string describe_float(double d);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" ("" for an empty list).
std::string expected_names(std::span<const std::string_view> names);
// "struct Params with 1 element" / "… with 3 elements".
std::string with_elements(std::string_view what, std::size_t n);

std::string invalid_type(std::string_view description, std::string_view expected);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(std::string_view description, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// With an empty list: "unknown field `x`, there are no fields".
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
// With an empty list: "unknown variant `x`, there are no variants".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// ---- typed values ----
// Each accepts exactly one JSON kind; the expectation named on failure is
// given after the function.

Result<bool> read_bool(const Value& v);           // "a boolean"
Result<std::string> read_string(const Value& v);  // "a string"
Result<std::uint8_t> read_u8(const Value& v);     // "u8"
Result<std::uint16_t> read_u16(const Value& v);   // "u16"
Result<std::uint32_t> read_u32(const Value& v);   // "u32"
Result<std::uint64_t> read_u64(const Value& v);   // "u64"
Result<std::int32_t> read_i32(const Value& v);    // "i32"
Result<std::int64_t> read_i64(const Value& v);    // "i64"
Result<double> read_f64(const Value& v);          // "f64"; integers accepted
Result<float> read_f32(const Value& v);           // "f32"; integers accepted

// null gives nullopt, anything else goes to `read`.
template <class T>
Result<std::optional<T>> read_optional(const Value& v, Result<T> (*read)(const Value&)) {
  if (v.is_null()) return std::optional<T>();
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// A JSON array, each element through `read`; "invalid type: {}, expected a
// sequence" for anything else, the first element's error otherwise.
template <class T>
Result<std::vector<T>> read_sequence(const Value& v, Result<T> (*read)(const Value&)) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> items;
  for (const Value& element : v.elements()) {
    auto item = read(element);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// Moves a read value into `out`, or answers its error: the body of a field
// reader.
template <class T>
Status assign(Result<T> value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// ---- enumerations ----

// A unit enumeration read from a JSON string naming the variant exactly, or
// from an object with exactly one member whose key names the variant and
// whose value is null ({"mirror":null}). Returns the variant's position in
// `names`. Messages: unknown variant; "invalid value: map, expected map with
// a single key"; "invalid type: {}, expected string or map"; a non-null
// member value: "invalid type: {}, expected unit".
Result<std::size_t> read_unit_enum(const Value& v, std::span<const std::string_view> names);

// The tag of a tagged enumeration: a string naming the variant exactly, or,
// when `accept_index`, a non-negative integer giving its position.
// Messages: unknown variant; "invalid value: integer `7`, expected variant
// index 0 <= i < 7"; "invalid type: {}, expected variant identifier".
Result<std::size_t> read_variant_identifier(const Value& v, std::span<const std::string_view> names,
                                            bool accept_index);

// ---- records ----

enum class Presence : std::uint8_t {
  Required,   // must be given (null is a value like any other)
  Optional,   // may be missing from an object; must be present in an array
  Defaulted,  // may be missing from an object and from the end of an array
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

struct RecordShape {
  // What the record is called in messages: "struct Request".
  std::string_view name;
  std::span<const Field> fields;
  // Refuse members that name no field ("unknown field …") instead of
  // skipping them.
  bool deny_unknown_fields = false;
};

// Called once per field value found, in document order; returns the first
// problem with the value.
using FieldReader = std::function<Status(std::size_t field, const Value& value)>;
// Message for an array longer than the record, given the array's length.
// Default: "invalid length {n}, expected fewer elements in array".
using TooManyElements = std::function<std::string(std::size_t length)>;

// Reads a record from an object (named form) or an array (positional form)
// and returns which fields were given.
// Named form: members in document order; a member naming no field is skipped
// or refused; a field given twice is "duplicate field `x`"; the field reader
// runs as each member is met, so the first problem in document order wins;
// afterwards the first missing Required field in declared order is "missing
// field `x`".
// Positional form: elements go to the fields in declared order; when the
// array ends before a field that is not Defaulted: "invalid length {i},
// expected {name} with {n} elements" (i = the field's position); extra
// elements: `too_many`.
// Other values: "invalid type: {}, expected {name}".
Result<std::vector<bool>> read_record(const Value& v, const RecordShape& shape,
                                      const FieldReader& read,
                                      const TooManyElements& too_many = {});
// The two forms on their own, for bodies that come apart from their value
// (the members of a tagged variant after its tag is taken out).
Result<std::vector<bool>> read_record_members(std::span<const Member* const> members,
                                              const RecordShape& shape, const FieldReader& read);
Result<std::vector<bool>> read_record_elements(std::span<const Value> elements,
                                               const RecordShape& shape, const FieldReader& read,
                                               const TooManyElements& too_many = {});

// ---- internally tagged enumerations ----

struct TagShape {
  std::string_view tag_field;  // "type"
  std::string_view name;       // "internally tagged enum SessionEndReason"
  std::span<const std::string_view> variants;
  bool accept_index = false;  // a non-negative integer tag selects by position
};

struct Tagged {
  std::size_t variant = 0;
  bool array_form = false;
  std::vector<const Member*> members;  // object form: every member but the tag, in order
  std::span<const Value> elements;     // array form: the elements after the tag
};

// Takes the tag out of an object (anywhere in it) or an array (its first
// element) and identifies the variant as soon as the tag is met.
// Messages: "invalid type: {}, expected {name}"; "missing field `type`"
// (also for an empty array); "duplicate field `type`"; the tag's messages of
// read_variant_identifier.
Result<Tagged> read_tagged(const Value& v, const TagShape& shape);

}  // namespace kelvarin_api::strict_json
