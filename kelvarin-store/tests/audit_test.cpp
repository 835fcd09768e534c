// Audit records: the stored JSON text of every kind and the reader's rules.

#include "kelvarin_store/audit.h"

#include <gtest/gtest.h>

#include "test_values.h"

namespace {

using namespace kelvarin_store::audit;
using kelvarin_api::types::SessionEndReason;
namespace end_reason = kelvarin_api::types::end_reason;
using kelvarin_store::test_values::at;
using kelvarin_util::ids::GroupId;

// Spliced into the expected texts below; it must parse, since `session()` dereferences the parse
// result unchecked.
const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Client ids are plain strings in these events and are never parsed, so any text would do.
const char* kClient = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

SessionId session() {
  return *SessionId::parse(kSession);
}
// A moment written with a zero offset whatever the machine's zone is.
LocalDateTime utc(int y, unsigned mo, unsigned d, unsigned h, unsigned mi) {
  // Only the date, hour and minute are set. The expected text `2025-06-01T19:10:00Z` shows the
  // other parts written as zero seconds and a Z offset.
  LocalDateTime t;
  t.date = *kelvarin_util::time::LocalDate::from_ymd(y, mo, d);
  t.hour = static_cast<std::uint8_t>(h);
  t.minute = static_cast<std::uint8_t>(mi);
  return t;
}

// One record of every kind, with the text the writer must produce for it.
// Timestamps are given at UTC so that the text does not depend on the zone
// of the machine running the test.
struct Written {
  AuditEventType event;
  std::string json;
};

// Each expected text fixes the writer's key order and forms: absent optionals as null (`deadline`,
// `uid`), durations as `{"secs","nanos"}` objects, a group subject as `group:games`, and embedded
// quotes escaped.
std::vector<Written> every_kind() {
  const std::string s = kSession;
  return {
      {ServiceStarted{}, R"({"type":"service_started"})"},
      {ServiceStopped{}, R"({"type":"service_stopped"})"},
      {PolicyLoaded{12}, R"({"type":"policy_loaded","entry_count":12})"},
      {SessionStarted{session(), EntryId("paint"), "Paint \"pro\"", std::nullopt},
       R"({"type":"session_started","session_id":")" + s +
           R"(","entry_id":"paint","label":"Paint \"pro\"","deadline":null})"},
      {WarningIssued{session(), 300},
       R"({"type":"warning_issued","session_id":")" + s + R"(","threshold_seconds":300})"},
      {SessionEnded{session(), EntryId("paint"), end_reason::ProcessExited{-1},
                    Duration{1800, 250'000'000}},
       R"({"type":"session_ended","session_id":")" + s +
           R"(","entry_id":"paint","reason":{"type":"process_exited","exit_code":-1},)"
           R"("duration":{"secs":1800,"nanos":250000000}})"},
      {TokensAdjusted{LimitSubject::group(GroupId("games")), -300, Duration::from_secs(600)},
       R"({"type":"tokens_adjusted","subject":"group:games","delta_seconds":-300,)"
       R"("balance":{"secs":600,"nanos":0}})"},
      {LaunchDenied{EntryId("chess"), {"Disabled { reason: None }", "CooldownActive { x }"}},
       R"({"type":"launch_denied","entry_id":"chess","reasons":["Disabled { reason: None }",)"
       R"("CooldownActive { x }"]})"},
      {SessionExtended{session(), Duration::from_secs(600), utc(2025, 6, 1, 19, 10)},
       R"({"type":"session_extended","session_id":")" + s +
           R"(","extended_by":{"secs":600,"nanos":0},"new_deadline":"2025-06-01T19:10:00Z"})"},
      {ConfigReloaded{true}, R"({"type":"config_reloaded","success":true})"},
      {ClientConnected{kClient, "Shell", std::nullopt},
       std::string(R"({"type":"client_connected","client_id":")") + kClient +
           R"(","role":"Shell","uid":null})"},
      {ClientDisconnected{kClient},
       std::string(R"({"type":"client_disconnected","client_id":")") + kClient + R"("})"},
      {ConnectionsRefused{1000, 27000, 30000},
       R"({"type":"connections_refused","uid":1000,"count":27000,"lasted_ms":30000})"},
  };
}

// Three checks per kind: the exact text the writer gives, the round trip of that text, and a read
// of the hand-written expected text.
TEST(AuditJson, WriterOutputAndRoundTripOfEveryKind) {
  const auto cases = every_kind();
  // One case per variant alternative. An alternative added without a case here changes the variant
  // size and fails this check before any comparison.
  ASSERT_EQ(cases.size(), std::variant_size_v<AuditEventType>);
  for (const Written& c : cases) {
    EXPECT_EQ(write_json(c.event), c.json);
    auto back = read_json(write_json(c.event));
    ASSERT_TRUE(back) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.event) << c.json;
    // The expected text reads back as the same value too.
    auto from_text = read_json(c.json);
    ASSERT_TRUE(from_text) << c.json << ": " << from_text.error();
    EXPECT_EQ(*from_text, c.event) << c.json;
  }
}

// Covers offsets, present optionals and subjects. A deadline given as 19:00 at +02:00 reads back
// equal to 17:00Z.
TEST(AuditJson, OptionalValuesAndSubjects) {
  SessionStarted with_deadline{session(), EntryId("paint"), "Paint",
                               at("2025-06-01T19:00:00+02:00")};
  auto back = read_json(write_json(with_deadline));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<SessionStarted>(*back).deadline, at("2025-06-01T17:00:00Z"));

  ClientConnected admin{kClient, "Admin", 1000};
  // A present uid is written as a bare number and is the last key of the object.
  EXPECT_NE(write_json(admin).find(R"("uid":1000})"), std::string::npos);
  EXPECT_EQ(read_json(write_json(admin)), AuditEventType(admin));

  // An entry subject whose id starts with "group:" comes back as a group.
  TokensAdjusted odd{LimitSubject::entry(EntryId("group:x")), 1, Duration::zero()};
  // The entry subject is written as `group:x`, the same text a group named `x` gets, so the reader
  // returns the group.
  auto odd_back = read_json(write_json(odd));
  ASSERT_TRUE(odd_back);
  EXPECT_EQ(std::get<TokensAdjusted>(*odd_back).subject, LimitSubject::group(GroupId("x")));
}

// The reader is looser than the writer. It accepts keys in any order, white space around the
// value, unknown keys (even repeated ones, like `note`), a key `type_` that only looks like
// `type`, absent optional fields as none, and the array form: the tag first, then the fields in
// declaration order.
TEST(AuditJson, ReaderAccepts) {
  const std::string s = kSession;
  const struct {
    std::string text;
    AuditEventType expected;
  } cases[] = {
      {R"({"entry_count":3,"type":"policy_loaded"})", PolicyLoaded{3}},
      {R"( {"type":"service_started","extra":[1,2],"more":{"a":null}} )", ServiceStarted{}},
      {R"({"type":"service_stopped","type_":1})", ServiceStopped{}},
      {R"({"type":"policy_loaded","note":"x","entry_count":3,"note":"y"})", PolicyLoaded{3}},
      {R"({"type":"session_started","session_id":")" + s + R"(","entry_id":"e","label":"L"})",
       SessionStarted{session(), EntryId("e"), "L", std::nullopt}},
      {R"({"type":"client_connected","client_id":"c","role":"Observer"})",
       ClientConnected{"c", "Observer", std::nullopt}},
      {R"(["policy_loaded",3])", PolicyLoaded{3}},
      {R"(["service_started"])", ServiceStarted{}},
      {R"(["client_connected","c","Shell",null])", ClientConnected{"c", "Shell", std::nullopt}},
      {R"({"type":"session_ended","session_id":")" + s +
           R"(","entry_id":"e","reason":{"type":"launch_failed","error":"boom"},)"
           R"("duration":{"secs":5,"nanos":0}})",
       SessionEnded{session(), EntryId("e"), end_reason::LaunchFailed{"boom"},
                    Duration::from_secs(5)}},
  };
  // Every text must parse and equal its expected event.
  for (const auto& c : cases) {
    auto result = read_json(c.text);
    ASSERT_TRUE(result) << c.text << ": " << result.error();
    EXPECT_EQ(*result, c.expected) << c.text;
  }
}

TEST(AuditJson, ReaderRejectsWithItsMessages) {
  // The unknown-variant message lists all thirteen tags in the variant's order, so adding or
  // renaming a kind changes this text.
  const std::string every_name =
      "`service_started`, `service_stopped`, `policy_loaded`, `session_started`, "
      "`warning_issued`, `session_ended`, `tokens_adjusted`, `launch_denied`, "
      "`session_extended`, `config_reloaded`, `client_connected`, `client_disconnected`, "
      "`connections_refused`";
  const std::string s = kSession;
  // The messages are compared exactly. Ranges are checked: -1 fails u64, and 4294967296 (2^32)
  // fails u32. Array lengths count only the fields after the tag: `["policy_loaded",1,2]` is
  // length 2 against 1 element, and the three-item `session_ended` array is length 2 against 4.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"entry_count":1})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"service_started","type":"service_started"})", "duplicate field `type`"},
      {R"({"type":"Service_Started"})",
       "unknown variant `Service_Started`, expected one of " + every_name},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"("service_started")",
       "invalid type: string \"service_started\", expected internally tagged enum AuditEventType"},
      {R"(12)", "invalid type: integer `12`, expected internally tagged enum AuditEventType"},
      {R"({"type":"policy_loaded"})", "missing field `entry_count`"},
      {R"({"type":"policy_loaded","entry_count":1,"entry_count":2})",
       "duplicate field `entry_count`"},
      {R"({"type":"policy_loaded","entry_count":"many"})",
       "invalid type: string \"many\", expected u64"},
      {R"({"type":"policy_loaded","entry_count":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"client_connected","client_id":"c","role":"Shell","uid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"session_started","entry_id":"e","label":"L","deadline":null})",
       "missing field `session_id`"},
      {R"({"type":"session_ended","session_id":")" + s +
           R"(","entry_id":"e","reason":{"type":"launch_failed"},"duration":{"secs":1,"nanos":0}})",
       "missing field `error`"},
      {R"({"type":"session_ended","session_id":")" + s +
           R"(","entry_id":"e","reason":{"type":"expired"},"duration":{"secs":1}})",
       "missing field `nanos`"},
      {R"(["session_ended",")" + s + R"(","e"])",
       "invalid length 2, expected struct variant AuditEventType::SessionEnded with 4 elements"},
      {R"(["policy_loaded"])",
       "invalid length 0, expected struct variant AuditEventType::PolicyLoaded with 1 element"},
      {R"(["policy_loaded",1,2])",
       "invalid length 2, expected struct variant AuditEventType::PolicyLoaded with 1 element"},
      {R"(["service_stopped",1])",
       "invalid length 1, expected unit variant AuditEventType::ServiceStopped"},
  };
  // Each text must fail, and with exactly the listed message.
  for (const auto& c : cases) {
    auto result = read_json(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.message) << c.text;
  }
  // Anything but white space after the value fails too.
  EXPECT_FALSE(read_json(R"({"type":"service_started"}x)"));
  // A second value after the first is rejected as well.
  EXPECT_FALSE(read_json(R"({"type":"service_started"}{})"));
  // Newlines and tabs around the value are accepted.
  EXPECT_TRUE(read_json("\n{\"type\":\"service_started\"}\t \n"));
}

// `make` leaves the id at 0 and stamps a time between the two clock readings; `EXPECT_LE` allows
// equal readings.
TEST(AuditEvent, MakeStampsNowAndNoId) {
  const LocalDateTime before = kelvarin_util::time::now();
  const AuditEvent record = AuditEvent::make(PolicyLoaded{1});
  const LocalDateTime after = kelvarin_util::time::now();
  EXPECT_EQ(record.id, 0);
  EXPECT_LE(before, record.timestamp);
  EXPECT_LE(record.timestamp, after);
  EXPECT_EQ(record.event, AuditEventType(PolicyLoaded{1}));
}

}  // namespace
