/*
 * Pins the exact JSON text, debug strings and readers of the API's data types. Each golden value
 * is written twice through the helpers in test_values.h: once in declared member order, as used
 * for events and stored records, and once with keys sorted, as used for method results. Both
 * strings must match the expected text byte for byte. SessionEndReason is also read back from both
 * forms and tried against lenient and malformed inputs. Further tests cover clamping of volume and
 * brightness limits, request enum readers, name and slug lookups, and the value semantics of JSON
 * held inside launch data.
 */
#include "kelvarin_api/types.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_values.h"

namespace kelvarin_api::types {
namespace {

using kelvarin_api::testing::fixed_session;
using kelvarin_api::testing::local;
using kelvarin_api::testing::ordered;
using kelvarin_api::testing::sorted;

// Keeps both written forms of a value beside the expected text, so one table row checks each form
// and names itself when an expectation fails.
struct Golden {
  const char* name;
  std::string ordered;  // declared order (events, records)
  std::string sorted;   // method results
  const char* expected_ordered;
  const char* expected_sorted;
};

void check(const Golden& g) {
  EXPECT_EQ(g.ordered, g.expected_ordered) << g.name;
  EXPECT_EQ(g.sorted, g.expected_sorted) << g.name;
}

// Renders the value in both forms as soon as the row is built. Only the rendered text is kept, not
// the value itself.
template <class T>
Golden golden(const char* name, const T& v, const char* o, const char* s) {
  return {name, ordered(v), sorted(v), o, s};
}

// Shared by the token row and the full entry, so both carry the same nested text: a 600-second
// balance, a 300-second minimum, unlocked, no cap and no carry-over.
TokenStatus tokens() {
  return {Duration::from_secs(600), Duration::from_secs(300), true, std::nullopt, false};
}

// Empty optionals are mostly written as null rather than left out, but a few keys vanish instead.
// The bare entry has no group or tokens key at all, while icon_ref and max_run_if_started_now stay
// as null. Durations are objects of whole seconds and nanoseconds. Date-times keep the stored
// offset, and fractional seconds appear only when nonzero, with 120000000 ns written as .120.
TEST(TypesJson, ReadModels) {
  EntryView bare{EntryId("paint"), "Paint", std::nullopt, EntryKindTag::Flatpak, true,
                 std::nullopt,     {},      std::nullopt, std::nullopt};
  // Sets every optional member: an icon, a group, one reason, a token status and an 1800-second
  // cap.
  EntryView full{EntryId("tux"),
                 "Tux",
                 "tux.png",
                 EntryKindTag::Steam,
                 false,
                 GroupId("games"),
                 {reason::Disabled{std::nullopt}},
                 tokens(),
                 Duration::from_secs(1800)};
  GroupView group{GroupId("games"),
                  "Games",
                  {EntryId("tux"), EntryId("chess")},
                  false,
                  {},
                  Duration::from_secs(60),
                  std::nullopt,
                  std::nullopt,
                  std::nullopt};
  // limited is a copy of unlimited with only the deadline-related members changed, so the two
  // expected outputs differ just in state, deadline, time_remaining, warnings_issued and
  // confirm_on_close.
  SessionInfo unlimited{fixed_session(),
                        EntryId("paint"),
                        "Paint",
                        SessionState::Running,
                        local(2025, 6, 1, 18, 0, 0, 0, 7200),
                        std::nullopt,
                        std::nullopt,
                        {},
                        false};
  SessionInfo limited = unlimited;
  limited.state = SessionState::Warned;
  limited.deadline = local(2025, 6, 1, 19, 0, 0, 0, 7200);
  limited.time_remaining = Duration::from_secs(300);
  limited.warnings_issued = {600, 300};
  limited.confirm_on_close = true;
  ServiceStateSnapshot idle{1, true, std::nullopt, 1, {bare}, {{"tcp://1.1.1.1:53", true}}};
  // An override on a group subject that leaves availability unset and subtracts 1800 seconds. Its
  // updated_at has a fractional second, to show how one is written.
  DailyOverride quota_only{kelvarin_util::ids::LimitSubject::from_str("group:games"),
                           *LocalDate::from_ymd(2025, 6, 1),
                           std::nullopt,
                           -1800,
                           local(2025, 6, 1, 8, 0, 0, 0, 7200),
                           local(2025, 6, 1, 9, 0, 0, 120000000, 7200)};

  const Golden cases[] = {
      golden(
          "token gate without cap", tokens(),
          R"({"balance":{"secs":600,"nanos":0},"minimum":{"secs":300,"nanos":0},"unlocked":true,"max_balance":null,"carry_over":false})",
          R"({"balance":{"nanos":0,"secs":600},"carry_over":false,"max_balance":null,"minimum":{"nanos":0,"secs":300},"unlocked":true})"),
      golden(
          "entry without group, tokens, icon", bare,
          R"({"entry_id":"paint","label":"Paint","icon_ref":null,"kind_tag":"flatpak","enabled":true,"reasons":[],"max_run_if_started_now":null})",
          R"({"enabled":true,"entry_id":"paint","icon_ref":null,"kind_tag":"flatpak","label":"Paint","max_run_if_started_now":null,"reasons":[]})"),
      golden(
          "entry with everything", full,
          R"({"entry_id":"tux","label":"Tux","icon_ref":"tux.png","kind_tag":"steam","enabled":false,"group":"games","reasons":[{"code":"disabled","reason":null}],"tokens":{"balance":{"secs":600,"nanos":0},"minimum":{"secs":300,"nanos":0},"unlocked":true,"max_balance":null,"carry_over":false},"max_run_if_started_now":{"secs":1800,"nanos":0}})",
          R"({"enabled":false,"entry_id":"tux","group":"games","icon_ref":"tux.png","kind_tag":"steam","label":"Tux","max_run_if_started_now":{"nanos":0,"secs":1800},"reasons":[{"code":"disabled","reason":null}],"tokens":{"balance":{"nanos":0,"secs":600},"carry_over":false,"max_balance":null,"minimum":{"nanos":0,"secs":300},"unlocked":true}})"),
      golden(
          "group without quota or tokens", group,
          R"({"group_id":"games","label":"Games","member_ids":["tux","chess"],"enabled":false,"reasons":[],"used_today":{"secs":60,"nanos":0},"daily_quota":null,"max_run_if_started_now":null})",
          R"({"daily_quota":null,"enabled":false,"group_id":"games","label":"Games","max_run_if_started_now":null,"member_ids":["tux","chess"],"reasons":[],"used_today":{"nanos":0,"secs":60}})"),
      golden(
          "session without limit", unlimited,
          R"({"session_id":"3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01","entry_id":"paint","label":"Paint","state":"running","started_at":"2025-06-01T18:00:00+02:00","deadline":null,"time_remaining":null,"warnings_issued":[],"confirm_on_close":false})",
          R"({"confirm_on_close":false,"deadline":null,"entry_id":"paint","label":"Paint","session_id":"3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01","started_at":"2025-06-01T18:00:00+02:00","state":"running","time_remaining":null,"warnings_issued":[]})"),
      golden(
          "session with limit", limited, R"({"session_id":"3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01","entry_id":"paint","label":"Paint","state":"warned","started_at":"2025-06-01T18:00:00+02:00","deadline":"2025-06-01T19:00:00+02:00","time_remaining":{"secs":300,"nanos":0},"warnings_issued":[600,300],"confirm_on_close":true})", R"({"confirm_on_close":true,"deadline":"2025-06-01T19:00:00+02:00","entry_id":"paint","label":"Paint","session_id":"3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01","started_at":"2025-06-01T18:00:00+02:00","state":"warned","time_remaining":{"nanos":0,"secs":300},"warnings_issued":[600,300]})"),
      golden(
          "snapshot with no session", idle,
          R"({"api_version":1,"policy_loaded":true,"current_session":null,"entry_count":1,"entries":[{"entry_id":"paint","label":"Paint","icon_ref":null,"kind_tag":"flatpak","enabled":true,"reasons":[],"max_run_if_started_now":null}],"internet_status":[{"target":"tcp://1.1.1.1:53","available":true}]})",
          R"({"api_version":1,"current_session":null,"entries":[{"enabled":true,"entry_id":"paint","icon_ref":null,"kind_tag":"flatpak","label":"Paint","max_run_if_started_now":null,"reasons":[]}],"entry_count":1,"internet_status":[{"available":true,"target":"tcp://1.1.1.1:53"}],"policy_loaded":true})"),
      golden(
          "health", HealthStatus{true, true, true, false, true},
          R"({"live":true,"ready":true,"policy_loaded":true,"host_adapter_ok":false,"store_ok":true})",
          R"({"host_adapter_ok":false,"live":true,"policy_loaded":true,"ready":true,"store_ok":true})"),
      golden(
          "override changing only the quota", quota_only,
          R"({"subject":"group:games","date":"2025-06-01","availability":null,"quota_delta_seconds":-1800,"created_at":"2025-06-01T08:00:00+02:00","updated_at":"2025-06-01T09:00:00.120+02:00"})",
          R"({"availability":null,"created_at":"2025-06-01T08:00:00+02:00","date":"2025-06-01","quota_delta_seconds":-1800,"subject":"group:games","updated_at":"2025-06-01T09:00:00.120+02:00"})"),
      golden("usage", UsageStat{EntryId("paint"), "Paint", *LocalDate::from_ymd(2025, 6, 1), 5400},
             R"({"entry_id":"paint","label":"Paint","date":"2025-06-01","duration_seconds":5400})",
             R"({"date":"2025-06-01","duration_seconds":5400,"entry_id":"paint","label":"Paint"})"),
  };
  for (const Golden& g : cases) check(g);
}

// Each reason is an object whose code key comes first in declared order; the sorted form moves
// code to its alphabetical place. The debug form writes None and Some(...) for optionals, writes
// durations in seconds or milliseconds (3600s, 1.5s, 250ms), and shows a zero offset as Z in JSON
// but as +00:00 in debug text. InternetUnavailable's check appears as Some(...) in debug text even
// though its JSON is a plain string.
TEST(TypesJson, ReasonCodes) {
  const auto utc_seven = local(2025, 6, 1, 19, 0, 0, 0, 0);
  const auto berlin_seven = local(2025, 6, 1, 19, 0, 0, 0, 7200);
  struct Case {
    ReasonCode reason;
    const char* json;
    const char* sorted;
    const char* debug;
  };
  const Case cases[] = {
      {reason::OutsideTimeWindow{std::nullopt},
       R"({"code":"outside_time_window","next_window_start":null})",
       R"({"code":"outside_time_window","next_window_start":null})",
       "OutsideTimeWindow { next_window_start: None }"},
      {reason::OutsideTimeWindow{berlin_seven},
       R"({"code":"outside_time_window","next_window_start":"2025-06-01T19:00:00+02:00"})",
       R"({"code":"outside_time_window","next_window_start":"2025-06-01T19:00:00+02:00"})",
       "OutsideTimeWindow { next_window_start: Some(2025-06-01T19:00:00+02:00) }"},
      {reason::QuotaExhausted{Duration::from_secs(3600), Duration::from_secs(3600)},
       R"({"code":"quota_exhausted","used":{"secs":3600,"nanos":0},"quota":{"secs":3600,"nanos":0}})",
       R"({"code":"quota_exhausted","quota":{"nanos":0,"secs":3600},"used":{"nanos":0,"secs":3600}})",
       "QuotaExhausted { used: 3600s, quota: 3600s }"},
      {reason::CooldownActive{utc_seven},
       R"({"code":"cooldown_active","available_at":"2025-06-01T19:00:00Z"})",
       R"({"available_at":"2025-06-01T19:00:00Z","code":"cooldown_active"})",
       "CooldownActive { available_at: 2025-06-01T19:00:00+00:00 }"},
      {reason::SessionActive{EntryId("tux"), std::nullopt},
       R"({"code":"session_active","entry_id":"tux","remaining":null})",
       R"({"code":"session_active","entry_id":"tux","remaining":null})",
       R"(SessionActive { entry_id: EntryId("tux"), remaining: None })"},
      {reason::SessionActive{EntryId("tux"), Duration::from_millis(1500)},
       R"({"code":"session_active","entry_id":"tux","remaining":{"secs":1,"nanos":500000000}})",
       R"({"code":"session_active","entry_id":"tux","remaining":{"nanos":500000000,"secs":1}})",
       R"(SessionActive { entry_id: EntryId("tux"), remaining: Some(1.5s) })"},
      {reason::UnsupportedKind{EntryKindTag::Custom},
       R"({"code":"unsupported_kind","kind":"custom"})",
       R"({"code":"unsupported_kind","kind":"custom"})", "UnsupportedKind { kind: Custom }"},
      {reason::NotReady{EntryKindTag::Steam}, R"({"code":"not_ready","kind":"steam"})",
       R"({"code":"not_ready","kind":"steam"})", "NotReady { kind: Steam }"},
      {reason::Disabled{std::nullopt}, R"({"code":"disabled","reason":null})",
       R"({"code":"disabled","reason":null})", "Disabled { reason: None }"},
      {reason::Disabled{"Entry \"x\" not found"},
       R"({"code":"disabled","reason":"Entry \"x\" not found"})",
       R"({"code":"disabled","reason":"Entry \"x\" not found"})",
       R"(Disabled { reason: Some("Entry \"x\" not found") })"},
      {reason::InternetUnavailable{"tcp://1.1.1.1:53"},
       R"({"code":"internet_unavailable","check":"tcp://1.1.1.1:53"})",
       R"({"check":"tcp://1.1.1.1:53","code":"internet_unavailable"})",
       R"(InternetUnavailable { check: Some("tcp://1.1.1.1:53") })"},
      {reason::ManuallyDisabled{*LocalDate::from_ymd(2025, 6, 2)},
       R"({"code":"manually_disabled","until":"2025-06-02"})",
       R"({"code":"manually_disabled","until":"2025-06-02"})",
       "ManuallyDisabled { until: 2025-06-02 }"},
      {reason::RequiredInputUnavailable{{InputDeviceType::Gamepad, InputDeviceType::Keyboard}},
       R"({"code":"required_input_unavailable","devices":["gamepad","keyboard"]})",
       R"({"code":"required_input_unavailable","devices":["gamepad","keyboard"]})",
       "RequiredInputUnavailable { devices: [Gamepad, Keyboard] }"},
      {reason::TokensInsufficient{Duration::from_millis(250), Duration::from_secs(600)},
       R"({"code":"tokens_insufficient","balance":{"secs":0,"nanos":250000000},"required":{"secs":600,"nanos":0}})",
       R"({"balance":{"nanos":250000000,"secs":0},"code":"tokens_insufficient","required":{"nanos":0,"secs":600}})",
       "TokensInsufficient { balance: 250ms, required: 600s }"},
      {reason::GroupRestricted{GroupId("games"), "Games",
                               ReasonCode(reason::CooldownActive{berlin_seven})},
       R"({"code":"group_restricted","group":"games","label":"Games","reason":{"code":"cooldown_active","available_at":"2025-06-01T19:00:00+02:00"}})",
       R"({"code":"group_restricted","group":"games","label":"Games","reason":{"available_at":"2025-06-01T19:00:00+02:00","code":"cooldown_active"}})",
       R"(GroupRestricted { group: GroupId("games"), label: "Games", reason: CooldownActive { available_at: 2025-06-01T19:00:00+02:00 } })"},
      {reason::GroupRestricted{GroupId("all"), "All",
                               ReasonCode(reason::GroupRestricted{GroupId("games"), "Games",
                                                                  ReasonCode(reason::Disabled{})})},
       R"({"code":"group_restricted","group":"all","label":"All","reason":{"code":"group_restricted","group":"games","label":"Games","reason":{"code":"disabled","reason":null}}})",
       R"({"code":"group_restricted","group":"all","label":"All","reason":{"code":"group_restricted","group":"games","label":"Games","reason":{"code":"disabled","reason":null}}})",
       R"(GroupRestricted { group: GroupId("all"), label: "All", reason: GroupRestricted { group: GroupId("games"), label: "Games", reason: Disabled { reason: None } } })"},
  };
  // Every reason is checked in both key orders and as debug text. Nested GroupRestricted rows show
  // the inner reason written with the same rules, recursively.
  for (const Case& c : cases) {
    EXPECT_EQ(ordered(c.reason), c.json);
    EXPECT_EQ(sorted(c.reason), c.sorted);
    EXPECT_EQ(c.reason.debug_string(), c.debug);
  }
}

// GroupRestricted holds its inner reason behind a pointer, which is why it is dereferenced with *.
// Copying a ReasonCode must duplicate that inner reason, so changing the copy's label and inner
// reason leaves the first value as it was, and the two no longer compare equal.
TEST(TypesJson, NestedReasonIsCopiedDeeply) {
  ReasonCode original = reason::GroupRestricted{GroupId("g"), "G", ReasonCode(reason::Disabled{})};
  ReasonCode copy = original;
  std::get<reason::GroupRestricted>(copy.value).label = "changed";
  *std::get<reason::GroupRestricted>(copy.value).reason = reason::Disabled{"x"};
  EXPECT_EQ(std::get<reason::GroupRestricted>(original.value).label, "G");
  EXPECT_EQ(*std::get<reason::GroupRestricted>(original.value).reason,
            ReasonCode(reason::Disabled{}));
  EXPECT_NE(original, copy);
}

// An end reason is written as an internally tagged object: a type key holding the snake_case name,
// followed by the variant's own fields, with an absent exit code written as null. Each form must
// read back to an equal value from both the declared-order text and the sorted text, so the reader
// cannot rely on type coming first.
TEST(SessionEndReason, WrittenForms) {
  struct Case {
    SessionEndReason reason;
    const char* json;
    const char* debug;
  };
  const Case cases[] = {
      {end_reason::Expired{}, R"({"type":"expired"})", "Expired"},
      {end_reason::UserStop{}, R"({"type":"user_stop"})", "UserStop"},
      {end_reason::AdminStop{}, R"({"type":"admin_stop"})", "AdminStop"},
      {end_reason::ProcessExited{0}, R"({"type":"process_exited","exit_code":0})",
       "ProcessExited { exit_code: Some(0) }"},
      {end_reason::ProcessExited{-1}, R"({"type":"process_exited","exit_code":-1})",
       "ProcessExited { exit_code: Some(-1) }"},
      {end_reason::ProcessExited{std::nullopt}, R"({"type":"process_exited","exit_code":null})",
       "ProcessExited { exit_code: None }"},
      {end_reason::PolicyStop{}, R"({"type":"policy_stop"})", "PolicyStop"},
      {end_reason::ServiceShutdown{}, R"({"type":"service_shutdown"})", "ServiceShutdown"},
      {end_reason::LaunchFailed{"Spawn failed: \"x\"\n"},
       R"({"type":"launch_failed","error":"Spawn failed: \"x\"\n"})",
       R"(LaunchFailed { error: "Spawn failed: \"x\"\n" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ordered(c.reason), c.json);
    EXPECT_EQ(c.reason.debug_string(), c.debug);
    auto back = SessionEndReason::from_json_text(c.json);
    ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.reason) << c.json;
    auto back_sorted = SessionEndReason::from_json_text(sorted(c.reason));
    ASSERT_TRUE(back_sorted.has_value());
    EXPECT_EQ(*back_sorted, c.reason);
  }
}

// The reader accepts several looser forms. Unknown keys are ignored, even ones that belong to
// other variants. A missing exit_code becomes empty. The tag may be a numeric index into the
// variant list, where 0 is expired and 3 is process_exited. The array form puts the tag first and
// the fields after it, and a unit variant in array form ignores any extra elements.
TEST(SessionEndReason, ReaderAccepts) {
  struct Case {
    const char* text;
    SessionEndReason expected;
  };
  const Case cases[] = {
      {R"({"type":"user_stop","extra":1})", end_reason::UserStop{}},
      {R"({"exit_code":2,"type":"process_exited"})", end_reason::ProcessExited{2}},
      {R"({"type":"process_exited"})", end_reason::ProcessExited{std::nullopt}},
      {R"({"type":3,"exit_code":1})", end_reason::ProcessExited{1}},
      {R"({"type":0})", end_reason::Expired{}},
      {R"(["launch_failed","boom"])", end_reason::LaunchFailed{"boom"}},
      {R"(["process_exited",null])", end_reason::ProcessExited{std::nullopt}},
      {R"(["process_exited",-2147483648])", end_reason::ProcessExited{INT32_MIN}},
      {R"(["expired",1,2])", end_reason::Expired{}},
      {R"({"type":"launch_failed","error":"x","exit_code":"ignored"})",
       end_reason::LaunchFailed{"x"}},
      {R"({"type":"expired","type_":1,"error":5})", end_reason::Expired{}},
  };
  for (const Case& c : cases) {
    auto r = SessionEndReason::from_json_text(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// Only an object or an array can hold a tagged enum, so strings, null and numbers fail before any
// tag lookup. The tag must be a known snake_case name or an index below seven, and a repeated tag
// or field is refused. In array form a struct variant needs its one field, while a second field is
// refused with a sequence-length message instead of the struct-variant one.
TEST(SessionEndReason, ReaderRejects) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"("expired")",
       R"(invalid type: string "expired", expected internally tagged enum SessionEndReason)"},
      {"null", "invalid type: null, expected internally tagged enum SessionEndReason"},
      {"5", "invalid type: integer `5`, expected internally tagged enum SessionEndReason"},
      {R"({"reason":"expired"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"expired","type":"expired"})", "duplicate field `type`"},
      {R"({"type":"Expired"})",
       "unknown variant `Expired`, expected one of `expired`, `user_stop`, `admin_stop`, "
       "`process_exited`, `policy_stop`, `service_shutdown`, `launch_failed`"},
      {R"({"type":7})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":"process_exited","exit_code":1,"exit_code":2})", "duplicate field `exit_code`"},
      {R"({"type":"process_exited","exit_code":"1"})", R"(invalid type: string "1", expected i32)"},
      {R"({"type":"process_exited","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"process_exited","exit_code":1.0})",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"type":"launch_failed"})", "missing field `error`"},
      {R"({"type":"launch_failed","error":"a","error":"b"})", "duplicate field `error`"},
      {R"({"type":"launch_failed","error":null})", "invalid type: null, expected a string"},
      {R"(["process_exited"])",
       "invalid length 0, expected struct variant SessionEndReason::ProcessExited with 1 element"},
      {R"(["launch_failed"])",
       "invalid length 0, expected struct variant SessionEndReason::LaunchFailed with 1 element"},
      {R"(["launch_failed","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["process_exited",1,2,3])", "invalid length 3, expected 1 element in sequence"},
  };
  for (const Case& c : cases) {
    auto r = SessionEndReason::from_json_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Text after the value is refused, so from_json_text parses the whole string strictly.
  EXPECT_FALSE(SessionEndReason::from_json_text(R"({"type":"expired"} x)").has_value());
}

// Restriction fields are written with max before min, and a default DisplayState is
// single_internal with no outputs. A window id of UINT64_MAX must come out as the exact unsigned
// integer, not a rounded float.
TEST(TypesJson, DevicesAndWindows) {
  const VolumeRestrictions open{std::nullopt, std::nullopt, true, true};
  // Only id is set, so every other default member must write as null or false.
  WindowInfo bare_window;
  bare_window.id = 7;
  const Golden cases[] = {
      golden(
          "volume without back end", VolumeInfo{40, false, false, std::nullopt, open},
          R"({"percent":40,"muted":false,"available":false,"backend":null,"restrictions":{"max_volume":null,"min_volume":null,"allow_mute":true,"allow_change":true}})",
          R"({"available":false,"backend":null,"muted":false,"percent":40,"restrictions":{"allow_change":true,"allow_mute":true,"max_volume":null,"min_volume":null}})"),
      golden("volume restrictions", VolumeRestrictions{80, 0, false, true},
             R"({"max_volume":80,"min_volume":0,"allow_mute":false,"allow_change":true})",
             R"({"allow_change":true,"allow_mute":false,"max_volume":80,"min_volume":0})"),
      golden(
          "brightness without backlight",
          BrightnessInfo{
              0, false, std::nullopt, std::nullopt, {std::nullopt, 10, false}, false, false},
          R"({"percent":0,"available":false,"backend":null,"device":null,"restrictions":{"max_brightness":null,"min_brightness":10,"allow_change":false},"auto_available":false,"auto_enabled":false})",
          R"({"auto_available":false,"auto_enabled":false,"available":false,"backend":null,"device":null,"percent":0,"restrictions":{"allow_change":false,"max_brightness":null,"min_brightness":10}})"),
      golden("internal display alone", DisplayState{},
             R"({"mode":"single_internal","primary":null,"secondary":null})",
             R"({"mode":"single_internal","primary":null,"secondary":null})"),
      golden("mirror", DisplayState{DisplayMode::Mirror, "eDP-1", "HDMI-A-1"},
             R"({"mode":"mirror","primary":"eDP-1","secondary":"HDMI-A-1"})",
             R"({"mode":"mirror","primary":"eDP-1","secondary":"HDMI-A-1"})"),
      golden(
          "bare window", bare_window,
          R"({"id":7,"name":null,"app_id":null,"window_class":null,"pid":null,"workspace":null,"in_scratchpad":false,"visible":false,"focused":false})",
          R"({"app_id":null,"focused":false,"id":7,"in_scratchpad":false,"name":null,"pid":null,"visible":false,"window_class":null,"workspace":null})"),
      golden(
          "full window",
          WindowInfo{18446744073709551615ULL, "T", "foot", "Steam", 4242, "1", true, true, true},
          R"({"id":18446744073709551615,"name":"T","app_id":"foot","window_class":"Steam","pid":4242,"workspace":"1","in_scratchpad":true,"visible":true,"focused":true})",
          R"({"app_id":"foot","focused":true,"id":18446744073709551615,"in_scratchpad":true,"name":"T","pid":4242,"visible":true,"window_class":"Steam","workspace":"1"})"),
  };
  for (const Golden& g : cases) check(g);
  EXPECT_EQ(debug_name(DisplayMode::ExternalOnly), "ExternalOnly");
  EXPECT_EQ((VideoMode{1920, 1080, 60000}).debug_string(),
            "VideoMode { width: 1920, height: 1080, refresh_mhz: 60000 }");
  // An optional VideoMode is written in debug form as None, or as Some wrapped around the struct's
  // own debug text.
  EXPECT_EQ(debug_string(std::optional<VideoMode>()), "None");
  EXPECT_EQ(debug_string(std::optional<VideoMode>(VideoMode{800, 600, 0})),
            "Some(VideoMode { width: 800, height: 600, refresh_mhz: 0 })");
}

// Volume and brightness clamping follow the same rules. The result stays between 0 and 100 and
// within any limits given, and when the minimum exceeds the maximum the maximum wins. For example,
// a minimum of 200 with no maximum turns a request of 10 into 100, because the ceiling of 100 caps
// the raised value.
TEST(Restrictions, Clamps) {
  struct Case {
    std::optional<std::uint8_t> min;
    std::optional<std::uint8_t> max;
    std::uint8_t requested;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 150, 100},
      {std::nullopt, std::nullopt, 0, 0},
      {30, std::nullopt, 10, 30},
      {std::nullopt, 80, 90, 80},
      {std::nullopt, 0, 50, 0},
      {40, 40, 0, 40},
      {40, 40, 255, 40},
      {20, 80, 50, 50},
      // A minimum above the maximum: the maximum wins.
      {80, 20, 50, 20},
      {80, 20, 90, 20},
      {80, 20, 0, 20},
      {200, std::nullopt, 10, 100},
  };
  for (const Case& c : cases) {
    // Both restriction types take the maximum before the minimum, so the table's min and max swap
    // places here.
    const VolumeRestrictions v{c.max, c.min, true, true};
    const BrightnessRestrictions b{c.max, c.min, true};
    EXPECT_EQ(v.clamp_volume(c.requested), c.expected) << int(c.requested);
    EXPECT_EQ(b.clamp_brightness(c.requested), c.expected) << int(c.requested);
  }
}

// Each request enum reader follows read_unit_enum: it takes a bare name or a one-key object with
// null, matches case-sensitively against its own names, and lists those names in its error.
TEST(RequestEnums, Readers) {
  auto value = [](const char* text) { return strict_json::parse(text).value(); };
  EXPECT_EQ(read_display_mode(value(R"("mirror")")).value(), DisplayMode::Mirror);
  EXPECT_EQ(read_display_mode(value(R"({"external_only":null})")).value(),
            DisplayMode::ExternalOnly);
  EXPECT_EQ(
      read_display_mode(value(R"("force")")).error(),
      "unknown variant `force`, expected one of `single_internal`, `mirror`, `external_only`");
  EXPECT_EQ(read_stop_mode(value(R"("force")")).value(), StopMode::Force);
  EXPECT_EQ(read_stop_mode(value(R"({"force":null})")).value(), StopMode::Force);
  EXPECT_EQ(read_stop_mode(value(R"("mirror")")).error(),
            "unknown variant `mirror`, expected `graceful` or `force`");
  EXPECT_EQ(read_stop_mode(value("1")).error(),
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(read_window_action(value(R"("hide")")).value(), WindowAction::Hide);
  EXPECT_EQ(read_window_action(value(R"("Close")")).error(),
            "unknown variant `Close`, expected one of `close`, `hide`, `show`");
  EXPECT_EQ(read_window_action(value(R"({"close":null,"hide":null})")).error(),
            "invalid value: map, expected map with a single key");
}

// Slug lookup is exact, so wrong case, a leading space and the empty string all give no value.
// name gives the snake_case form used in JSON, and debug_name gives the variant's type name. An
// entry kind's tag follows whichever alternative its variant holds.
TEST(Enumerations, NamesAndSlugs) {
  EXPECT_EQ(interstitial_kind_from_slug("vr_required"), InterstitialKind::VrRequired);
  EXPECT_EQ(interstitial_kind_from_slug("cloud_sync"), InterstitialKind::CloudSync);
  for (const char* bad : {"VR_required", " vr_required", ""}) {
    EXPECT_FALSE(interstitial_kind_from_slug(bad).has_value()) << bad;
  }
  EXPECT_EQ(name(EntryKindTag::Flatpak), "flatpak");
  EXPECT_EQ(debug_name(EntryKindTag::Vm), "Vm");
  EXPECT_EQ(name(InputCompatMode::GamepadGpd), "gamepad_gpd");
  EXPECT_EQ(ordered(WarningSeverity::Critical), R"("critical")");
  EXPECT_EQ(ordered(SessionState::Expiring), R"("expiring")");
  // A custom kind built from nullptr holds a JSON null payload.
  EntryKind custom{CustomKind{"plugin", nullptr}};
  EXPECT_EQ(custom.tag(), EntryKindTag::Custom);
  EXPECT_TRUE(std::get<CustomKind>(custom.value).payload.is_null());
  EXPECT_EQ((EntryKind{SteamKind{42, {}, {}}}).tag(), EntryKindTag::Steam);
}

// The launch data holds configured JSON behind a pointer: copies must own
// their value, a moved-from value must still read (as null), and equality
// must compare the values, not the pointers.
TEST(LaunchData, JsonMembersCopyMoveAndCompareByValue) {
  const nlohmann::json payload = {{"book", "The Hobbit"}, {"chapter", 3}};
  OwnedJson a = payload;
  OwnedJson b = a;
  EXPECT_EQ(a, b);
  // Different addresses show that the copy owns its own JSON value rather than sharing the one in
  // a.
  EXPECT_NE(&a.get(), &b.get());
  EXPECT_EQ(b.get(), payload);

  OwnedJson moved = std::move(a);
  EXPECT_EQ(moved.get(), payload);
  EXPECT_TRUE(a.is_null());  // NOLINT(bugprone-use-after-move): a moved-from value reads as null
  EXPECT_EQ(a, OwnedJson(nullptr));
  // A default-constructed OwnedJson equals one built from JSON null.
  EXPECT_EQ(OwnedJson(), OwnedJson(nlohmann::json(nullptr)));
  EXPECT_NE(moved, OwnedJson(nlohmann::json{{"book", "The Hobbit"}, {"chapter", 4}}));

  // Assignment follows the same rules as construction: replacing with a default value reads as
  // null, and copying moved back in gives access to the same members.
  b = OwnedJson();
  EXPECT_TRUE(b.is_null());
  b = moved;
  EXPECT_EQ(b->at("chapter"), 3);

  // Entry kinds whose alternatives hold JSON compare the JSON content as well as the other fields,
  // so changing either the memory value or the program string makes two kinds unequal.
  EntryKind vm{VmKind{"qemu", {{"memory", 2048}, {"disks", {"a.img"}}}}};
  EntryKind vm_copy = vm;
  EXPECT_EQ(vm_copy, vm);
  EXPECT_EQ(std::get<VmKind>(vm_copy.value).args.at("memory"), 2048);
  EXPECT_NE(vm, (EntryKind{VmKind{"qemu", {{"memory", 4096}, {"disks", {"a.img"}}}}}));
  EXPECT_NE(vm, (EntryKind{VmKind{"bochs", {{"memory", 2048}, {"disks", {"a.img"}}}}}));
  EXPECT_NE((EntryKind{MediaKind{"films", {{"shelf", "cartoons"}}}}),
            (EntryKind{MediaKind{"films", {{"shelf", "nature"}}}}));

  // A custom kind's payload takes part in equality, so a null payload differs from a filled one
  // even when the name is the same.
  EntryKind custom{CustomKind{"reader", payload}};
  EntryKind custom_copy = custom;
  EXPECT_EQ(custom_copy, custom);
  EXPECT_NE(custom, (EntryKind{CustomKind{"reader", nullptr}}));
}

}  // namespace
}  // namespace kelvarin_api::types
