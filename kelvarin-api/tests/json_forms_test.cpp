/*
 * Checks the JSON forms of the shared value types and the readers that parse those forms back.
 * ordered and sorted, from test_values.h, write a value with its keys in declared order and in
 * sorted order. The Readers test parses text with strict_json::parse and passes the parsed value
 * to each read_* function, then checks either the value read or the exact error message.
 */
#include "kelvarin_api/json_forms.h"

#include <gtest/gtest.h>

#include "test_values.h"

namespace kelvarin_api::json_forms {
namespace {

using kelvarin_api::testing::fixed_session;
using kelvarin_api::testing::local;
using kelvarin_api::testing::ordered;
using kelvarin_api::testing::sorted;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::GroupId;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDate;

TEST(JsonForms, SharedValues) {
  EXPECT_EQ(ordered(Duration::from_secs(90)), R"({"secs":90,"nanos":0})");
  // Only the key order changes between the two forms: sorted puts nanos before secs.
  EXPECT_EQ(sorted(Duration::from_secs(90)), R"({"nanos":0,"secs":90})");
  // 1500 ms is split into whole seconds and a remainder: 1 s and 500000000 ns.
  EXPECT_EQ(ordered(Duration::from_millis(1500)), R"({"secs":1,"nanos":500000000})");
  EXPECT_EQ(ordered(Duration::zero()), R"({"secs":0,"nanos":0})");
  EXPECT_EQ(ordered(Duration::from_nanos(1)), R"({"secs":0,"nanos":1})");
  EXPECT_EQ(ordered(local(2025, 6, 1, 18, 30, 5, 482917313, 7200)),
            R"("2025-06-01T18:30:05.482917313+02:00")");
  // 250000000 ns is shortened to .250, and a zero offset is written as Z.
  EXPECT_EQ(ordered(local(2025, 6, 1, 16, 30, 5, 250000000, 0)), R"("2025-06-01T16:30:05.250Z")");
  EXPECT_EQ(ordered(*LocalDate::from_ymd(2025, 6, 1)), R"("2025-06-01")");
  EXPECT_EQ(ordered(fixed_session()), R"("3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01")");
  // Quotes inside an id are escaped like those in any other JSON string.
  EXPECT_EQ(ordered(EntryId("tux \"racer\"")), R"("tux \"racer\"")");
  EXPECT_EQ(ordered(GroupId("games")), R"("games")");
  // A group subject is written with a group: prefix, while an entry subject is written as its bare
  // id.
  EXPECT_EQ(ordered(LimitSubject::group(GroupId("games"))), R"("group:games")");
  EXPECT_EQ(ordered(LimitSubject::entry(EntryId("paint"))), R"("paint")");
  // In to_text, the valid two-byte character passes through unchanged and the lone 0xFF byte is
  // replaced with EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(to_text(nlohmann::json("caf\xC3\xA9 \xFF")), "\"caf\xC3\xA9 \xEF\xBF\xBD\"");
}

// value() on the parse result assumes the text parses, so every input below must itself be valid
// JSON.
strict_json::Value value(std::string_view text) {
  return strict_json::parse(text).value();
}

TEST(JsonForms, Readers) {
  EXPECT_EQ(read_duration(value(R"({"nanos":5,"secs":2})")).value(), (Duration{2, 5}));
  // A two-element array of seconds and nanoseconds is also accepted.
  EXPECT_EQ(read_duration(value(R"([2,5])")).value(), (Duration{2, 5}));
  // Nanoseconds above one second are carried over: 1 s plus 1500000000 ns reads as 2 s and
  // 500000000 ns.
  EXPECT_EQ(read_duration(value(R"({"secs":1,"nanos":1500000000})")).value(),
            (Duration{2, 500000000}));
  // Both fields are required, and negative seconds are refused because seconds are unsigned.
  EXPECT_EQ(read_duration(value(R"({"secs":1})")).error(), "missing field `nanos`");
  EXPECT_EQ(read_duration(value(R"({"secs":-1,"nanos":0})")).error(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_duration(value("5")).error(),
            "invalid type: integer `5`, expected struct Duration");

  const auto t = read_timestamp(value(R"("2025-06-01T18:30:05+02:00")"));
  ASSERT_TRUE(t.has_value());
  // The +02:00 offset is applied, so 18:30:05 local time equals 16:30:05 UTC in Unix seconds.
  EXPECT_EQ(t->unix_seconds(), local(2025, 6, 1, 16, 30, 5, 0, 0).unix_seconds());
  EXPECT_EQ(read_timestamp(value("5")).error(),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
  // A date without a time part fails as a timestamp, though the same text reads as a date below.
  EXPECT_EQ(read_timestamp(value(R"("2025-06-01")")).error(), "premature end of input");
  EXPECT_EQ(read_date(value(R"("2025-06-01")")).value().to_string(), "2025-06-01");
  EXPECT_EQ(read_date(value("true")).error(),
            "invalid type: boolean `true`, expected a formatted date string");
  // Any character after a full date is refused rather than ignored.
  EXPECT_EQ(read_date(value(R"("2025-06-01x")")).error(), "trailing input");

  EXPECT_EQ(read_session_id(value(R"("3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01")")).value(),
            fixed_session());
  EXPECT_EQ(read_session_id(value(R"("nope")")).error(),
            "invalid value: string \"nope\", expected a UUID string");
  EXPECT_TRUE(read_limit_subject(value(R"("group:x")")).value().is_group());
  EXPECT_EQ(read_limit_subject(value("5")).error(), "invalid type: integer `5`, expected a string");
  // The empty string is a valid EntryId, but null is not a string and is refused.
  EXPECT_EQ(read_entry_id(value(R"("")")).value(), EntryId(""));
  EXPECT_EQ(read_entry_id(value("null")).error(), "invalid type: null, expected a string");
}

}  // namespace
}  // namespace kelvarin_api::json_forms
