/*
 * Reads JSON text into a Value tree of its own and turns Values into typed results, with error
 * texts in a fixed wording such as "invalid type: …, expected …". parse refuses any NUL byte, then
 * feeds nlohmann's SAX parser into TreeBuilder, which keeps a stack of open containers and stops
 * at kMaxDepth. The read_* functions check one Value each. read_record and read_tagged accept an
 * object or a positional array, hand each field's Value to a caller's FieldReader by field index,
 * and return which fields were seen. to_generic and from_generic convert to and from
 * nlohmann::json.
 */
#include "kelvarin_api/strict_json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kelvarin_util/text.h"

namespace kelvarin_api::strict_json {

// Keeps the library's text after its bracketed exception id; only when that leaves nothing does
// the byte-position form appear, e.g. "parse error at byte 7".
std::string parse_error_text(std::size_t position, std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 5: …"
  if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos) {
    what.erase(0, pos + 2);
  }
  return what.empty() ? "parse error at byte " + std::to_string(position) : what;
}

namespace {

// Builds a Value tree from the SAX events of nlohmann's parser.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Every value event goes through put; returning false from any handler ends sax_parse with a
  // false result.
  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value::boolean(b)); }
  bool number_integer(number_integer_t i) override { return put(Value::integer(i)); }
  bool number_unsigned(number_unsigned_t u) override { return put(Value::unsigned_integer(u)); }
  bool number_float(number_float_t d, const string_t&) override { return put(Value::floating(d)); }
  bool string(string_t& s) override { return put(Value::string(std::move(s))); }
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(true); }
  // The key waits in pending_key_ until the next value event (put) or container start (open) takes
  // it.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = parse_error_text(position, ex.what());
    return false;
  }

  // Succeeds only when sax_parse returned true and a top-level value was completed; a failure that
  // set no message of its own reports "invalid JSON text".
  Result<Value> finish(bool ok) {
    if (!ok || !done_) {
      if (error_.empty()) error_ = "invalid JSON text";
      return std::unexpected(error_);
    }
    return std::move(root_);
  }

 private:
  // One open array or object. Only elements or members is filled, chosen by is_object. key holds
  // the name the container will take in its parent, because nested keys overwrite pending_key_
  // while the container is open.
  struct Frame {
    bool is_object;
    std::vector<Value> elements;
    std::vector<Member> members;
    std::string key;  // the key this container is stored under in its parent
  };

  // With no container open, v is the whole document; otherwise it joins the innermost container,
  // paired with the key saved by key() when that container is an object.
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Frame& top = stack_.back();
    if (top.is_object) {
      top.members.emplace_back(std::move(pending_key_), std::move(v));
    } else {
      top.elements.push_back(std::move(v));
    }
    return true;
  }

  bool open(bool is_object) {
    // The stack holds one frame per open container, so with a limit of N the (N+1)th nested opener
    // is refused; e.g. N = 2 lets [[1]] through but not [[[1]]].
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Frame f{is_object, {}, {}, {}};
    // Only a container inside an object takes a key; at the top level or inside an array the key
    // stays empty.
    if (!stack_.empty() && stack_.back().is_object) f.key = std::move(pending_key_);
    stack_.push_back(std::move(f));
    return true;
  }

  bool close() {
    // Relies on each end event following its start, so a frame is on the stack. Restoring the
    // frame's key before put files the finished container under its own name in the parent: for
    // {"a":{"b":1}} the inner object is stored under "a", even though pending_key_ last held "b".
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(f.key);
    return put(f.is_object ? Value::object(std::move(f.members))
                           : Value::array(std::move(f.elements)));
  }

  std::vector<Frame> stack_;
  std::string pending_key_;
  Value root_;
  // Set once a top-level value is complete; finish treats its absence as failure.
  bool done_ = false;
  // Message of the handler that stopped the parse; empty if none did.
  std::string error_;
};

std::string backticked(std::string_view s) {
  return "`" + std::string(s) + "`";
}

// A float as the messages show it: the plain decimal (never an exponent)
// with at least one fraction digit: 1e300 is a 1 and 300 zeros and ".0",
// 1e-7 is 0.0000001, 2 is 2.0.
std::string plain_float(double d) {
  std::string out = kelvarin_util::text::plain_decimal(d);
  // Infinite and NaN values keep whatever plain_decimal gives them, with no ".0" added.
  if (std::isfinite(d) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

// A non-integer is a wrong type. A negative integer, which has no u64 form, or one above T's
// maximum is a wrong value: e.g. for u8, 300 gives "invalid value: integer `300`, expected u8",
// and -1 gives the same with `-1`.
template <class T>
Result<T> read_unsigned(const Value& v, std::string_view what) {
  if (!v.is_integer()) return std::unexpected(invalid_type(v, what));
  auto u = v.to_u64();
  if (!u || *u > std::numeric_limits<T>::max()) {
    return std::unexpected(invalid_value(describe(v), what));
  }
  return static_cast<T>(*u);
}

// to_i64 is empty for unsigned values above INT64_MAX, which makes them wrong values too; e.g.
// 2147483648 for i32 fails the max test.
template <class T>
Result<T> read_signed(const Value& v, std::string_view what) {
  if (!v.is_integer()) return std::unexpected(invalid_type(v, what));
  auto i = v.to_i64();
  if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) {
    return std::unexpected(invalid_value(describe(v), what));
  }
  return static_cast<T>(*i);
}

// A number of any kind; an integer is taken as its nearest float.
template <class T>
Result<T> read_floating(const Value& v, std::string_view what) {
  if (v.kind() != Value::Kind::Float && !v.is_integer()) {
    return std::unexpected(invalid_type(v, what));
  }
  // An integer above 2^53 may round, e.g. 2^53 + 1 gives 2^53.
  return static_cast<T>(v.as_double());
}

}  // namespace

// ---- Value ----

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}
// Non-negative values are stored as uint64 and only negatives as Neg, so integer(5) and
// unsigned_integer(5) hold the same alternative; to_u64, to_i64 and is_negative_integer rely on
// that split.
Value Value::integer(std::int64_t i) {
  Value v;
  if (i < 0) {
    v.data_ = Neg{i};
  } else {
    v.data_ = static_cast<std::uint64_t>(i);
  }
  return v;
}
Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.data_ = u;
  return v;
}
Value Value::floating(double d) {
  Value v;
  v.data_ = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> elements) {
  Value v;
  v.data_ = std::move(elements);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

// The cases follow the order of data_'s alternatives. Indices 2 and 3 are the two integer forms,
// so reordering the variant would change the answers here.
Value::Kind Value::kind() const {
  switch (data_.index()) {
    case 0:
      return Kind::Null;
    case 1:
      return Kind::Boolean;
    case 2:
    case 3:
      return Kind::Integer;
    case 4:
      return Kind::Float;
    case 5:
      return Kind::String;
    case 6:
      return Kind::Array;
    default:
      return Kind::Object;
  }
}

// std::get throws std::bad_variant_access on the wrong kind, so callers check kind() first; the
// same holds for the accessors below.
bool Value::as_bool() const {
  return std::get<bool>(data_);
}
// Integer forms are converted; any kind other than Float reaches std::get and throws.
double Value::as_double() const {
  if (auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  if (auto* n = std::get_if<Neg>(&data_)) return static_cast<double>(n->v);
  return std::get<double>(data_);
}
const std::string& Value::as_string() const {
  return std::get<std::string>(data_);
}
const std::vector<Value>& Value::elements() const {
  return std::get<std::vector<Value>>(data_);
}
const std::vector<Member>& Value::members() const {
  return std::get<std::vector<Member>>(data_);
}

std::optional<std::uint64_t> Value::to_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}
// Non-negative values above INT64_MAX, e.g. 9223372036854775808, have no int64 form and yield
// nullopt; non-integers do too.
std::optional<std::int64_t> Value::to_i64() const {
  if (auto* u = std::get_if<std::uint64_t>(&data_)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(*u);
  }
  if (auto* n = std::get_if<Neg>(&data_)) return n->v;
  return std::nullopt;
}
bool Value::is_negative_integer() const {
  return std::holds_alternative<Neg>(data_);
}

// ---- parsing and conversion ----

// The JSON reader takes a NUL byte for the end of its input, so text after
// one would go unseen. JSON text never holds a raw NUL (inside a string it
// must be escaped), so one anywhere refuses the text.
std::optional<std::string> nul_byte_error(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": syntax error while parsing value - invalid literal; last read: '<U+0000>'";
}

// In sax_parse, strict = true makes text after the value an error, and ignore_comments = false
// makes comments errors.
Result<Value> parse(std::string_view text) {
  if (auto refused = nul_byte_error(text)) return std::unexpected(std::move(*refused));
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  return builder.finish(ok);
}

// Negative integers go out as int64 and the rest as uint64, keeping the full u64 range. In an
// nlohmann::json object, keys are sorted and a repeated key keeps the last value.
nlohmann::json to_generic(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Boolean:
      return value.as_bool();
    case Value::Kind::Integer:
      if (value.is_negative_integer()) return *value.to_i64();
      return *value.to_u64();
    case Value::Kind::Float:
      return value.as_double();
    case Value::Kind::String:
      return value.as_string();
    case Value::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& e : value.elements()) out.push_back(to_generic(e));
      return out;
    }
    case Value::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : value.members()) out[k] = to_generic(v);
      return out;
    }
  }
  return nullptr;
}

// discarded becomes null and binary becomes an empty array. Members come out in the iteration
// order of the given object.
Value from_generic(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return Value();
    case T::boolean:
      return Value::boolean(value.get<bool>());
    case T::number_integer:
      return Value::integer(value.get<std::int64_t>());
    case T::number_unsigned:
      return Value::unsigned_integer(value.get<std::uint64_t>());
    case T::number_float:
      return Value::floating(value.get<double>());
    case T::string:
      return Value::string(value.get<std::string>());
    case T::array: {
      std::vector<Value> elements;
      for (const auto& e : value) elements.push_back(from_generic(e));
      return Value::array(std::move(elements));
    }
    case T::object: {
      std::vector<Member> members;
      for (const auto& [k, v] : value.items()) members.emplace_back(k, from_generic(v));
      return Value::object(std::move(members));
    }
    case T::binary:
      return Value::array({});
  }
  return Value();
}

// ---- messages ----

std::string describe_float(double d) {
  return "floating point " + backticked(plain_float(d));
}

// Text for messages: scalars show their value, strings go through debug_quote, and containers show
// only their kind ("sequence", "map").
std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Boolean:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Integer:
      return "integer " + backticked(value.is_negative_integer() ? std::to_string(*value.to_i64())
                                                                 : std::to_string(*value.to_u64()));
    case Value::Kind::Float:
      return describe_float(value.as_double());
    case Value::Kind::String:
      return "string " + kelvarin_util::text::debug_quote(value.as_string());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "null";
}

// Containers are named here directly, so they are not converted just to be named; every scalar
// goes through from_generic to share the wording above.
std::string describe(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::object:
      return "map";
    case T::array:
    case T::binary:
      return "sequence";
    default:
      return describe(from_generic(value));
  }
}

// Joins names for messages: none gives "", one gives `a`, two give `a` or `b`, and three or more
// give one of `a`, `b`, `c`.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "";
  if (names.size() == 1) return backticked(names[0]);
  if (names.size() == 2) return backticked(names[0]) + " or " + backticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += backticked(names[i]);
  }
  return out;
}

std::string with_elements(std::string_view what, std::size_t n) {
  // e.g. with_elements("struct S", 1) gives "struct S with 1 element".
  return std::string(what) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string invalid_type(std::string_view description, std::string_view expected) {
  return "invalid type: " + std::string(description) + ", expected " + std::string(expected);
}
std::string invalid_type(const Value& found, std::string_view expected) {
  return invalid_type(describe(found), expected);
}
std::string invalid_value(std::string_view description, std::string_view expected) {
  return "invalid value: " + std::string(description) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view field) {
  return "missing field " + backticked(field);
}
std::string duplicate_field(std::string_view field) {
  return "duplicate field " + backticked(field);
}
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  // With an empty list the text says there are no fields, rather than ending in "expected ".
  if (expected.empty()) return "unknown field " + backticked(field) + ", there are no fields";
  return "unknown field " + backticked(field) + ", expected " + expected_names(expected);
}
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown variant " + backticked(variant) + ", there are no variants";
  return "unknown variant " + backticked(variant) + ", expected " + expected_names(expected);
}

// ---- typed values ----

Result<bool> read_bool(const Value& v) {
  if (v.kind() != Value::Kind::Boolean) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}
Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}
Result<std::uint8_t> read_u8(const Value& v) {
  return read_unsigned<std::uint8_t>(v, "u8");
}
Result<std::uint16_t> read_u16(const Value& v) {
  return read_unsigned<std::uint16_t>(v, "u16");
}
Result<std::uint32_t> read_u32(const Value& v) {
  return read_unsigned<std::uint32_t>(v, "u32");
}
Result<std::uint64_t> read_u64(const Value& v) {
  return read_unsigned<std::uint64_t>(v, "u64");
}
Result<std::int32_t> read_i32(const Value& v) {
  return read_signed<std::int32_t>(v, "i32");
}
Result<std::int64_t> read_i64(const Value& v) {
  return read_signed<std::int64_t>(v, "i64");
}
Result<double> read_f64(const Value& v) {
  return read_floating<double>(v, "f64");
}
Result<float> read_f32(const Value& v) {
  return read_floating<float>(v, "f32");
}

// ---- enumerations ----

namespace {

// Linear search; the first equal name wins, and its position is the result.
Result<std::size_t> find_name(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(unknown_variant(name, names));
}

}  // namespace

// Accepts "Name" or {"Name": null}. A map must have exactly one member, and its value must be
// null; e.g. {"Name": 1} gives "invalid type: integer `1`, expected unit".
Result<std::size_t> read_unit_enum(const Value& v, std::span<const std::string_view> names) {
  if (v.is_string()) return find_name(v.as_string(), names);
  if (v.is_object()) {
    if (v.members().size() != 1) {
      return std::unexpected(invalid_value("map", "map with a single key"));
    }
    const auto& [key, inner] = v.members().front();
    auto index = find_name(key, names);
    if (!index) return index;
    if (!inner.is_null()) return std::unexpected(invalid_type(inner, "unit"));
    return index;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

Result<std::size_t> read_variant_identifier(const Value& v, std::span<const std::string_view> names,
                                            bool accept_index) {
  if (v.is_string()) return find_name(v.as_string(), names);
  // Integers count only when accept_index is set and the value is non-negative; negative ones fall
  // through to the type error. With three names, 5 gives "invalid value: integer `5`, expected
  // variant index 0 <= i < 3".
  if (accept_index && v.is_integer() && !v.is_negative_integer()) {
    const std::uint64_t i = *v.to_u64();
    if (i >= names.size()) {
      return std::unexpected(
          invalid_value(describe(v), "variant index 0 <= i < " + std::to_string(names.size())));
    }
    return static_cast<std::size_t>(i);
  }
  return std::unexpected(invalid_type(v, "variant identifier"));
}

// ---- records ----

namespace {

std::optional<std::size_t> field_index(const RecordShape& shape, std::string_view name) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].name == name) return i;
  }
  return std::nullopt;
}

std::vector<std::string_view> field_names(const RecordShape& shape) {
  std::vector<std::string_view> names;
  for (const Field& f : shape.fields) names.push_back(f.name);
  return names;
}

}  // namespace

// For each member: an unknown name is an error only under deny_unknown_fields and is otherwise
// skipped, so a repeated unknown name is also just skipped. A known name seen twice is a
// duplicate; otherwise read() gets the field index and the value. The returned flags tell the
// caller which fields were present.
Result<std::vector<bool>> read_record_members(std::span<const Member* const> members,
                                              const RecordShape& shape, const FieldReader& read) {
  std::vector<bool> seen(shape.fields.size(), false);
  for (const Member* m : members) {
    const auto index = field_index(shape, m->first);
    if (!index) {
      if (shape.deny_unknown_fields) {
        return std::unexpected(unknown_field(m->first, field_names(shape)));
      }
      continue;
    }
    if (seen[*index]) return std::unexpected(duplicate_field(m->first));
    if (auto st = read(*index, m->second); !st) return std::unexpected(std::move(st.error()));
    seen[*index] = true;
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    // Only Required fields are reported missing; Optional and Defaulted ones are left to the
    // caller through the seen flags.
    if (!seen[i] && shape.fields[i].presence == Presence::Required) {
      return std::unexpected(missing_field(shape.fields[i].name));
    }
  }
  return seen;
}

// Positional form: element i fills field i. A missing trailing element is allowed only for a
// Defaulted field; any other missing one reports the count found. E.g. a three-field "struct S"
// given one element, with field 1 not Defaulted, gives "invalid length 1, expected struct S with 3
// elements". Extra elements are checked only after every field has been read, so a field error
// comes first.
Result<std::vector<bool>> read_record_elements(std::span<const Value> elements,
                                               const RecordShape& shape, const FieldReader& read,
                                               const TooManyElements& too_many) {
  std::vector<bool> seen(shape.fields.size(), false);
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (i >= elements.size()) {
      if (shape.fields[i].presence == Presence::Defaulted) continue;
      return std::unexpected(invalid_length(i, with_elements(shape.name, shape.fields.size())));
    }
    if (auto st = read(i, elements[i]); !st) return std::unexpected(std::move(st.error()));
    seen[i] = true;
  }
  if (elements.size() > shape.fields.size()) {
    // too_many lets the caller word the length error; without one, the text ends in "expected
    // fewer elements in array".
    if (too_many) return std::unexpected(too_many(elements.size()));
    return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
  }
  return seen;
}

Result<std::vector<bool>> read_record(const Value& v, const RecordShape& shape,
                                      const FieldReader& read, const TooManyElements& too_many) {
  if (v.is_object()) {
    // These are pointers into v's members, because read_record_members takes a span of pointers,
    // which lets read_tagged pass members with the tag left out.
    std::vector<const Member*> members;
    for (const Member& m : v.members()) members.push_back(&m);
    return read_record_members(members, shape, read);
  }
  if (v.is_array()) return read_record_elements(v.elements(), shape, read, too_many);
  // Anything but an object or array is a type error naming the shape, e.g. "invalid type: integer
  // `3`, expected struct S".
  return std::unexpected(invalid_type(v, shape.name));
}

// ---- internally tagged enumerations ----

Result<Tagged> read_tagged(const Value& v, const TagShape& shape) {
  // The result points into v (members, elements), so v must outlive it.
  Tagged out;
  if (v.is_object()) {
    bool have_tag = false;
    for (const Member& m : v.members()) {
      // The tag may appear at any position among the members; all other members are kept in their
      // order for the caller.
      if (m.first != shape.tag_field) {
        out.members.push_back(&m);
        continue;
      }
      if (have_tag) return std::unexpected(duplicate_field(shape.tag_field));
      auto variant = read_variant_identifier(m.second, shape.variants, shape.accept_index);
      if (!variant) return std::unexpected(std::move(variant.error()));
      out.variant = *variant;
      have_tag = true;
    }
    if (!have_tag) return std::unexpected(missing_field(shape.tag_field));
    return out;
  }
  if (v.is_array()) {
    const auto& elements = v.elements();
    // Array form: the first element is the tag, and the remainder, possibly empty, becomes
    // elements; an empty array reports the tag field missing.
    if (elements.empty()) return std::unexpected(missing_field(shape.tag_field));
    auto variant = read_variant_identifier(elements.front(), shape.variants, shape.accept_index);
    if (!variant) return std::unexpected(std::move(variant.error()));
    out.variant = *variant;
    out.array_form = true;
    out.elements = std::span<const Value>(elements).subspan(1);
    return out;
  }
  return std::unexpected(invalid_type(v, shape.name));
}

}  // namespace kelvarin_api::strict_json
