/*
 * Exercises the strict JSON layer from raw text to typed data. parse turns text into an ordered
 * Value that keeps duplicate keys and tells unsigned, signed and floating numbers apart. describe
 * and the message builders produce the error wording, and the read_* helpers, read_record and
 * read_tagged turn Values into typed fields or a single error string. Most tests are tables
 * compared against exact text, so any change in wording fails them. The last test converts to and
 * from nlohmann::json, where duplicate keys collapse and keys are sorted.
 */
#include "kelvarin_api/strict_json.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

namespace kelvarin_api::strict_json {
namespace {

// Parses text the caller expects to be valid. A failure is recorded as a non-fatal expectation
// showing the parser's message. An empty Value is then returned, so the test goes on and fails on
// its own assertions instead of dereferencing an empty result.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? *v : Value();
}

// Object members are kept as a list of pairs in document order, so the duplicate "b" appears at
// both index 0 and index 2 and is not merged. A number that fits is an integer: 1 reads as u64,
// while -2 reads as i64 but not as u64. One past UINT64_MAX becomes Float rather than failing, and
// INT64_MIN still fits as a signed integer.
TEST(StrictJsonParse, KeepsOrderDuplicatesAndNumberKinds) {
  const Value v = parsed(R"({"b":1,"a":-2,"b":2.5,"c":[true,null,"x"],"d":1e2})");
  ASSERT_TRUE(v.is_object());
  const auto& m = v.members();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[0].second.to_u64(), 1u);
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[1].second.to_i64(), -2);
  EXPECT_FALSE(m[1].second.to_u64().has_value());
  EXPECT_EQ(m[2].first, "b");
  EXPECT_EQ(m[2].second.kind(), Value::Kind::Float);
  EXPECT_EQ(m[3].second.elements().size(), 3u);
  EXPECT_EQ(m[4].second.kind(), Value::Kind::Float);  // an exponent makes it floating point
  EXPECT_EQ(parsed("18446744073709551615").to_u64(), UINT64_MAX);
  EXPECT_EQ(parsed("18446744073709551616").kind(), Value::Kind::Float);
  EXPECT_EQ(parsed("-9223372036854775808").to_i64(), INT64_MIN);
  // All four JSON whitespace characters are allowed before and after the single value.
  EXPECT_EQ(parsed(" \t\r\n[] \n").elements().size(), 0u);
}

// Every rejection must come with a non-empty message. The table covers empty or blank input,
// trailing content, two top-level values, trailing commas, partial literals, single quotes, bare
// keys, NaN, leading zeros, unknown escapes, missing separators, unterminated strings, a bare
// decimal point and comments.
TEST(StrictJsonParse, RefusesWhatIsNotOneJsonText) {
  const char* bad[] = {
      "",    "   ", "{} x",    "{}{}",  "[1,]",      "{\"a\":1,}", "tru", "'x'",     "{a:1}",
      "NaN", "01",  "\"\\x\"", "[1 2]", "{\"a\" 1}", "\"ab",       "1.",  "// c\n1",
  };
  for (const char* text : bad) {
    auto v = parse(text);
    EXPECT_FALSE(v.has_value()) << text;
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
  // Text must be valid UTF-8. A lone invalid byte and truncated multi-byte sequences are refused,
  // both inside strings and between tokens, while complete multi-byte sequences inside a string
  // are accepted.
  EXPECT_FALSE(parse("\"\xFF\"").has_value());
  EXPECT_FALSE(parse("\"\xC3\"").has_value());
  EXPECT_FALSE(parse("[\xE2\x82]").has_value());
  EXPECT_TRUE(parse("\"gr\xC3\xBC\xC3\x9F\"").has_value());
  // Nesting depth is capped. One hundred levels of arrays parse and two hundred do not, so the
  // limit lies between them, and moving it outside that range breaks one of these two lines.
  EXPECT_FALSE(parse(std::string(200, '[') + std::string(200, ']')).has_value());
  EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')).has_value());
}

// The JSON library stops reading at a NUL byte; whatever follows one must
// not slip through as if the text had ended there.
TEST(StrictJsonParse, NulByteAnywhereRefusesTheText) {
  using namespace std::string_literals;
  // Each text has a NUL byte after the value, inside it, inside a string, or as the whole input.
  // The s suffix builds std::string values whose size includes the embedded NUL; a plain char
  // pointer would stop at it and hide the byte from parse.
  for (const std::string& text : {"{\"request_id\":1}\0garbage"s, "{\"a\":1}\0"s, "\0"s,
                                  "[1,\0 2]"s, "{\"a\":\"x\0y\"}"s}) {
    auto v = parse(text);
    EXPECT_FALSE(v.has_value()) << text;
  }
  auto v = parse("{\"a\":1}\n  \0x"s);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(),
            "parse error at line 2, column 3: syntax error while parsing value - invalid "
            "literal; last read: '<U+0000>'");
  // Only the raw byte is refused. The escape sequence for code point zero inside a string is legal
  // JSON and still parses.
  EXPECT_TRUE(parse("{\"a\":\"x\\u0000y\"}").has_value()) << "an escaped NUL is fine";
}

// Only the presence of the line number is checked, so the rest of this message's wording is free
// to change.
TEST(StrictJsonParse, ErrorNamesThePosition) {
  auto v = parse("{\"a\":1}\n x");
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().find("line 2"), std::string::npos) << v.error();
}

// Each description must be the same whether it comes from a strict Value or from nlohmann::json,
// so both overloads of describe must format numbers identically. Floats are always written as
// plain decimals with at least one fractional digit: 1e20 gains ".0", 1e-7 expands to seven
// decimal places, and one past UINT64_MAX prints as the nearest double, 18446744073709552000.0.
// Strings are quoted with JSON escapes, and arrays and objects are named only by their kind.
TEST(StrictJsonDescribe, Descriptions) {
  struct Case {
    const char* text;
    std::string description;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"},
      {"2.0", "floating point `2.0`"},
      {"0.1", "floating point `0.1`"},
      {"-0.5", "floating point `-0.5`"},
      // Plain decimals, never an exponent.
      {"1e300", "floating point `1" + std::string(300, '0') + ".0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"0.0001", "floating point `0.0001`"},
      {"-1.5e-3", "floating point `-0.0015`"},
      {"-0.0", "floating point `-0.0`"},
      {"123.456e1", "floating point `1234.56`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {R"("x")", R"(string "x")"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) {
    const Value v = parsed(c.text);
    EXPECT_EQ(describe(v), c.description) << c.text;
    EXPECT_EQ(describe(nlohmann::json::parse(c.text)), c.description) << c.text;
  }
}

// A list of allowed names is phrased by its count. One name is written alone, two are joined with
// "or", three or more become "one of" with commas, and an empty list says there are no fields.
// with_elements chooses "element" or "elements" from the number it is given.
TEST(StrictJsonMessages, Vocabulary) {
  constexpr std::array<std::string_view, 3> three{"id", "from", "to"};
  constexpr std::array<std::string_view, 2> two{"graceful", "force"};
  constexpr std::array<std::string_view, 1> one{"step"};
  EXPECT_EQ(unknown_field("at", one), "unknown field `at`, expected `step`");
  EXPECT_EQ(unknown_field("date", three),
            "unknown field `date`, expected one of `id`, `from`, `to`");
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_variant("mirror", two),
            "unknown variant `mirror`, expected `graceful` or `force`");
  EXPECT_EQ(missing_field("type"), "missing field `type`");
  EXPECT_EQ(duplicate_field("exit_code"), "duplicate field `exit_code`");
  EXPECT_EQ(invalid_length(2, with_elements("struct Request", 4)),
            "invalid length 2, expected struct Request with 4 elements");
  EXPECT_EQ(with_elements("struct Params", 1), "struct Params with 1 element");
  EXPECT_EQ(invalid_type(parsed("5"), "a string"), "invalid type: integer `5`, expected a string");
}

// A reader either yields its value or a message in one of two forms. "invalid type" means the JSON
// kind is wrong, such as a float, string or null given to an integer reader. "invalid value" means
// the kind is right but the number is out of range, such as 300 for u8 or -1 for any unsigned
// type. A float with a zero fraction, like 1.0, is still the wrong type for integers, while
// read_f64 accepts an integer.
TEST(StrictJsonRead, TypedValues) {
  struct Case {
    const char* text;
    std::function<Status(const Value&)> read;
    const char* error;  // "" when accepted
  };
  // Wraps a typed reader so only success or the error message is kept. This lets readers with
  // different result types share one std::function column of the table.
  auto as = [](auto reader) {
    return [reader](const Value& v) -> Status {
      auto r = reader(v);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  const Case cases[] = {
      {"255", as(read_u8), ""},
      {"300", as(read_u8), "invalid value: integer `300`, expected u8"},
      {"-1", as(read_u8), "invalid value: integer `-1`, expected u8"},
      {"2.5", as(read_u8), "invalid type: floating point `2.5`, expected u8"},
      {"null", as(read_u8), "invalid type: null, expected u8"},
      {"\"5\"", as(read_u32), "invalid type: string \"5\", expected u32"},
      {"4294967296", as(read_u32), "invalid value: integer `4294967296`, expected u32"},
      {"-1", as(read_u64), "invalid value: integer `-1`, expected u64"},
      {"18446744073709551615", as(read_u64), ""},
      {"1.0", as(read_u64), "invalid type: floating point `1.0`, expected u64"},
      {"-2147483649", as(read_i32), "invalid value: integer `-2147483649`, expected i32"},
      {"-2147483648", as(read_i32), ""},
      {"9223372036854775808", as(read_i64),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775808", as(read_i64), ""},
      {"true", as(read_bool), ""},
      {"1", as(read_bool), "invalid type: integer `1`, expected a boolean"},
      {"\"\"", as(read_string), ""},
      {"[]", as(read_string), "invalid type: sequence, expected a string"},
      {"{}", as(read_string), "invalid type: map, expected a string"},
      {"3", as(read_f64), ""},
      {"\"x\"", as(read_f64), "invalid type: string \"x\", expected f64"},
  };
  // An accepted read compares as the empty string, which is the table's marker for success.
  for (const Case& c : cases) {
    const Status st = c.read(parsed(c.text));
    EXPECT_EQ(st ? "" : st.error(), c.error) << c.text;
  }
  // read_optional turns null into an empty optional. Anything else is handed to the inner reader,
  // so a wrong type reports that reader's own expectation, here i32.
  auto none = read_optional<std::int32_t>(parsed("null"), read_i32);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto some = read_optional<std::int32_t>(parsed("-3"), read_i32);
  EXPECT_EQ(some.value(), std::optional<std::int32_t>(-3));
  EXPECT_EQ(read_optional<std::int32_t>(parsed("\"x\""), read_i32).error(),
            "invalid type: string \"x\", expected i32");
}

// A unit enum may be written as a bare string or as a one-key object whose value is null. Names
// match case-sensitively. A non-null value, an object with zero or several keys, and any kind
// other than string or object each give their own message.
TEST(StrictJsonRead, UnitEnums) {
  constexpr std::array<std::string_view, 3> modes{"single_internal", "mirror", "external_only"};
  struct Case {
    const char* text;
    const char* result;  // the variant's name, or the error
  };
  const Case cases[] = {
      {R"("mirror")", "mirror"},
      {R"({"mirror":null})", "mirror"},
      {R"("Mirror")",
       "unknown variant `Mirror`, expected one of `single_internal`, `mirror`, `external_only`"},
      {R"({"Mirror":null})",
       "unknown variant `Mirror`, expected one of `single_internal`, `mirror`, `external_only`"},
      {R"({"mirror":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"mirror":null,"single_internal":null})",
       "invalid value: map, expected map with a single key"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"mirror\"]", "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    auto r = read_unit_enum(parsed(c.text), modes);
    // The reader returns an index into modes, so a success is mapped back to its name before being
    // compared with the table.
    EXPECT_EQ(r ? std::string(modes[*r]) : r.error(), c.result) << c.text;
  }
}

// The boolean argument decides whether a numeric index is accepted in place of a name. Only
// non-negative integers count as indexes: 2 is out of range for two names, while -1 is refused as
// the wrong type. When indexes are not allowed, any integer is refused as the wrong type.
TEST(StrictJsonRead, VariantIdentifiers) {
  constexpr std::array<std::string_view, 2> names{"a", "b"};
  EXPECT_EQ(read_variant_identifier(parsed("\"b\""), names, false).value(), 1u);
  EXPECT_EQ(read_variant_identifier(parsed("1"), names, true).value(), 1u);
  EXPECT_EQ(read_variant_identifier(parsed("2"), names, true).error(),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(read_variant_identifier(parsed("1"), names, false).error(),
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(read_variant_identifier(parsed("-1"), names, true).error(),
            "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(read_variant_identifier(parsed("\"c\""), names, true).error(),
            "unknown variant `c`, expected `a` or `b`");
}

// A record like a management method's params: id (required), date
// (defaulted), availability and quota (optional).
struct Override {
  std::string id;
  std::optional<std::string> date;
  std::optional<bool> availability;
  std::optional<std::int64_t> quota;
};

// A field's position here is the index passed to the read_record callback, and it also fixes where
// each value sits when the record is written as an array. The fourth name differs from the
// Override member it fills.
constexpr Field kOverrideFields[] = {
    {"id", Presence::Required},
    {"date", Presence::Defaulted},
    {"availability", Presence::Optional},
    {"quota_delta_seconds", Presence::Optional},
};

// read_record walks the object or array and calls the callback once for each recognised field,
// passing that field's index in kOverrideFields. The callback writes the converted value into out,
// captured by reference, and returns any conversion error. Presence and unknown-field checks
// happen inside read_record, and out is returned only when read_record reports success.
Result<Override> read_override(const Value& v, bool deny_unknown) {
  Override out;
  const RecordShape shape{"struct Params", kOverrideFields, deny_unknown};
  auto seen = read_record(v, shape, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: {
        auto r = read_string(value);
        if (!r) return std::unexpected(r.error());
        out.id = *r;
        return {};
      }
      case 1: {
        auto r = read_optional<std::string>(value, read_string);
        if (!r) return std::unexpected(r.error());
        out.date = *r;
        return {};
      }
      case 2: {
        auto r = read_optional<bool>(value, read_bool);
        if (!r) return std::unexpected(r.error());
        out.availability = *r;
        return {};
      }
      // Only index 3 remains among the four declared fields, so the default branch fills the
      // quota.
      default: {
        auto r = read_optional<std::int64_t>(value, read_i64);
        if (!r) return std::unexpected(r.error());
        out.quota = *r;
        return {};
      }
    }
  });
  if (!seen) return std::unexpected(seen.error());
  return out;
}

// In array form the reported length counts the fields accounted for before the first one that is
// missing, and a left-off defaulted field counts as present. So ["a"] and ["a",null] both report
// 2, and ["a",null,true] reports 3. An optional field cannot be left off, a fifth element gets its
// own message, and an empty array reports 0. With deny_unknown false, unknown keys are skipped but
// duplicates are still refused.
TEST(StrictJsonRead, Records) {
  struct Case {
    const char* text;
    bool deny_unknown;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {R"({"id":"a"})", true, ""},
      {R"({"quota_delta_seconds":-5,"id":"a","availability":null})", true, ""},
      // The defaulted date may be left off; the optional availability may not.
      {R"(["a"])", true, "invalid length 2, expected struct Params with 4 elements"},
      {R"(["a",null])", true, "invalid length 2, expected struct Params with 4 elements"},
      {R"(["a",null,true])", true, "invalid length 3, expected struct Params with 4 elements"},
      {R"(["a",null,true,5])", true, ""},
      {R"(["a",null,true,5,6])", true, "invalid length 5, expected fewer elements in array"},
      {R"([])", true, "invalid length 0, expected struct Params with 4 elements"},
      {R"({})", true, "missing field `id`"},
      {R"({"id":5})", true, "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","step":1})", true,
       "unknown field `step`, expected one of `id`, `date`, `availability`, `quota_delta_seconds`"},
      {R"({"id":"a","step":1})", false, ""},
      {R"({"id":"a","id":"b"})", false, "duplicate field `id`"},
      // The first problem in document order wins.
      {R"({"id":1,"id":"b"})", false, "invalid type: integer `1`, expected a string"},
      {R"({"step":1,"id":1})", true,
       "unknown field `step`, expected one of `id`, `date`, `availability`, `quota_delta_seconds`"},
      {"null", true, "invalid type: null, expected struct Params"},
      {"\"a\"", true, "invalid type: string \"a\", expected struct Params"},
  };
  for (const Case& c : cases) {
    auto r = read_override(parsed(c.text), c.deny_unknown);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.text;
  }
  // Array form fills fields by position, so the fourth element lands in quota even though its
  // field name is quota_delta_seconds.
  auto full = read_override(parsed(R"(["x","2025-06-01",false,-1800])"), true);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->id, "x");
  EXPECT_EQ(full->date, "2025-06-01");
  EXPECT_EQ(full->availability, false);
  EXPECT_EQ(full->quota, -1800);
}

// read_tagged finds the variant from the tag field and hands back the other members as pointers in
// document order, without the tag itself. In array form the first element is the tag and the
// remaining elements are returned. With the last flag false, an integer tag is refused, just as
// read_variant_identifier refuses one when indexes are not allowed.
TEST(StrictJsonRead, TaggedEnums) {
  constexpr std::array<std::string_view, 2> kinds{"started", "stopped"};
  const TagShape shape{"type", "internally tagged enum Thing", kinds, false};
  const Value object = parsed(R"({"x":1,"type":"stopped","y":2})");
  auto t = read_tagged(object, shape);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->variant, 1u);
  ASSERT_EQ(t->members.size(), 2u);
  EXPECT_EQ(t->members[0]->first, "x");
  EXPECT_EQ(t->members[1]->first, "y");
  const Value array = parsed(R"(["started",1,2])");
  auto a = read_tagged(array, shape);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->array_form);
  EXPECT_EQ(a->elements.size(), 2u);

  struct Case {
    const char* text;
    const char* error;
  };
  // An empty array reports the missing tag just as an empty object does. A repeated tag is refused
  // even when both copies agree. When the first tag is unknown, that error is raised before the
  // duplicate is reached.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum Thing"},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"started","type":"started"})", "duplicate field `type`"},
      {R"({"type":"bogus","type":"started"})",
       "unknown variant `bogus`, expected `started` or `stopped`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
  };
  for (const Case& c : cases) {
    auto r = read_tagged(parsed(c.text), shape);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// to_generic collapses duplicate keys and keeps the last value, so x becomes 2, and nlohmann::json
// sorts the keys, so a moves ahead of b. from_generic then builds a strict Value in that sorted
// order, and converting it back gives an equal generic value.
TEST(StrictJsonConvert, GenericRoundTrip) {
  const Value v = parsed(R"({"b":[1,-2,2.5,"s",null,true],"a":{"x":1,"x":2}})");
  const nlohmann::json g = to_generic(v);
  EXPECT_EQ(g.dump(), R"({"a":{"x":2},"b":[1,-2,2.5,"s",null,true]})");
  const Value back = from_generic(g);
  EXPECT_EQ(back.members()[0].first, "a");
  EXPECT_EQ(to_generic(back), g);
}

}  // namespace
}  // namespace kelvarin_api::strict_json
