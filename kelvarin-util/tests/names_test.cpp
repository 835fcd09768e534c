// Names of enumerations and variant alternatives looked up in their tables.

#include "kelvarin_util/names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace kelvarin_util::names;

// The enumerators' values index kFruitNames, so the table must list names in declaration order.
enum class Fruit : std::uint8_t { Apple, Pear, Quince };
constexpr std::string_view kFruitNames[] = {"apple", "pear", "quince"};

// The lookups work at compile time, so tables can be checked there.
static_assert(name_of(kFruitNames, Fruit::Quince) == "quince");
// value_of returns an optional; comparing it with Fruit::Pear checks that it is engaged and holds
// Pear.
static_assert(value_of<Fruit>(kFruitNames, "pear") == Fruit::Pear);

TEST(Names, NameOfEveryValueAndBeyondTheTable) {
  const struct {
    Fruit value;
    std::string_view name;
  } cases[] = {
      {Fruit::Apple, "apple"},
      {Fruit::Pear, "pear"},
      {Fruit::Quince, "quince"},
      {static_cast<Fruit>(3), "unknown"},
      {static_cast<Fruit>(255), "unknown"},
  };
  for (const auto& c : cases) {
    // The cast prints the value as a number, since a Fruit cannot be streamed directly.
    EXPECT_EQ(name_of(kFruitNames, c.value), c.name) << int(c.value);
  }
  // The third argument replaces the default "unknown" text for values beyond the table.
  EXPECT_EQ(name_of(kFruitNames, static_cast<Fruit>(7), "?"), "?");
}

TEST(Names, ValueOfMatchesExactly) {
  for (std::size_t i = 0; i < std::size(kFruitNames); ++i) {
    EXPECT_EQ(value_of<Fruit>(kFruitNames, kFruitNames[i]), static_cast<Fruit>(i));
  }
  // Matching is exact and case-sensitive, with no trimming or prefix match, and the fallback text
  // "unknown" is not itself a name.
  for (std::string_view bad : {"", "Apple", " apple", "apple ", "appl", "apples", "unknown"}) {
    EXPECT_FALSE(value_of<Fruit>(kFruitNames, bad).has_value()) << '"' << bad << '"';
  }
}

TEST(Names, AlternativeNameFollowsTheHeldAlternative) {
  using Value = std::variant<int, std::string, double>;
  constexpr std::string_view kNames[] = {"int", "string", "double"};
  constexpr std::array<std::string_view, 3> kArray = {"i", "s", "d"};
  // The index of the held alternative picks the name, so Value(1) uses entry 0; a std::array table
  // works like a built-in array.
  EXPECT_EQ(alternative_name(kNames, Value(1)), "int");
  EXPECT_EQ(alternative_name(kNames, Value(std::string("x"))), "string");
  EXPECT_EQ(alternative_name(kNames, Value(2.5)), "double");
  EXPECT_EQ(alternative_name(kArray, Value(2.5)), "d");
}

}  // namespace
