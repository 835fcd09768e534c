// A writer of compact JSON text that needs no generic value in between.
//
// The large values - a state snapshot, the entry and group lists, every
// state_changed event - are written once per request or event; building
// nlohmann's value first (one allocation per member) and dumping it cost
// more than the rest of the request. JsonWriter appends the text straight to
// a string, and the text is byte for byte what dump() gives for the generic
// value of the same data: the same escapes (\" \\ \b \f \n \r \t, \u00xx for
// the other control characters, everything else as it is), the same numbers,
// no spaces. The generic road stays the reference; the golden tests compare
// the two.
//
// Member order of objects:
//   Declared - as the type lists them, the order of nlohmann::ordered_json
//     (events and stored records);
//   Sorted - ascending byte order of the keys, the order of nlohmann::json
//     (method results).
// A type lists its keys once, as an ObjectKeys constant; the sorted order is
// worked out when the constant is built, so writing costs no sorting.
//
// Texts that are not valid UTF-8:
//   Replace - written as dump() with the replace handler writes them;
//   Strict - the writer marks itself failed() and the text is not to be
//     used; the caller takes the generic value's road, which gives the JSON
//     writer's own error message (dump() throws on such a text).
//
// write_json(JsonWriter&, const T&) is the hook every written type provides,
// found by argument-dependent lookup; the overloads here cover the plain
// values, optionals (absent: null), vectors (arrays) and the shared values
// of kelvarin_util (durations, times, dates, identifiers).
//
// A plain object over a caller's string; use one per text, on one thread.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

namespace kelvarin_api::json_writer {

enum class KeyOrder : std::uint8_t { Declared, Sorted };
enum class Utf8Errors : std::uint8_t { Replace, Strict };

// The keys of one object type in declared order, and the same keys in
// ascending byte order (as indices into `declared`). Keys are plain ASCII
// names that need no escaping, each given once.
template <std::size_t N>
struct ObjectKeys {
  std::array<std::string_view, N> declared;
  std::array<std::uint8_t, N> sorted;
};

template <class... K>
consteval ObjectKeys<sizeof...(K)> object_keys(K... keys) {
  constexpr std::size_t n = sizeof...(K);
  ObjectKeys<n> out{{std::string_view(keys)...}, {}};
  for (std::size_t i = 0; i < n; ++i) out.sorted[i] = static_cast<std::uint8_t>(i);
  // Insertion sort: a handful of keys, worked out at compile time.
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && out.declared[out.sorted[j]] < out.declared[out.sorted[j - 1]];
         --j) {
      std::swap(out.sorted[j], out.sorted[j - 1]);
    }
  }
  return out;
}

// A member that is left out when absent (instead of written as null).
template <class T>
struct OmittedWhenAbsent {
  const std::optional<T>& value;
};
template <class T>
OmittedWhenAbsent<T> omitted_when_absent(const std::optional<T>& value) {
  return {value};
}

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  JsonWriter(std::string& out, KeyOrder order, Utf8Errors errors)
      : out_(out), order_(order), errors_(errors) {}

  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void number(std::int64_t value);
  void number(std::uint64_t value);
  // As dump() writes a double; a value that is not finite is written as null.
  void number(double value);
  void string(std::string_view value);

  // One object: `values` are its members' values in the order of
  // `keys.declared`, written in the writer's order. A value wrapped in
  // omitted_when_absent() is left out, key and all, when it is empty.
  template <std::size_t N, class... V>
  requires(sizeof...(V) == N) void object(const ObjectKeys<N>& keys, const V&... values);

  // One array of the given values, each written by its write_json hook.
  template <class Range>
  void array(const Range& values);

  // Under Strict: a text was not valid UTF-8, the output is unusable.
  bool failed() const { return failed_; }
  KeyOrder order() const { return order_; }

 private:
  template <class T>
  static bool present(const T&) {
    return true;
  }
  template <class T>
  static bool present(const OmittedWhenAbsent<T>& m) {
    return m.value.has_value();
  }
  template <class T>
  void value(const T& v);
  template <class T>
  void value(const OmittedWhenAbsent<T>& m) {
    value(*m.value);
  }
  void key(std::string_view key) {
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  void unusual_string(std::string_view value);

  std::string& out_;
  KeyOrder order_;
  Utf8Errors errors_;
  bool failed_ = false;
};

// ---- the plain values ----

inline void write_json(JsonWriter& w, std::nullptr_t) {
  w.null();
}
inline void write_json(JsonWriter& w, bool value) {
  w.boolean(value);
}
inline void write_json(JsonWriter& w, double value) {
  w.number(value);
}
inline void write_json(JsonWriter& w, std::string_view value) {
  w.string(value);
}
inline void write_json(JsonWriter& w, const std::string& value) {
  w.string(value);
}

template <std::integral T>
requires(!std::same_as<T, bool>) void write_json(JsonWriter& w, T value) {
  if constexpr (std::is_signed_v<T>) {
    w.number(static_cast<std::int64_t>(value));
  } else {
    w.number(static_cast<std::uint64_t>(value));
  }
}

template <class T>
void write_json(JsonWriter& w, const std::optional<T>& value) {
  if (value) {
    write_json(w, *value);
  } else {
    w.null();
  }
}

template <class T>
void write_json(JsonWriter& w, const std::vector<T>& values) {
  w.array(values);
}

// ---- the shared values of kelvarin_util, as json_forms.h writes them ----

void write_json(JsonWriter& w, const kelvarin_util::time::Duration& d);  // {"secs","nanos"}
void write_json(JsonWriter& w, const kelvarin_util::time::LocalDateTime& t);
void write_json(JsonWriter& w, const kelvarin_util::time::LocalDate& d);
void write_json(JsonWriter& w, const kelvarin_util::ids::SessionId& id);
void write_json(JsonWriter& w, const kelvarin_util::ids::EntryId& id);
void write_json(JsonWriter& w, const kelvarin_util::ids::GroupId& id);
void write_json(JsonWriter& w, const kelvarin_util::ids::LimitSubject& s);

// A value written whole: the compact text of `value` in the given order,
// appended to `out`. False (and `out` unusable) only under Strict when a
// text was not valid UTF-8.
template <class T>
bool write_text(std::string& out, const T& value, KeyOrder order, Utf8Errors errors) {
  JsonWriter w(out, order, errors);
  write_json(w, value);
  return !w.failed();
}

// ---- templates of JsonWriter ----

template <class T>
void JsonWriter::value(const T& v) {
  write_json(*this, v);
}

template <std::size_t N, class... V>
requires(sizeof...(V) == N) void JsonWriter::object(const ObjectKeys<N>& keys, const V&... values) {
  out_ += '{';
  bool first = true;
  const auto members = std::forward_as_tuple(values...);
  auto member = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    const auto& m = std::get<I>(members);
    if (!present(m)) return;
    if (!first) out_ += ',';
    first = false;
    key(keys.declared[I]);
    value(m);
  };
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t index = order_ == KeyOrder::Sorted ? keys.sorted[k] : k;
    // Picks the member `index` of the pack: one comparison per member.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? member(std::integral_constant<std::size_t, I>{}) : void()), ...);
    }
    (std::index_sequence_for<V...>{});
  }
  out_ += '}';
}

template <class Range>
void JsonWriter::array(const Range& values) {
  out_ += '[';
  bool first = true;
  for (const auto& v : values) {
    if (!first) out_ += ',';
    first = false;
    value(v);
  }
  out_ += ']';
}

}  // namespace kelvarin_api::json_writer
