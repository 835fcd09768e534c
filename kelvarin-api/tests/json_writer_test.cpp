// The direct writer against the generic road it replaces: for every value,
// key order and UTF-8 handling, the two texts must be the same bytes.
#include "kelvarin_api/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "kelvarin_api/commands.h"
#include "kelvarin_api/events.h"
#include "kelvarin_api/types.h"
#include "test_values.h"

namespace kelvarin_api::json_writer {
namespace {

namespace t = kelvarin_api::types;
namespace ev = kelvarin_api::events;
using kelvarin_api::testing::fixed_session;
using kelvarin_api::testing::local;
using kelvarin_util::time::Duration;

// What the generic road gives, or nullopt when its dump() refuses the value
// (strict handling of a text that is not valid UTF-8).
template <class J>
std::optional<std::string> generic_text(const J& value, Utf8Errors errors) {
  // -1 gives compact output, and ensure_ascii false keeps non-ASCII as raw UTF-8 bytes. The error
  // handler mirrors errors: in strict mode dump throws on invalid UTF-8, and the catch below turns
  // that into nullopt.
  try {
    return value.dump(
        -1, ' ', false,
        errors == Utf8Errors::Strict ? J::error_handler_t::strict : J::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

template <class T>
std::optional<std::string> direct_text(const T& value, KeyOrder order, Utf8Errors errors) {
  std::string out;
  // write_text returns false when it refuses a value; this becomes nullopt so that both paths can
  // be compared as optionals.
  if (!write_text(out, value, order, errors)) return std::nullopt;
  return out;
}

// Both roads, both key orders, both ways of handling bad UTF-8.
template <class T>
void expect_same_text(const T& value, const std::string& what) {
  // Each value is checked under all four combinations of UTF-8 handling and key order.
  for (const Utf8Errors errors : {Utf8Errors::Replace, Utf8Errors::Strict}) {
    const std::string how = errors == Utf8Errors::Strict ? " (strict)" : " (replace)";
    // nlohmann::json keeps object keys in a sorted map, so it is the reference for
    // KeyOrder::Sorted.
    EXPECT_EQ(direct_text(value, KeyOrder::Sorted, errors),
              generic_text(nlohmann::json(value), errors))
        << what << how << ", sorted";
    // ordered_json keeps insertion order, which is the reference for KeyOrder::Declared.
    EXPECT_EQ(direct_text(value, KeyOrder::Declared, errors),
              generic_text(nlohmann::ordered_json(value), errors))
        << what << how << ", declared";
  }
}

// ---- texts and numbers ----

std::vector<std::string> awkward_texts() {
  // The list holds texts that need escaping, valid sequences at the edges of each length, and
  // invalid forms: stray continuation bytes, overlong forms, surrogates, values past the top code
  // point, and sequences cut short.
  std::vector<std::string> texts = {
      "", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", std::string("nul \0 inside", 12),
      "\x7f delete",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",                     // 2, 3 and 4 bytes
      "\xef\xbf\xbf \xf4\x8f\xbf\xbf",                                 // U+FFFF, U+10FFFF
      "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xf0\x90\x80\x80",  // the edges that are valid
      // Not UTF-8:
      "\x80", "a\xffz",
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong
      "\xe0\x80\x80",      // overlong
      "\xe0\x9f\xbf",      // overlong
      "\xed\xa0\x80",      // surrogate
      "\xed\xbf\xbf",      // surrogate
      "\xf0\x80\x80\x80",  // overlong
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80",
      "end \xe2\x82",       // cut short at the end
      "\xe2\x82 mid",       // cut short in the middle
      "\xc3\xa9\xa9",       // a continuation byte too many
      "\xe2\x28\xa1 \"\n",  // bad second byte, then bytes to escape
      "\xf0\x9f\x98",       // four-byte form cut short
  };
  // Every byte from 0x00 to 0x1F is added between brackets, so the escape written for each control
  // byte is compared one by one.
  for (int c = 0; c < 0x20; ++c) texts.push_back(std::string("<") + static_cast<char>(c) + ">");
  return texts;
}

// A bare string has no keys, so only the UTF-8 handling is varied and Sorted is used for both
// calls.
TEST(JsonWriterText, AwkwardTextsAreWrittenAsTheGenericWriterWritesThem) {
  for (const std::string& s : awkward_texts()) {
    for (const Utf8Errors errors : {Utf8Errors::Replace, Utf8Errors::Strict}) {
      EXPECT_EQ(direct_text(s, KeyOrder::Sorted, errors), generic_text(nlohmann::json(s), errors))
          << ::testing::PrintToString(s);
    }
  }
}

// Random bytes weighted towards the UTF-8 lead and continuation bytes, so
// that valid and nearly valid sequences both come up often.
TEST(JsonWriterText, RandomBytesAgreeWithTheGenericWriter) {
  // A fixed seed makes the 20000 strings the same on every run, so a failure can be repeated.
  std::mt19937 gen(20261214);
  // The pool mixes characters that need escaping with bytes at the edges of the UTF-8 lead and
  // continuation ranges, which makes boundary cases common.
  const unsigned char pool[] = {'a',  '"',  '\\', '\n', 0x01, 0x1f, 0x7f, 0x80, 0x8f,
                                0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe1,
                                0xed, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof pool - 1);
  // Strings are 0 to 8 bytes long inclusive, so the empty string also occurs.
  std::uniform_int_distribution<int> length(0, 8);
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = length(gen); n > 0; --n) s += static_cast<char>(pool[pick(gen)]);
    const auto strict = generic_text(nlohmann::json(s), Utf8Errors::Strict);
    if (!strict) ++refused;
    // ASSERT stops at the first disagreement, so the printed string is the one that failed.
    ASSERT_EQ(direct_text(s, KeyOrder::Sorted, Utf8Errors::Strict), strict)
        << ::testing::PrintToString(s);
    ASSERT_EQ(direct_text(s, KeyOrder::Sorted, Utf8Errors::Replace),
              generic_text(nlohmann::json(s), Utf8Errors::Replace))
        << ::testing::PrintToString(s);
  }
  // Both kinds came up: the comparison covered valid and invalid texts.
  EXPECT_GT(refused, 1000);
  // Refusals must be more than 1000 and fewer than 19000 of the 20000 strings, so that both valid
  // and invalid texts were really compared.
  EXPECT_LT(refused, 19000);
}

// Covers the int64 and uint64 extremes, negative zero, the smallest subnormal, and NaN and
// infinity, which the generic writer writes as null.
TEST(JsonWriterText, NumbersAsTheGenericWriterWritesThem) {
  for (const std::int64_t v :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{42},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(direct_text(v, KeyOrder::Sorted, Utf8Errors::Strict), nlohmann::json(v).dump());
  }
  for (const std::uint64_t v : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(direct_text(v, KeyOrder::Sorted, Utf8Errors::Strict), nlohmann::json(v).dump());
  }
  for (const double v : {1.0, 1.5, -0.0, 0.1, 1e300, 5e-324, std::nan(""),
                         std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(direct_text(v, KeyOrder::Sorted, Utf8Errors::Strict), nlohmann::json(v).dump()) << v;
  }
  // A uint8_t must be written as the number 255, not as a character.
  EXPECT_EQ(direct_text(std::uint8_t{255}, KeyOrder::Sorted, Utf8Errors::Strict), "255");
}

TEST(JsonWriterText, KeysAreSortedByTheirBytes) {
  // keys.sorted holds indexes into keys.declared in byte order. B (0x42) sorts before every
  // lowercase letter, and _ (0x5F) sorts before b (0x62), so a_b comes before ab.
  constexpr auto keys = object_keys("b", "a_b", "a", "ab", "B");
  std::vector<std::string_view> in_order;
  for (const auto i : keys.sorted) in_order.push_back(keys.declared[i]);
  EXPECT_EQ(in_order, (std::vector<std::string_view>{"B", "a", "a_b", "ab", "b"}));
}

// ---- the views ----

const std::string kAwkward = "Spiel \"eins\"\t\xe2\x98\x85\x01";
// 0xC3 starts a two-byte sequence, but ( is not a continuation byte, so the text is not valid
// UTF-8.
const std::string kBadUtf8 = "broken \xc3\x28 label";

t::TokenStatus tokens(bool capped) {
  // capped decides whether the fourth member holds a value, so both the present and the absent
  // form are written.
  return {Duration::from_secs(600), Duration::zero(), true,
          capped ? std::optional(Duration{3600, 500}) : std::nullopt, false};
}

// Every reason variant, with optional members absent and present, and a
// group reason nesting another.
std::vector<t::ReasonCode> every_reason() {
  const auto at = local(2025, 6, 1, 18, 30, 5, 250'000'000, 7200);
  return {
      t::reason::OutsideTimeWindow{std::nullopt},
      t::reason::OutsideTimeWindow{at},
      t::reason::QuotaExhausted{Duration::from_secs(3600), Duration::max()},
      t::reason::CooldownActive{local(2025, 1, 2, 3, 4, 5, 0, -18000)},
      t::reason::SessionActive{t::EntryId("other"), std::nullopt},
      t::reason::SessionActive{t::EntryId("other"), Duration{59, 999'999'999}},
      t::reason::UnsupportedKind{t::EntryKindTag::Vm},
      t::reason::NotReady{t::EntryKindTag::Media},
      t::reason::Disabled{std::nullopt},
      t::reason::Disabled{kAwkward},
      t::reason::InternetUnavailable{std::nullopt},
      t::reason::InternetUnavailable{"example.org"},
      t::reason::ManuallyDisabled{*t::LocalDate::parse("2025-12-31")},
      t::reason::RequiredInputUnavailable{{}},
      t::reason::RequiredInputUnavailable{{t::InputDeviceType::Mouse, t::InputDeviceType::Touch,
                                           t::InputDeviceType::Keyboard,
                                           t::InputDeviceType::Gamepad}},
      t::reason::TokensInsufficient{Duration::zero(), Duration::from_millis(1500)},
      t::reason::GroupRestricted{t::GroupId("games"), kAwkward,
                                 t::ReasonCode(t::reason::GroupRestricted{
                                     t::GroupId("inner"), "Inner",
                                     t::ReasonCode(t::reason::QuotaExhausted{
                                         Duration::from_secs(1), Duration::from_secs(2)})})},
  };
}

// One entry per kind, the optional members varying from one to the next.
std::vector<t::EntryView> every_entry() {
  std::vector<t::EntryView> out;
  // Each index k is cast to an EntryKindTag, which requires the tags to be numbered 0 upward in
  // the same order as kEntryKindTagNames.
  for (std::size_t k = 0; k < std::size(t::kEntryKindTagNames); ++k) {
    t::EntryView e;
    e.entry_id = t::EntryId("entry-" + std::to_string(k));
    // Different remainders of k vary the label, the icon, enabled, the group, the tokens and
    // max_run across entries. Entry 1 carries every reason, and entry 2 carries only one.
    e.label = k % 2 ? kAwkward : "Entry " + std::to_string(k);
    if (k % 3 == 0) e.icon_ref = "icons/" + std::to_string(k) + ".png";
    e.kind_tag = static_cast<t::EntryKindTag>(k);
    e.enabled = k % 2 == 0;
    if (k % 2) e.group = t::GroupId("group-" + std::to_string(k));
    if (k == 1) e.reasons = every_reason();
    if (k == 2) e.reasons = {t::reason::Disabled{std::nullopt}};
    if (k % 3 == 1) e.tokens = tokens(k == 1);
    // Runs only for k = 0, 4 and so on: k = 0 gives 0 seconds and k = 4 gives 7200 seconds.
    if (k % 4 == 0) e.max_run_if_started_now = Duration::from_secs(1800 * k);
    out.push_back(std::move(e));
  }
  return out;
}

t::SessionInfo session(bool with_deadline) {
  const auto started = local(2025, 6, 1, 10, 0, 0, 0, 0);
  t::SessionInfo s;
  s.session_id = fixed_session();
  s.entry_id = t::EntryId("entry-3");
  s.label = kAwkward;
  s.state = t::SessionState::Warned;
  s.started_at = started;
  if (with_deadline) {
    s.deadline = started.add_seconds(3600);
    s.time_remaining = Duration{1799, 1};
    // The uint64 maximum checks that the largest unsigned value is written the same way on both
    // paths.
    s.warnings_issued = {600, 300, std::numeric_limits<std::uint64_t>::max()};
    s.confirm_on_close = true;
  }
  return s;
}

t::ServiceStateSnapshot snapshot(bool full) {
  t::ServiceStateSnapshot s;
  // The empty snapshot is left default-constructed, so the defaults of every member are compared
  // as well.
  if (!full) return s;
  s.policy_loaded = true;
  s.current_session = session(true);
  // entry_count is set to the uint64 maximum and does not match the number of entries, which shows
  // the writer copies the field without checking it.
  s.entry_count = std::numeric_limits<std::uint64_t>::max();
  s.entries = every_entry();
  s.internet_status = {{"example.org", true}, {kAwkward, false}};
  return s;
}

std::vector<t::GroupView> every_group() {
  t::GroupView bare;
  bare.group_id = t::GroupId("bare");
  // The full group sets every member, while bare sets only its id, so both the absent and the
  // present form of each optional member are covered.
  t::GroupView full{t::GroupId("games"),
                    kAwkward,
                    {t::EntryId("entry-1"), t::EntryId("entry-3")},
                    true,
                    every_reason(),
                    Duration{120, 5},
                    Duration::from_secs(3600),
                    Duration::zero(),
                    tokens(true)};
  return {bare, full};
}

TEST(JsonWriterViews, EveryPartOfASnapshotMatchesTheGenericRoad) {
  // Each reason's code() is used as the label printed when a check fails.
  for (const t::ReasonCode& r : every_reason()) expect_same_text(r, std::string(r.code()));
  for (const t::EntryView& e : every_entry()) expect_same_text(e, e.entry_id.value);
  expect_same_text(every_entry(), "entry list");
  expect_same_text(std::vector<t::EntryView>{}, "empty entry list");
  expect_same_text(every_group(), "group list");
  expect_same_text(session(false), "session without deadline");
  expect_same_text(session(true), "session with deadline");
  expect_same_text(snapshot(false), "empty snapshot");
  expect_same_text(snapshot(true), "full snapshot");
  // Every duration is at its maximum, so the seconds field reaches its upper bound on both paths.
  expect_same_text(t::TokenStatus{Duration::max(), Duration::max(), false, Duration::max(), true},
                   "maximal tokens");
}

TEST(JsonWriterViews, SessionEndReasonsAndDisplayStatesMatchTheGenericRoad) {
  // Covers every end reason, with ProcessExited both without an exit code and at the int32
  // minimum, and with LaunchFailed holding escapes and invalid UTF-8.
  const std::vector<t::SessionEndReason> reasons = {
      t::end_reason::Expired{},
      t::end_reason::UserStop{},
      t::end_reason::AdminStop{},
      t::end_reason::ProcessExited{std::nullopt},
      t::end_reason::ProcessExited{std::numeric_limits<std::int32_t>::min()},
      t::end_reason::PolicyStop{},
      t::end_reason::ServiceShutdown{},
      t::end_reason::LaunchFailed{kAwkward},
      t::end_reason::LaunchFailed{kBadUtf8},
  };
  for (const auto& r : reasons) expect_same_text(r, std::string(r.type()));
  // A default DisplayState checks how unknown members are written.
  expect_same_text(t::DisplayState{}, "display, nothing known");
  expect_same_text(t::DisplayState{t::DisplayMode::Mirror, "eDP-1", kAwkward}, "display");
}

TEST(JsonWriterViews, ATextThatIsNotUtf8FailsStrictAndIsReplacedOtherwise) {
  t::ServiceStateSnapshot s = snapshot(true);
  // One bad label deep in the entry list must make strict writing refuse the whole snapshot.
  s.entries.back().label = kBadUtf8;
  expect_same_text(s, "snapshot with a bad label");
  EXPECT_FALSE(direct_text(s, KeyOrder::Sorted, Utf8Errors::Strict));
  const auto replaced = direct_text(s, KeyOrder::Sorted, Utf8Errors::Replace);
  ASSERT_TRUE(replaced);
  // In replace mode only the lone 0xC3 byte becomes EF BF BD; the ( that follows it is kept.
  EXPECT_NE(replaced->find("broken \xef\xbf\xbd( label"), std::string::npos);

  // Deep inside: a nested group reason's label.
  t::EntryView e = every_entry().front();
  // The invalid text sits two levels down, inside a Disabled reason nested within a group reason,
  // to show that strict checking reaches nested values.
  e.reasons = {t::reason::GroupRestricted{t::GroupId("g"), "ok",
                                          t::ReasonCode(t::reason::Disabled{kBadUtf8})}};
  expect_same_text(e, "bad text in a nested reason");
  EXPECT_FALSE(direct_text(e, KeyOrder::Sorted, Utf8Errors::Strict));
}

// ---- events ----

std::vector<ev::EventPayload> every_payload() {
  const auto at = local(2025, 6, 1, 18, 30, 5, 0, 3600);
  return {
      ev::payload::StateChanged{snapshot(false)},
      ev::payload::StateChanged{snapshot(true)},
      ev::payload::SessionStarted{fixed_session(), t::EntryId("e"), kAwkward, std::nullopt, false},
      ev::payload::SessionStarted{fixed_session(), t::EntryId("e"), "E", at, true},
      ev::payload::WarningIssued{fixed_session(), 300, Duration{299, 5},
                                 t::WarningSeverity::Critical, std::nullopt},
      ev::payload::WarningIssued{fixed_session(), 0, Duration::zero(), t::WarningSeverity::Info,
                                 kBadUtf8},
      ev::payload::SessionExpiring{fixed_session()},
      ev::payload::SessionEnded{fixed_session(), t::EntryId("e"), t::end_reason::ProcessExited{-9},
                                Duration::from_secs(61)},
      ev::payload::SessionEnded{fixed_session(), t::EntryId("e"),
                                t::end_reason::LaunchFailed{kAwkward}, Duration::zero()},
      ev::payload::PolicyReloaded{std::numeric_limits<std::uint64_t>::max()},
      ev::payload::VolumeChanged{100, true},
      ev::payload::BrightnessChanged{0, false},
      ev::payload::HudScaleChanged{1.0},
      ev::payload::HudScaleChanged{0.1},
      ev::payload::HudScaleChanged{std::nan("")},
      ev::payload::InternetStatusChanged{kAwkward, true},
      ev::payload::DisplayModeChanged{{t::DisplayMode::ExternalOnly, std::nullopt, "HDMI-A-1"}},
      ev::payload::SystemSuspending{},
      ev::payload::SystemResumed{},
  };
}

TEST(JsonWriterEvents, EveryEventIsWrittenAsItsDeclaredOrderForm) {
  // seen is indexed by the variant's index and sized by kEventTypeNames, so the final count fails
  // if any payload kind is left out of every_payload.
  std::vector<bool> seen(std::size(ev::kEventTypeNames));
  for (auto& p : every_payload()) {
    seen[p.index()] = true;
    // The members are api_version, timestamp and payload. p can be moved from because the vector
    // returned by every_payload is a temporary.
    ev::Event e{1, local(2025, 6, 1, 18, 30, 5, 123'000'000, -3600), std::move(p)};
    nlohmann::ordered_json generic;
    to_json(generic, e);
    // serialize must equal the ordered_json dump in replace mode, so it writes declared order and
    // replaces invalid UTF-8 instead of failing, as the kBadUtf8 warning message shows.
    EXPECT_EQ(e.serialize(), generic_text(generic, Utf8Errors::Replace))
        << ev::type_name(e.payload);
    // Appending keeps what the buffer held.
    std::string buffer = "data: ";
    e.write_json(buffer);
    EXPECT_EQ(buffer, "data: " + e.serialize());
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "a payload kind is not covered";
}

// ---- results in a response line ----

TEST(JsonWriterResults, AWrittenTextGivesTheSameLineAsTheGenericValue) {
  const auto s = snapshot(true);
  std::string text;
  ASSERT_TRUE(write_text(text, s, KeyOrder::Sorted, Utf8Errors::Strict));
  const auto direct =
      commands::write_response(commands::Response::ok(7, commands::ResultValue::from_text(text)));
  const auto generic = commands::write_response(commands::Response::ok(7, nlohmann::json(s)));
  ASSERT_TRUE(direct);
  ASSERT_TRUE(generic);
  EXPECT_EQ(*direct, *generic);
  // Turning the written text back into a generic value must give the same value as converting the
  // snapshot directly.
  EXPECT_EQ(commands::ResultValue::from_text(text).to_generic(), nlohmann::json(s));
}

TEST(JsonWriterResults, AGenericValueWithABadTextGivesTheWritersError) {
  const commands::ResultValue value(nlohmann::json{{"label", "a\xff"}});
  // write_response writes strictly: the 0xFF byte makes it fail with the generic writer's
  // type_error 316 message.
  const auto line = commands::write_response(commands::Response::ok(7, value));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
  // dump on the same value replaces the bad byte with EF BF BD instead of failing.
  EXPECT_EQ(value.dump(), "{\"label\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace kelvarin_api::json_writer
