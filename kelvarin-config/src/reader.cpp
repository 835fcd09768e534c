#include "reader.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <sstream>

#include "text.h"

namespace kelvarin_config::schema::detail {
namespace {

// The reader's messages use the words of the JSON readers.
namespace sj = kelvarin_api::strict_json;

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string datetime_text(const Value& value) {
  switch (value.type()) {
    case toml::value_t::offset_datetime:
      return streamed(value.as_offset_datetime());
    case toml::value_t::local_datetime:
      return streamed(value.as_local_datetime());
    case toml::value_t::local_date:
      return streamed(value.as_local_date());
    case toml::value_t::local_time:
      return streamed(value.as_local_time());
    default:
      return {};
  }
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
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
    i = skip_blanks(line, i);
    if (i >= line.size() || line[i] != '=') {
      pos += 1;
      continue;
    }
    i = skip_blanks(line, i + 1);
    if (i >= line.size()) break;
    std::size_t end = value_end(line, i);
    if (end > i) ranges.push_back({i, end - i});
    pos = std::max(end, pos + 1);
  }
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
  std::sort(ranges.begin(), ranges.end(),
            [](const Replacement& a, const Replacement& b) { return a.start < b.start; });
  return ranges;
}

std::string apply_masks(const std::string& line, const std::vector<Replacement>& ranges) {
  std::string out;
  std::size_t at = 0;
  for (const Replacement& r : ranges) {
    if (r.start < at) continue;
    out.append(line, at, r.start - at);
    out += "***";
    at = r.start + r.length;
  }
  out.append(line, std::min(at, line.size()), std::string::npos);
  return out;
}

// Column (in characters, from 0) of byte offset `byte` once masks apply.
std::size_t masked_column(const std::string& line, const std::vector<Replacement>& ranges,
                          std::size_t byte) {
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

Fault fault_at(const Value& value, const Cursor& cursor, std::string message) {
  const Value& at = cursor.anchor != nullptr ? *cursor.anchor : value;
  Fault fault{std::move(message), std::nullopt, cursor.key_text()};
  if (&at != cursor.root) fault.where = at.location();
  return fault;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case toml::value_t::boolean:
      return std::string("boolean `") + (value.as_boolean() ? "true" : "false") + "`";
    case toml::value_t::integer:
      return "integer `" + std::to_string(value.as_integer()) + "`";
    case toml::value_t::floating:
      return sj::describe_float(value.as_floating());
    case toml::value_t::string:
      return "string " + text::debug_quote(value.as_string().str);
    case toml::value_t::array:
      return "sequence";
    case toml::value_t::table:
      return "map";
    case toml::value_t::offset_datetime:
    case toml::value_t::local_datetime:
    case toml::value_t::local_date:
    case toml::value_t::local_time:
      return "datetime `" + datetime_text(value) + "`";
    default:
      return "empty value";
  }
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
  return value.as_string().str;
}

Read<std::filesystem::path> read_path(const Value& value, Cursor& cursor) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, cursor, "path string"));
  return std::filesystem::path(value.as_string().str);
}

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

Read<std::uint64_t> read_unsigned(const Value& value, Cursor& cursor, std::uint64_t max,
                                  std::string_view type_name) {
  if (!value.is_integer()) return std::unexpected(invalid_type(value, cursor, type_name));
  std::int64_t n = value.as_integer();
  if (n < 0 || static_cast<std::uint64_t>(n) > max) {
    return std::unexpected(fault_at(value, cursor, sj::invalid_value(describe(value), type_name)));
  }
  return static_cast<std::uint64_t>(n);
}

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
    case toml::value_t::boolean:
      return nlohmann::json(value.as_boolean());
    case toml::value_t::integer:
      return nlohmann::json(value.as_integer());
    case toml::value_t::floating: {
      double d = value.as_floating();
      if (!std::isfinite(d)) return nlohmann::json(nullptr);
      return nlohmann::json(d);
    }
    case toml::value_t::string:
      return nlohmann::json(value.as_string().str);
    case toml::value_t::array: {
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
    case toml::value_t::table: {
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
    case toml::value_t::offset_datetime:
    case toml::value_t::local_datetime:
    case toml::value_t::local_date:
    case toml::value_t::local_time:
      return nlohmann::json(datetime_text(value));
    default:
      return nlohmann::json(nullptr);
  }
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

std::vector<std::pair<std::string, const Value*>> table_keys(const Value& table) {
  std::vector<std::pair<std::string, const Value*>> out;
  for (const auto& [key, item] : table.as_table()) out.emplace_back(key, &item);
  return out;
}

std::vector<const Value*> array_values(const Value& array, std::size_t skip) {
  std::vector<const Value*> out;
  const auto& items = array.as_array();
  for (std::size_t i = skip; i < items.size(); ++i) out.push_back(&items[i]);
  return out;
}

std::string mask_secret_assignments(std::string line) {
  return apply_masks(line, secret_ranges(line, {}));
}

TomlError to_toml_error(const Fault& fault, std::string_view,
                        const std::vector<std::string>& secrets) {
  TomlError error;
  error.message = fault.message;
  error.key = fault.key;
  if (!fault.where) {
    error.text = fault.message;
    if (!fault.key.empty()) error.text += ", in `" + fault.key + "`";
    return error;
  }
  const toml::source_location& where = *fault.where;
  const std::string& line = where.line_str();
  std::size_t byte = std::min<std::size_t>(where.column() - 1, line.size());
  std::size_t span_end =
      std::min<std::size_t>(byte + std::max<std::size_t>(where.region(), 1), line.size());

  auto ranges = secret_ranges(line, secrets);
  std::string shown = apply_masks(line, ranges);
  std::size_t caret_from = masked_column(line, ranges, byte);
  std::size_t caret_to = masked_column(line, ranges, span_end);
  std::size_t carets = caret_to > caret_from ? caret_to - caret_from : 1;

  std::size_t column = text::count_code_points(std::string_view(line).substr(0, byte)) + 1;
  error.position =
      TextPosition{static_cast<std::uint32_t>(where.line()), static_cast<std::uint32_t>(column)};
  std::string number = std::to_string(where.line());
  std::string pad(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column);
  if (!fault.key.empty()) out += ", in `" + fault.key + "`";
  out += "\n" + pad + " |\n";
  out += number + " | " + shown + "\n";
  out += pad + " | " + std::string(caret_from, ' ') + std::string(carets, '^') + "\n";
  out += fault.message;
  error.text = std::move(out);
  return error;
}

namespace {

// The TOML reader quotes source lines as " 12 | text" with a marker line
// "    |     ^--- here" below; its own location may point at the line start.
// The column of the last marker under line `line_number`, in characters.
std::optional<std::size_t> marked_column(const std::string& what, std::uint32_t line_number) {
  std::istringstream lines(what);
  std::string line;
  std::optional<std::size_t> found;
  std::string quoted;  // text of the quoted line just seen, if it is `line_number`
  std::size_t quoted_from = 0;
  bool have_quoted = false;
  while (std::getline(lines, line)) {
    std::size_t bar = line.find(" | ");
    if (bar == std::string::npos) {
      have_quoted = false;
      continue;
    }
    std::string head = line.substr(0, bar);
    std::size_t digits = head.find_first_not_of(' ');
    if (digits != std::string::npos &&
        head.find_first_not_of("0123456789", digits) == std::string::npos) {
      have_quoted = std::to_string(line_number) == head.substr(digits);
      quoted = line;
      quoted_from = bar + 3;
      continue;
    }
    if (have_quoted && head.find_first_not_of(' ') == std::string::npos) {
      std::size_t mark = line.find_first_of("^~", bar + 3);
      if (mark != std::string::npos && mark >= quoted_from) {
        std::size_t byte = std::min(mark, quoted.size());
        found = text::count_code_points(
                    std::string_view(quoted).substr(quoted_from, byte - quoted_from)) +
                1;
      }
    }
    have_quoted = false;
  }
  return found;
}

}  // namespace

TomlError syntax_error(const toml::exception& exception, std::string_view) {
  TomlError error;
  std::string what = exception.what();
  std::string first = what.substr(0, what.find('\n'));
  const std::string prefix = "[error] ";
  if (first.rfind(prefix, 0) == 0) first.erase(0, prefix.size());
  error.message = first;

  const toml::source_location& where = exception.location();
  std::size_t byte = std::min<std::size_t>(where.column() - 1, where.line_str().size());
  std::size_t column =
      text::count_code_points(std::string_view(where.line_str()).substr(0, byte)) + 1;
  if (auto marked = marked_column(what, where.line())) column = *marked;
  error.position =
      TextPosition{static_cast<std::uint32_t>(where.line()), static_cast<std::uint32_t>(column)};

  std::string body;
  std::istringstream lines(what);
  std::string line;
  bool first_line = true;
  while (std::getline(lines, line)) {
    if (!first_line) body += '\n';
    first_line = false;
    body += mask_secret_assignments(line);
  }
  if (body.rfind(prefix, 0) == 0) body.erase(0, prefix.size());
  error.text = "TOML parse error at line " + std::to_string(where.line()) + ", column " +
               std::to_string(column) + "\n" + body;
  return error;
}

namespace {

template <class E, std::size_t N>
Read<std::vector<E>> one_or_many(const Value& value, Cursor& cursor,
                                 const std::array<std::string_view, N>& names) {
  auto name_of = [&](const Value& v) -> std::optional<E> {
    if (!v.is_string()) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
      if (v.as_string().str == names[i]) return static_cast<E>(i);
    }
    return std::nullopt;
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

constexpr std::array<std::string_view, 5> kInputCompatNames = {
    "touch_to_mouse", "tablet_to_touch", "disable_touch", "gamepad_productivity", "gamepad_gpd"};
constexpr std::array<std::string_view, 4> kInputDeviceNames = {"mouse", "touch", "keyboard",
                                                               "gamepad"};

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
  return detail::kInputCompatNames[static_cast<std::size_t>(mode)];
}

std::string_view to_string(RawInputDevice device) {
  return detail::kInputDeviceNames[static_cast<std::size_t>(device)];
}

}  // namespace kelvarin_config::schema
