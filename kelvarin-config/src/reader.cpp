/*
 * Reads TOML text into the component's own Value tree, and turns reading faults into messages
 * framed like a parser error, with the line quoted and secrets masked. parse_document first bounds
 * the nesting from the raw text with too_deep. It then parses with toml++ and converts the tree,
 * restoring the document order of keys and placing dotted-key tables at their whole key. The
 * read_* helpers check one Value against an expected type and report a Fault named by the Cursor's
 * key path; to_toml_error later renders that Fault against the document text. secret_ranges,
 * apply_masks and masked_column hide auth_token values and known secrets in a quoted line while
 * keeping the caret in the right column.
 */
#include "reader.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <toml++/toml.h>

#include "kelvarin_util/names.h"
#include "names.h"
#include "text.h"

namespace kelvarin_config::schema::detail {
namespace {

// The reader's messages use the words of the JSON readers.
namespace sj = kelvarin_api::strict_json;

// The characters of a TOML bare key; key_text quotes any path part that contains other characters.
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char);
}

// The nearest 32-bit value; beyond the 32-bit range an infinity.
float narrow_to_f32(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  double magnitude = std::fabs(value);
  if (magnitude <= static_cast<double>(FLT_MAX)) return static_cast<float>(value);
  // Half an ulp above the largest float rounds up to infinity.
  const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  float big = magnitude < limit ? FLT_MAX : std::numeric_limits<float>::infinity();
  return value < 0 ? -big : big;
}

struct Replacement {
  std::size_t start;
  std::size_t length;
};

std::size_t skip_blanks(const std::string& s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// End (one past) of the value that starts at `i` on one line, used to find what to mask; `i` must
// be inside `s`. Triple-quoted strings end at the matching triple quote, basic strings honour
// backslash escapes, and literal strings end at the next single quote; an unclosed string runs to
// the end of the line. A bare value ends before , } ] or #, with trailing blanks dropped, so
// `auth_token = abc # x` gives `abc`.
std::size_t value_end(const std::string& s, std::size_t i) {
  auto starts = [&](std::string_view p) { return s.compare(i, p.size(), p) == 0; };
  if (starts("\"\"\"") || starts("'''")) {
    std::size_t close = s.find(s.substr(i, 3), i + 3);
    return close == std::string::npos ? s.size() : close + 3;
  }
  if (s[i] == '"') {
    for (std::size_t k = i + 1; k < s.size(); ++k) {
      if (s[k] == '\\') {
        ++k;
      } else if (s[k] == '"') {
        return k + 1;
      }
    }
    return s.size();
  }
  if (s[i] == '\'') {
    std::size_t close = s.find('\'', i + 1);
    return close == std::string::npos ? s.size() : close + 1;
  }
  std::size_t end = s.find_first_of(",}]#", i);
  if (end == std::string::npos) end = s.size();
  while (end > i && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
  return end;
}

// Ranges of `line` that hold a secret: the value of every auth_token
// assignment, and every occurrence of a known secret value.
std::vector<Replacement> secret_ranges(const std::string& line,
                                       const std::vector<std::string>& secrets) {
  std::vector<Replacement> ranges;
  const std::string key = "auth_token";
  std::size_t pos = 0;
  while ((pos = line.find(key, pos)) != std::string::npos) {
    std::size_t i = pos + key.size();
    // A quoted key such as "auth_token" = ... has its closing quote stepped over before the '=' is
    // looked for.
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
    i = skip_blanks(line, i);
    if (i >= line.size() || line[i] != '=') {
      // Not followed by '=', such as the word inside a comment or a value: move one byte on and
      // search again.
      pos += 1;
      continue;
    }
    i = skip_blanks(line, i + 1);
    if (i >= line.size()) break;
    std::size_t end = value_end(line, i);
    if (end > i) ranges.push_back({i, end - i});
    // Resuming past the value keeps an auth_token inside the masked value from being matched
    // again.
    pos = std::max(end, pos + 1);
  }
  // Known secrets are masked wherever they appear on the line, unless they overlap a range already
  // found.
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    std::size_t at = 0;
    while ((at = line.find(secret, at)) != std::string::npos) {
      bool covered = std::any_of(ranges.begin(), ranges.end(), [&](const Replacement& r) {
        return at < r.start + r.length && r.start < at + secret.size();
      });
      if (!covered) ranges.push_back({at, secret.size()});
      at += secret.size();
    }
  }
  // Sorted by start for apply_masks and masked_column, which both skip any range that starts
  // inside one already applied.
  std::sort(ranges.begin(), ranges.end(),
            [](const Replacement& a, const Replacement& b) { return a.start < b.start; });
  return ranges;
}

// Each range becomes exactly three asterisks whatever its length, so the shown line does not
// reveal the secret's length. Example: auth_token = "abc" becomes auth_token = ***.
std::string apply_masks(const std::string& line, const std::vector<Replacement>& ranges) {
  std::string out;
  std::size_t at = 0;
  for (const Replacement& r : ranges) {
    if (r.start < at) continue;
    out.append(line, at, r.start - at);
    out += "***";
    at = r.start + r.length;
  }
  // The min guards the case where the last range ran to the end of the line.
  out.append(line, std::min(at, line.size()), std::string::npos);
  return out;
}

// Column (in characters, from 0) of byte offset `byte` once masks apply.
std::size_t masked_column(const std::string& line, const std::vector<Replacement>& ranges,
                          std::size_t byte) {
  // Walks the ranges the same way apply_masks does. Text before each mask counts in code points
  // and each mask counts 3. A byte inside a mask maps to the mask's first column.
  std::size_t column = 0;
  std::size_t at = 0;
  for (const Replacement& r : ranges) {
    if (r.start < at) continue;
    if (byte < r.start) break;
    column += text::count_code_points(std::string_view(line).substr(at, r.start - at));
    if (byte < r.start + r.length) return column;
    column += 3;
    at = r.start + r.length;
  }
  return column + text::count_code_points(std::string_view(line).substr(at, byte - at));
}

}  // namespace

// Index parts such as "[2]" attach without a dot. Other parts are joined with dots and quoted with
// text::debug_quote unless they are bare keys. Example: entries, [0], id gives entries[0].id.
std::string Cursor::key_text() const {
  std::string out;
  for (const std::string& part : path) {
    if (!part.empty() && part.front() == '[') {
      out += part;
      continue;
    }
    if (!out.empty()) out += '.';
    out += is_bare_key(part) ? part : text::debug_quote(part);
  }
  return out;
}

std::string index_part(std::size_t index) {
  return "[" + std::to_string(index) + "]";
}

// The fault is placed at the cursor's anchor when there is one, else at the value itself. A fault
// on the root document gets no place, so to_toml_error prints only the message and key.
Fault fault_at(const Value& value, const Cursor& cursor, std::string message) {
  const Value& at = cursor.anchor != nullptr ? *cursor.anchor : value;
  Fault fault{std::move(message), std::nullopt, cursor.key_text()};
  if (&at != cursor.root) fault.where = at.source();
  return fault;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::Type::Boolean:
      return std::string("boolean `") + (value.as_boolean() ? "true" : "false") + "`";
    case Value::Type::Integer:
      return "integer `" + std::to_string(value.as_integer()) + "`";
    case Value::Type::Floating:
      return sj::describe_float(value.as_floating());
    case Value::Type::String:
      return "string " + text::debug_quote(value.as_string());
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Table:
      return "map";
    case Value::Type::OffsetDatetime:
    case Value::Type::LocalDatetime:
    case Value::Type::LocalDate:
    case Value::Type::LocalTime:
      return "datetime `" + value.as_string() + "`";
  }
  // Reached only for a type value outside the cases above.
  return "empty value";
}

Fault invalid_type(const Value& value, const Cursor& cursor, std::string_view expected) {
  return fault_at(value, cursor, sj::invalid_type(describe(value), expected));
}

Fault invalid_length(const Value& value, const Cursor& cursor, std::size_t position,
                     std::string_view what) {
  return fault_at(value, cursor, sj::invalid_length(position, what));
}

Read<bool> read_bool(const Value& value, Cursor& cursor) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, cursor, "a boolean"));
  return value.as_boolean();
}

Read<std::string> read_string(const Value& value, Cursor& cursor) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, cursor, "a string"));
  return value.as_string();
}

Read<std::filesystem::path> read_path(const Value& value, Cursor& cursor) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, cursor, "path string"));
  return std::filesystem::path(value.as_string());
}

// Integers convert directly and may lose precision above 2^24. Floats go through narrow_to_f32 so
// out-of-range values become infinity rather than being cast.
Read<float> read_f32(const Value& value, Cursor& cursor) {
  if (value.is_integer()) return static_cast<float>(value.as_integer());
  if (value.is_floating()) return narrow_to_f32(value.as_floating());
  return std::unexpected(invalid_type(value, cursor, "f32"));
}

Read<double> read_f64(const Value& value, Cursor& cursor) {
  if (value.is_integer()) return static_cast<double>(value.as_integer());
  if (value.is_floating()) return value.as_floating();
  return std::unexpected(invalid_type(value, cursor, "f64"));
}

// A non-integer is an invalid type, while a negative value or one above `max` is an invalid value,
// so the message tells a wrong kind from an out-of-range number.
Read<std::uint64_t> read_unsigned(const Value& value, Cursor& cursor, std::uint64_t max,
                                  std::string_view type_name) {
  if (!value.is_integer()) return std::unexpected(invalid_type(value, cursor, type_name));
  std::int64_t n = value.as_integer();
  if (n < 0 || static_cast<std::uint64_t>(n) > max) {
    return std::unexpected(fault_at(value, cursor, sj::invalid_value(describe(value), type_name)));
  }
  return static_cast<std::uint64_t>(n);
}

// Every member must be a string; the first one that is not stops the read with its fault.
Read<TextMap> read_text_map(const Value& value, Cursor& cursor) {
  if (!value.is_table()) return std::unexpected(invalid_type(value, cursor, "a map"));
  TextMap out;
  for (const auto& [key, item] : value.as_table()) {
    PathStep step(cursor, key);
    auto got = read_string(item, cursor);
    if (!got) return std::unexpected(std::move(got.error()));
    out[key] = std::move(*got);
  }
  return out;
}

Read<nlohmann::json> read_free_value(const Value& value, Cursor& cursor) {
  switch (value.type()) {
    case Value::Type::Boolean:
      return nlohmann::json(value.as_boolean());
    case Value::Type::Integer:
      return nlohmann::json(value.as_integer());
    case Value::Type::Floating: {
      double d = value.as_floating();
      // JSON has no NaN or infinity, so such floats become null.
      if (!std::isfinite(d)) return nlohmann::json(nullptr);
      return nlohmann::json(d);
    }
    case Value::Type::String:
      return nlohmann::json(value.as_string());
    case Value::Type::Array: {
      nlohmann::json out = nlohmann::json::array();
      const auto& items = value.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        PathStep step(cursor, index_part(i));
        auto got = read_free_value(items[i], cursor);
        if (!got) return got;
        out.push_back(std::move(*got));
      }
      return out;
    }
    case Value::Type::Table: {
      // The JSON object orders its members by key.
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, item] : value.as_table()) {
        PathStep step(cursor, key);
        auto got = read_free_value(item, cursor);
        if (!got) return got;
        out[key] = std::move(*got);
      }
      return out;
    }
    case Value::Type::OffsetDatetime:
    case Value::Type::LocalDatetime:
    case Value::Type::LocalDate:
    case Value::Type::LocalTime:
      // Dates and times go into JSON as their text.
      return nlohmann::json(value.as_string());
  }
  return nlohmann::json(nullptr);
}

Read<ValueMap> read_value_map(const Value& value, Cursor& cursor) {
  if (!value.is_table()) return std::unexpected(invalid_type(value, cursor, "a map"));
  ValueMap out;
  for (const auto& [key, item] : value.as_table()) {
    PathStep step(cursor, key);
    auto got = read_free_value(item, cursor);
    if (!got) return std::unexpected(std::move(got.error()));
    out[key] = std::move(*got);
  }
  return out;
}

std::vector<std::pair<std::string_view, const Value*>> table_keys(const Value& table) {
  std::vector<std::pair<std::string_view, const Value*>> out;
  out.reserve(table.as_table().size());
  for (const auto& [key, item] : table.as_table()) out.emplace_back(key, &item);
  return out;
}

// The first `skip` items are left out. The pointers stay valid only while `array` lives.
std::vector<const Value*> array_values(const Value& array, std::size_t skip) {
  std::vector<const Value*> out;
  const auto& items = array.as_array();
  for (std::size_t i = skip; i < items.size(); ++i) out.push_back(&items[i]);
  return out;
}

std::string mask_secret_assignments(std::string line) {
  // No known secrets are passed, so only the values of auth_token assignments are masked.
  return apply_masks(line, secret_ranges(line, {}));
}

namespace {

// The lines of the document, for the places the parser does not give. Where the lines
// start is worked out the first time a line is asked for (most documents never need it).
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // Line `number` (from 1) without its line break; empty past the end.
  std::string_view line(std::uint32_t number) const {
    // Line starts are found once, on the first call. A text with N newlines has N + 1 lines, the
    // last possibly empty.
    if (starts_.empty()) {
      starts_.push_back(0);
      for (std::size_t at = text_.find('\n'); at != std::string_view::npos;
           at = text_.find('\n', at + 1)) {
        starts_.push_back(at + 1);
      }
    }
    if (number == 0 || number > starts_.size()) return {};
    std::size_t start = starts_[number - 1];
    std::size_t end = number < starts_.size() ? starts_[number] - 1 : text_.size();
    std::string_view out = text_.substr(start, end - start);
    // A CRLF line break loses its carriage return as well.
    if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
    return out;
  }

 private:
  std::string_view text_;
  mutable std::vector<std::size_t> starts_;
};

// Byte offset of character column `column` (from 1) in `line`, at most the
// line's length; `beyond` gets the columns past the end.
std::size_t byte_of_column(std::string_view line, std::uint32_t column, std::size_t& beyond) {
  std::size_t chars = 0;
  std::size_t byte = 0;
  const std::size_t wanted = column > 0 ? column - 1 : 0;
  while (byte < line.size() && chars < wanted) {
    ++byte;
    while (byte < line.size() && (static_cast<unsigned char>(line[byte]) & 0xC0) == 0x80) ++byte;
    ++chars;
  }
  // Example: column 8 on a 5-character line gives byte 5 with `beyond` = 2.
  beyond = wanted - chars;
  return byte;
}

// The reader's frame around a problem at `where` in `text`: the position,
// the key path when there is one, the quoted line with a marker under the
// span, then the message.
TomlError framed(std::string message, std::string key, const SourceSpan& where,
                 std::string_view text, const std::vector<std::string>& secrets) {
  TomlError error;
  error.message = message;
  error.key = key;
  const std::string line(Lines(text).line(where.begin.line));
  std::size_t beyond = 0;
  const std::size_t byte = byte_of_column(line, where.begin.column, beyond);
  std::size_t span_end = line.size();
  // The marker runs to the end column on a one-line span, to the end of the line when the span
  // goes on to later lines, and shrinks to one caret when the end comes before the begin.
  if (where.end.line == where.begin.line) {
    std::size_t unused = 0;
    span_end = byte_of_column(line, where.end.column, unused);
  } else if (where.end.line < where.begin.line) {
    span_end = byte;
  }

  auto ranges = secret_ranges(line, secrets);
  std::string shown = apply_masks(line, ranges);
  // Columns are measured on the masked line so the carets sit under what is shown; `beyond` adds
  // the columns past the line's end.
  std::size_t caret_from = masked_column(line, ranges, byte) + beyond;
  std::size_t caret_to = masked_column(line, ranges, std::max(span_end, byte)) + beyond;
  // There is at least one caret even for an empty span.
  std::size_t carets = caret_to > caret_from ? caret_to - caret_from : 1;

  error.position = TextPosition{where.begin.line, where.begin.column};
  std::string number = std::to_string(where.begin.line);
  std::string pad(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " +
                    std::to_string(where.begin.column);
  if (!key.empty()) out += ", in `" + key + "`";
  out += "\n" + pad + " |\n";
  out += number + " | " + shown + "\n";
  out += pad + " | " + std::string(caret_from, ' ') + std::string(carets, '^') + "\n";
  out += message;
  error.text = std::move(out);
  return error;
}

}  // namespace

// A fault with a place gets the full frame. Without one, the message and the key are joined on one
// line and no text is quoted.
TomlError to_toml_error(const Fault& fault, std::string_view text,
                        const std::vector<std::string>& secrets) {
  if (!fault.where) {
    TomlError error;
    error.message = fault.message;
    error.key = fault.key;
    error.text = fault.message;
    if (!fault.key.empty()) error.text += ", in `" + fault.key + "`";
    return error;
  }
  return framed(fault.message, fault.key, *fault.where, text, secrets);
}

// ---------------------------------------------------------------- the tree

const Value* Value::find(std::string_view key) const {
  // Linear search in document order; with duplicate member names the first one wins.
  for (const Member& member : members_) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

// Each factory sets only the type tag, the span and the field of its own type, leaving the others
// default.
Value Value::boolean(bool v, SourceSpan at) {
  Value out;
  out.type_ = Type::Boolean;
  out.boolean_ = v;
  out.source_ = at;
  return out;
}

Value Value::integer(std::int64_t v, SourceSpan at) {
  Value out;
  out.type_ = Type::Integer;
  out.integer_ = v;
  out.source_ = at;
  return out;
}

Value Value::floating(double v, SourceSpan at) {
  Value out;
  out.type_ = Type::Floating;
  out.floating_ = v;
  out.source_ = at;
  return out;
}

Value Value::text(Type type, std::string v, SourceSpan at) {
  Value out;
  out.type_ = type;
  out.text_ = std::move(v);
  out.source_ = at;
  return out;
}

Value Value::array(std::vector<Value> items, SourceSpan at) {
  Value out;
  out.type_ = Type::Array;
  out.items_ = std::move(items);
  out.source_ = at;
  return out;
}

Value Value::table(std::vector<Member> members, SourceSpan at) {
  Value out;
  out.type_ = Type::Table;
  out.members_ = std::move(members);
  out.source_ = at;
  return out;
}

namespace {

// How deep keys and values may nest. The parser limits nested inline values
// itself but recurses once per part of a dotted key and runs out of stack
// somewhere beyond twenty thousand; the reader recurses the same way.
constexpr std::uint32_t kMaxNesting = 1024;

// A bound on the nesting of the document, from its text: every part of a
// dotted key (a table header's or a key-value pair's) and every inline table
// or array opens one level, and nothing else can. The position of the first
// dot beyond kMaxNesting levels, if any. Strings and comments are skipped as
// the parser reads them; where this reading and the parser's differ the
// text is malformed and the parser refuses it.
// The bytes that can change what the scan below sees in one of its states; every other byte
// is passed over in a tight loop.
class ByteSet {
 public:
  // A constexpr lookup table of 256 flags, one per byte value, so the scan tests a byte with one
  // index.
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) member_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool has(char c) const { return member_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> member_{};
};

constexpr ByteSet kPlainStops("\n#\"'[]{},.");
constexpr ByteSet kCommentStops("\n");
constexpr ByteSet kBasicStops("\n\\\"");
constexpr ByteSet kLiteralStops("\n'");

// A single pass over the text that tracks the lexical state. `base` holds the levels opened above
// the current key and `dots` the parts of that key after its first. Only a dot can push the count
// past kMaxNesting.
std::optional<SourcePosition> too_deep(std::string_view text) {
  enum class State { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  State state = State::Plain;
  std::uint32_t line = 1;
  std::size_t line_start = 0;      // the first byte of the line
  bool line_blank = true;          // only blanks so far on this line
  bool in_header = false;          // between a header's [ and its ]
  std::uint32_t base = 0;          // levels above the keys at this depth
  std::uint32_t dots = 0;          // dots of the current key
  std::vector<std::uint32_t> outer;  // bases of the enclosing inline values
  auto run_of = [&](std::size_t i, char quote) {
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == quote) ++n;
    return n;
  };
  // The column of byte `i`, in characters from 1.
  auto column_at = [&](std::size_t i) {
    std::uint32_t column = 0;
    for (std::size_t k = line_start; k <= i; ++k) {
      if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++column;
    }
    return column;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const ByteSet* stops = nullptr;
    switch (state) {
      case State::Plain:
        // On a line that is not blank so far, only the structure counts.
        if (!line_blank) stops = &kPlainStops;
        break;
      case State::Comment:
        stops = &kCommentStops;
        break;
      case State::Basic:
      case State::MultiBasic:
        stops = &kBasicStops;
        break;
      case State::Literal:
      case State::MultiLiteral:
        stops = &kLiteralStops;
        break;
    }
    if (stops != nullptr) {
      while (i < text.size() && !stops->has(text[i])) ++i;
      if (i == text.size()) break;
    }
    const char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
      line_blank = true;
      // Single-line strings and comments end at a newline; multi-line strings go on.
      if (state == State::Comment || state == State::Basic || state == State::Literal) {
        state = State::Plain;
      }
      // At top level a newline ends the key and any header, so the next line starts fresh. Inside
      // an inline value the depths carry on.
      if (state == State::Plain && outer.empty()) {
        dots = 0;
        in_header = false;
      }
      continue;
    }
    switch (state) {
      case State::Comment:
        continue;
      case State::Basic:
        // An escape skips the next byte so \" does not close the string. A backslash before a
        // newline is left for the newline handling above.
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i;
        } else if (c == '"') {
          state = State::Plain;
        }
        continue;
      case State::Literal:
        if (c == '\'') state = State::Plain;
        continue;
      case State::MultiBasic:
      case State::MultiLiteral: {
        const char quote = state == State::MultiBasic ? '"' : '\'';
        if (state == State::MultiBasic && c == '\\' && i + 1 < text.size() &&
            text[i + 1] != '\n') {
          ++i;
        } else if (c == quote) {
          std::size_t n = run_of(i, quote);
          if (n >= 3) {
            // The closing quotes are the last three of the run.
            n = std::min<std::size_t>(n, 5);
            state = State::Plain;
          }
          i += n - 1;
        }
        continue;
      }
      case State::Plain:
        break;
    }
    // Whether the line was blank before this byte, so a '[' at the start of a line is seen as a
    // header.
    const bool was_blank = line_blank;
    if (c != ' ' && c != '\t' && c != '\r') line_blank = false;
    switch (c) {
      case '#':
        state = State::Comment;
        break;
      case '"':
      case '\'': {
        const bool multi = run_of(i, c) >= 3;
        state = c == '"' ? (multi ? State::MultiBasic : State::Basic)
                         : (multi ? State::MultiLiteral : State::Literal);
        if (multi) i += 2;
        break;
      }
      case '[':
        // At top level, a '[' that starts a line or follows another header '[' opens a header. Any
        // other '[' opens an array, which, like '{', costs the key's parts plus two levels.
        if (outer.empty() && (was_blank || in_header)) {
          // A table header: its keys start from the root.
          in_header = true;
          base = 0;
          dots = 0;
          break;
        }
        [[fallthrough]];
      case '{':
        outer.push_back(base);
        // Example: a.b = { with base 0 and one dot gives base 3 inside the braces.
        base += dots + 2;
        dots = 0;
        break;
      case ']':
        if (in_header && outer.empty()) {
          // The header's parts become the base for the keys under it: [a.b] sets base 3.
          base = std::max(base, dots + 2);  // the second ] of [[...]] adds none
          dots = 0;
          // The header stays open only when another ']' follows, as in [[...]].
          if (i + 1 >= text.size() || text[i + 1] != ']') in_header = false;
          break;
        }
        [[fallthrough]];
      case '}':
        if (!outer.empty()) {
          base = outer.back();
          outer.pop_back();
        }
        dots = 0;
        break;
      case ',':
        dots = 0;
        break;
      case '.':
        ++dots;
        // The position is reported as a line and a character column, for framed.
        if (base + dots > kMaxNesting) return SourcePosition{line, column_at(i)};
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Dates and times as the reader writes them: fractions of a second in
// groups of three digits, a zero offset as Z.
std::string digits(unsigned value, int width) {
  std::string out = std::to_string(value);
  if (static_cast<int>(out.size()) < width) out.insert(0, width - out.size(), '0');
  return out;
}

std::string date_text(const toml::date& date) {
  return digits(date.year, 4) + "-" + digits(date.month, 2) + "-" + digits(date.day, 2);
}

std::string time_text(const toml::time& time) {
  std::string out =
      digits(time.hour, 2) + ":" + digits(time.minute, 2) + ":" + digits(time.second, 2);
  const unsigned nano = time.nanosecond;
  // Example: 1 500 000 ns prints .001500 and 120 000 000 ns prints .120.
  if (nano != 0) {
    out += "." + digits(nano / 1'000'000, 3);
    if (nano % 1'000'000 != 0) out += digits(nano / 1'000 % 1'000, 3);
    if (nano % 1'000 != 0) out += digits(nano % 1'000, 3);
  }
  return out;
}

std::string date_time_text(const toml::date_time& when) {
  std::string out = date_text(when.date) + "T" + time_text(when.time);
  if (!when.offset) return out;
  const int minutes = when.offset->minutes;
  if (minutes == 0) return out + "Z";
  // Example: an offset of -90 minutes prints -01:30.
  const unsigned magnitude = static_cast<unsigned>(minutes < 0 ? -minutes : minutes);
  return out + (minutes < 0 ? "-" : "+") + digits(magnitude / 60, 2) + ":" +
         digits(magnitude % 60, 2);
}

SourceSpan span_of(const toml::source_region& region) {
  return SourceSpan{
      SourcePosition{static_cast<std::uint32_t>(region.begin.line),
                     static_cast<std::uint32_t>(region.begin.column)},
      SourcePosition{static_cast<std::uint32_t>(region.end.line),
                     static_cast<std::uint32_t>(region.end.column)}};
}

SourcePosition position_of(const toml::source_position& at) {
  return SourcePosition{static_cast<std::uint32_t>(at.line), static_cast<std::uint32_t>(at.column)};
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// End (one past) of the key part that starts at `i`, or `i` when none does.
std::size_t key_part_end(std::string_view line, std::size_t i) {
  if (i >= line.size()) return i;
  const char c = line[i];
  if (c == '"' || c == '\'') {
    for (std::size_t k = i + 1; k < line.size(); ++k) {
      if (c == '"' && line[k] == '\\') {
        ++k;
      } else if (line[k] == c) {
        return k + 1;
      }
    }
    return i;
  }
  std::size_t k = i;
  while (k < line.size() && is_bare_key_char(line[k])) ++k;
  return k;
}

// Start of the key part that ends (one past) at `end`, or `end` when none does.
std::size_t key_part_start(std::string_view line, std::size_t end) {
  if (end == 0) return end;
  const char c = line[end - 1];
  if (c == '"' || c == '\'') {
    if (end < 2) return end;
    // A quoted part is taken to begin at the nearest earlier matching quote.
    std::size_t open = line.rfind(c, end - 2);
    return open == std::string_view::npos ? end : open;
  }
  std::size_t k = end;
  while (k > 0 && is_bare_key_char(line[k - 1])) --k;
  return k;
}

std::uint32_t column_of_byte(std::string_view line, std::size_t byte) {
  return static_cast<std::uint32_t>(text::count_code_points(line.substr(0, byte)) + 1);
}

// A table that a dotted key made is placed, as a whole, at that dotted key:
// from its first part to its last as written, `part` being its own part.
SourceSpan whole_dotted_key(const Lines& lines, const toml::source_region& part) {
  // Widens the span of one key part, left and right, over the parts joined to it by dots on the
  // same line, with blanks allowed around the dots. Example: in a . b.c = 1 the table made for b
  // spans from a to c.
  const auto number = static_cast<std::uint32_t>(part.begin.line);
  std::string_view line = lines.line(number);
  std::size_t unused = 0;
  std::size_t begin = byte_of_column(line, static_cast<std::uint32_t>(part.begin.column), unused);
  std::size_t end = part.end.line == part.begin.line
                        ? byte_of_column(line, static_cast<std::uint32_t>(part.end.column), unused)
                        : line.size();
  while (true) {
    std::size_t k = begin;
    while (k > 0 && is_blank(line[k - 1])) --k;
    if (k == 0 || line[k - 1] != '.') break;
    --k;
    while (k > 0 && is_blank(line[k - 1])) --k;
    std::size_t start = key_part_start(line, k);
    if (start == k) break;
    begin = start;
  }
  while (true) {
    std::size_t k = end;
    while (k < line.size() && is_blank(line[k])) ++k;
    if (k >= line.size() || line[k] != '.') break;
    ++k;
    while (k < line.size() && is_blank(line[k])) ++k;
    std::size_t stop = key_part_end(line, k);
    if (stop == k) break;
    end = stop;
  }
  return SourceSpan{SourcePosition{number, column_of_byte(line, begin)},
                    SourcePosition{number, column_of_byte(line, end)}};
}

// Takes the parsed tree apart as it goes: string values are moved out of it, not copied.
Value convert(toml::node& node, const Lines& lines,
              std::optional<SourceSpan> place = std::nullopt) {
  // An explicit place overrides the node's own span.
  const SourceSpan at = place ? *place : span_of(node.source());
  switch (node.type()) {
    case toml::node_type::table: {
      // The parser's table orders its keys by name: document order comes
      // back through the place where each key was first written.
      toml::table& table = *node.as_table();
      struct Written {
        SourcePosition at;
        const toml::key* key;
        toml::node* value;
      };
      std::vector<Written> order;
      order.reserve(table.size());
      for (auto&& [key, value] : table) {
        order.push_back(Written{position_of(key.source().begin), &key, &value});
      }
      std::sort(order.begin(), order.end(),
                [](const Written& a, const Written& b) { return a.at < b.at; });
      std::vector<Value::Member> members;
      members.reserve(order.size());
      for (const Written& w : order) {
        std::optional<SourceSpan> place;
        const toml::table* child = w.value->as_table();
        // A non-inline table whose source begins where its key begins is placed at its whole
        // dotted key rather than at its own span.
        if (child != nullptr && !child->is_inline() &&
            child->source().begin == w.key->source().begin) {
          place = whole_dotted_key(lines, w.key->source());
        }
        // Children are converted recursively. String contents are moved out, so the toml++ tree is
        // partly emptied and must not be read again.
        members.emplace_back(std::string(w.key->str()), convert(*w.value, lines, place));
      }
      return Value::table(std::move(members), at);
    }
    case toml::node_type::array: {
      toml::array& array = *node.as_array();
      std::vector<Value> items;
      items.reserve(array.size());
      for (toml::node& item : array) items.push_back(convert(item, lines));
      return Value::array(std::move(items), at);
    }
    case toml::node_type::string:
      return Value::text(Value::Type::String, std::move(node.as_string()->get()), at);
    case toml::node_type::integer:
      return Value::integer(node.as_integer()->get(), at);
    case toml::node_type::floating_point:
      return Value::floating(node.as_floating_point()->get(), at);
    case toml::node_type::boolean:
      return Value::boolean(node.as_boolean()->get(), at);
    case toml::node_type::date:
      return Value::text(Value::Type::LocalDate, date_text(node.as_date()->get()), at);
    case toml::node_type::time:
      return Value::text(Value::Type::LocalTime, time_text(node.as_time()->get()), at);
    case toml::node_type::date_time: {
      const toml::date_time& when = node.as_date_time()->get();
      return Value::text(when.is_local() ? Value::Type::LocalDatetime : Value::Type::OffsetDatetime,
                         date_time_text(when), at);
    }
    case toml::node_type::none:
      break;
  }
  // A node of no type becomes an empty table at its span.
  return Value::table({}, at);
}

}  // namespace

std::expected<Value, TomlError> parse_document(std::string_view text) {
  // The depth check runs before toml::parse because the parser recurses once per dotted-key part
  // and can exhaust the stack first. Its error is framed at the offending dot, with no key.
  if (auto deep = too_deep(text)) {
    return std::unexpected(framed("keys or values nested more than " +
                                      std::to_string(kMaxNesting) + " levels deep",
                                  "", SourceSpan{*deep, *deep}, text, {}));
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // The parser's error is placed at its begin position. No secrets are passed, so the quoted
    // line masks only auth_token assignments.
    const SourcePosition at = position_of(error.source().begin);
    return std::unexpected(
        framed(std::string(error.description()), "", SourceSpan{at, at}, text, {}));
  }
  return convert(root, Lines(text));
}

namespace {

// Accepts one known name, or an array made only of known names; an empty array gives an empty
// list. Anything else, such as an unknown name or an array with one unknown item, gives a single
// fault for the whole value.
template <class E>
Read<std::vector<E>> one_or_many(const Value& value, Cursor& cursor,
                                 std::span<const std::string_view> names) {
  auto name_of = [&](const Value& v) -> std::optional<E> {
    if (!v.is_string()) return std::nullopt;
    return kelvarin_util::names::value_of<E>(names, v.as_string());
  };
  if (auto one = name_of(value)) return std::vector<E>{*one};
  if (value.is_array()) {
    std::vector<E> out;
    bool all = true;
    for (const Value& item : value.as_array()) {
      auto got = name_of(item);
      if (!got) {
        all = false;
        break;
      }
      out.push_back(*got);
    }
    if (all) return out;
  }
  return std::unexpected(
      fault_at(value, cursor, "data did not match any variant of untagged enum OneOrMany"));
}

}  // namespace

Read<std::vector<RawInputCompat>> deserialize_input_compat_list(const Value& value,
                                                                Cursor& cursor) {
  return one_or_many<RawInputCompat>(value, cursor, kInputCompatNames);
}

Read<std::vector<RawInputDevice>> deserialize_input_device_list(const Value& value,
                                                                Cursor& cursor) {
  return one_or_many<RawInputDevice>(value, cursor, kInputDeviceNames);
}

}  // namespace kelvarin_config::schema::detail

namespace kelvarin_config::schema {

std::string_view to_string(RawInputCompat mode) {
  // The inverse of the readers' lookup, through the same name tables.
  return kelvarin_util::names::name_of(detail::kInputCompatNames, mode);
}

std::string_view to_string(RawInputDevice device) {
  return kelvarin_util::names::name_of(detail::kInputDeviceNames, device);
}

}  // namespace kelvarin_config::schema
