// Names of enumerations and of variant alternatives, one table each.
//
// An enumeration whose values run 0, 1, 2, … in declaration order is named
// by a table of texts in that order: names[i] names E(i). A variant is named
// by a table in the order of its alternatives. The table is the only thing
// written per enumeration; the lookups both ways are the functions here.
//
//   inline constexpr std::string_view kStopModeNames[] = {"graceful", "force"};
//   name_of(kStopModeNames, StopMode::Force)          -> "force"
//   value_of<StopMode>(kStopModeNames, "graceful")    -> StopMode::Graceful
//   alternative_name(kKindNames, variant)              -> the held kind's name
//
// Everything here is constexpr, pure and usable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kelvarin_util::names {

template <class E>
concept Enumeration = std::is_enum_v<E>;

// The name of `value`, or `unknown` for a value beyond the table (a cast
// from an out-of-range integer).
template <Enumeration E>
constexpr std::string_view name_of(std::span<const std::string_view> names, E value,
                                   std::string_view unknown = "unknown") {
  const auto i = static_cast<std::size_t>(value);
  return i < names.size() ? names[i] : unknown;
}

// The value named exactly `name` (case-sensitive, no trimming), if any.
template <Enumeration E>
constexpr std::optional<E> value_of(std::span<const std::string_view> names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The name of the alternative `v` holds. The table must name every
// alternative: a table of another length does not compile.
template <class V, std::size_t N>
constexpr std::string_view alternative_name(const std::string_view (&names)[N], const V& v) {
  static_assert(N == std::variant_size_v<V>, "one name per alternative");
  return names[v.index()];
}
template <class V, std::size_t N>
constexpr std::string_view alternative_name(const std::array<std::string_view, N>& names,
                                            const V& v) {
  static_assert(N == std::variant_size_v<V>, "one name per alternative");
  return names[v.index()];
}

}  // namespace kelvarin_util::names
