// A record's JSON members described once, for both roads of json_forms.h.
//
// A record lists its keys once (an ObjectKeys constant with static storage)
// and hands out its member values in the same order:
//
//   auto members_of(const TokenStatus& v) {
//     static constexpr auto kKeys = json_writer::object_keys("balance", "unlocked");
//     return json_record::members<kKeys>(v.balance, v.unlocked);
//   }
//
// write() gives the direct writer's text of that object; append() sets the
// same members, in the same order, on a generic value (assign() makes the
// value that object). Generic member
// values: an empty optional is null, a vector an array, a double that is not
// finite null (as the writer writes it), a value wrapped in
// json_writer::omitted_when_absent() is left out when empty, and every other
// value converts through its to_json hook. with_type() and with_tag() put a
// tag member ("type", "code") in front, as the tagged objects (events,
// reasons) carry it.
//
// Members holds references to the record's own members (and copies of
// values made for the call): use it within the expression or statement that
// made it. Header-only; any thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvarin_api/json_writer.h"

namespace kelvarin_api::json_record {

template <const auto& Keys, class... V>
struct Members {
  static_assert(Keys.declared.size() == sizeof...(V), "one value per key");
  std::tuple<V...> values;  // references to lvalues, copies of temporaries
};

// The members `values` under the keys `Keys`, in the same order.
template <const auto& Keys, class... V>
constexpr Members<Keys, V...> members(V&&... values) {
  return {std::tuple<V...>(std::forward<V>(values)...)};
}

namespace detail {

template <const auto& Tag, const auto& Keys, std::size_t... I>
consteval auto tagged_keys(std::index_sequence<I...>) {
  return json_writer::object_keys(Tag, Keys.declared[I]...);
}
template <const auto& Tag, const auto& Keys>
inline constexpr auto kTaggedKeys =
    tagged_keys<Tag, Keys>(std::make_index_sequence<Keys.declared.size()>{});

// One member's generic value; declared first so that each overload sees the
// others (an optional vector, a vector of optionals).
template <class J, class T>
J generic(const T& value);
template <class J>
J generic(double value);
template <class J, class T>
J generic(const std::optional<T>& value);
template <class J, class T>
J generic(const std::vector<T>& values);

template <class J, class T>
J generic(const T& value) {
  return J(value);
}
template <class J>
J generic(double value) {
  return std::isfinite(value) ? J(value) : J(nullptr);
}
template <class J, class T>
J generic(const std::optional<T>& value) {
  return value ? generic<J>(*value) : J(nullptr);
}
template <class J, class T>
J generic(const std::vector<T>& values) {
  J array = J::array();
  for (const T& v : values) array.push_back(generic<J>(v));
  return array;
}

template <class J, class T>
void put(J& j, std::string_view key, const T& value) {
  j[std::string(key)] = generic<J>(value);
}
template <class J, class T>
void put(J& j, std::string_view key, const json_writer::OmittedWhenAbsent<T>& member) {
  if (member.value) j[std::string(key)] = generic<J>(*member.value);
}

}  // namespace detail

// The keys of the tags the tagged objects start with.
inline constexpr std::string_view kTypeTag = "type";
inline constexpr std::string_view kCodeTag = "code";

// The same members after a member `Tag` holding `value`.
template <const auto& Tag, const auto& Keys, class... V>
Members<detail::kTaggedKeys<Tag, Keys>, std::string_view, V...> with_tag(std::string_view value,
                                                                         Members<Keys, V...> m) {
  return {std::tuple_cat(std::tuple<std::string_view>(value), std::move(m.values))};
}
// The same members after a "type" member holding `type`.
template <const auto& Keys, class... V>
auto with_type(std::string_view type, Members<Keys, V...> m) {
  return with_tag<kTypeTag>(type, std::move(m));
}

// A record or alternative that carries no members (only its tag).
inline constexpr auto kNoKeys = json_writer::object_keys();
inline Members<kNoKeys> no_members() {
  return {};
}

// The object of these members, through the direct writer.
template <const auto& Keys, class... V>
void write(json_writer::JsonWriter& w, const Members<Keys, V...>& m) {
  std::apply([&](const auto&... v) { w.object(Keys, v...); }, m.values);
}

// Sets these members on the generic object `j` (nlohmann::json or
// ordered_json), in declared order.
template <class J, const auto& Keys, class... V>
void append(J& j, const Members<Keys, V...>& m) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (detail::put(j, Keys.declared[I], std::get<I>(m.values)), ...);
  }
  (std::index_sequence_for<V...>{});
}

// `j` made the object of these members alone.
template <class J, const auto& Keys, class... V>
void assign(J& j, const Members<Keys, V...>& m) {
  j = J::object();
  append(j, m);
}

}  // namespace kelvarin_api::json_record
