/*
 * Tests dispatch_json, which turns a method name and its JSON params into one call on the
 * management service, and that call's answer into a result. Calls go to a recording service that
 * keeps each operation's name and arguments, and a manual clock fixes the time that defaulted
 * dates and date-times are read from. Parameter tests check the exact refusal text and that no
 * operation ran. Call tests check the single recorded operation and its arguments, answer tests
 * the written JSON text, and the last suite how each dispatcher error maps onto the shared wire
 * error table.
 */
#include "kelvarin_management/dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/manual_clock.h"
#include "kelvarin_testsupport/recording_service.h"

namespace {

namespace api = kelvarin_api::types;
using kelvarin_management::dispatch::dispatch_json;
using kelvarin_management::dispatch::DispatchResult;
using kelvarin_management::dispatch::RpcDispatchError;
using kelvarin_management::types::LaunchOutcome;
using kelvarin_management::types::ManagementError;
using kelvarin_testsupport::RecordingManagementService;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDate;
using kelvarin_util::time::LocalDateTime;
using kelvarin_util::time::MonotonicInstant;
using nlohmann::json;

// Fixture shared by the suites below; its clock starts two seconds before midnight at the end of a
// leap day and only moves when a test advances it.
class DispatchTest : public ::testing::Test {
 protected:
  // Parses the params text, where json::parse throws on malformed input and every case here is
  // valid JSON. It then runs the dispatch coroutine on the fixture's io_context until it finishes,
  // so each test sees a finished result.
  DispatchResult call(const std::string& method, const std::string& params_text) {
    json params = json::parse(params_text);
    return kelvarin_testsupport::run_coroutine(io, dispatch_json(service, method, params, clock));
  }

  boost::asio::io_context io;
  // Keeps every call in calls and answers from fields the tests set, such as new_deadline, deleted
  // or launch_outcome.
  RecordingManagementService service{io.get_executor()};
  // Long past, so that a default read from the system clock cannot pass.
  std::shared_ptr<kelvarin_testsupport::ManualClock> clock =
      std::make_shared<kelvarin_testsupport::ManualClock>(
          MonotonicInstant{5000, 0},
          LocalDateTime::local_at(*LocalDate::from_ymd(2024, 2, 29), 23, 59, 58));
};

// ---- parameter errors: the exact message, and nothing reaches the service ----

struct ErrorCase {
  // method and params are sent as given; message is the refusal's exact text, compared whole.
  std::string method;
  std::string params;
  std::string message;
};

// Names each parameter in gtest's failure output by method and params.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
  return os << c.method << " " << c.params;
}

class ParamErrorTest : public DispatchTest, public ::testing::WithParamInterface<ErrorCase> {};

// The messages streamed after ASSERT_FALSE and EXPECT_TRUE are evaluated only on failure, so
// r->dump() runs only when r holds a value and calls.front() only when a call was recorded.
TEST_P(ParamErrorTest, IsRefusedBeforeAnyOperationRuns) {
  const ErrorCase& c = GetParam();
  auto r = call(c.method, c.params);
  ASSERT_FALSE(r.has_value()) << r->dump();
  // Both the kind and the wording are checked: a refusal of the right kind with other text fails.
  EXPECT_EQ(r.error().kind(), RpcDispatchError::Kind::InvalidParams);
  EXPECT_EQ(r.error().message(), c.message);
  EXPECT_TRUE(service.calls.empty()) << service.calls.front().operation;
}

// Shape errors. params must be an object or an array whatever the fields' defaults; null, strings,
// numbers and booleans are named with their value in the message. The named form reports missing
// and unknown fields, listing the expected names. Worked key order: in {"to":1,"step":300}, "step"
// sorts first, so its 300 fails before the unknown "to" is seen; in {"step":300,"at":1}, "at"
// sorts first and is reported. Positional arrays that are too short name the required count; too
// long ones expect fewer elements.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ParamErrorTest,
    ::testing::Values(
        // Not an object or an array; an absent params is null and fails too.
        ErrorCase{"list_entries", "null", "invalid type: null, expected struct Params"},
        ErrorCase{"usage_all", "null", "invalid type: null, expected struct Params"},
        // A method whose every field has a default still needs {} or [].
        ErrorCase{"stop_current", "null", "invalid type: null, expected struct Params"},
        ErrorCase{"stop_current", R"("force")",
                  "invalid type: string \"force\", expected struct Params"},
        ErrorCase{"launch", "5", "invalid type: integer `5`, expected struct Params"},
        ErrorCase{"launch", "\"a\"", "invalid type: string \"a\", expected struct Params"},
        ErrorCase{"launch", "true", "invalid type: boolean `true`, expected struct Params"},
        ErrorCase{"launch", "2.5", "invalid type: floating point `2.5`, expected struct Params"},
        // Named form: missing and unknown fields.
        ErrorCase{"launch", "{}", "missing field `id`"},
        ErrorCase{"launch", R"({"id":"a","date":"x"})", "unknown field `date`, expected `id`"},
        ErrorCase{"launch", R"({"ID":"a"})", "unknown field `ID`, expected `id`"},
        ErrorCase{"set_display_mode", "{}", "missing field `mode`"},
        ErrorCase{"act_on_window", R"({"id":1})", "missing field `action`"},
        ErrorCase{"adjust_tokens", R"({"id":"group:g"})", "missing field `delta_seconds`"},
        ErrorCase{"get_override", R"({"id":"a","from":"2025-06-01"})",
                  "unknown field `from`, expected `id` or `date`"},
        ErrorCase{"usage_entry", R"({"id":"a","date":"2025-06-01"})",
                  "unknown field `date`, expected one of `id`, `from`, `to`"},
        ErrorCase{"upsert_override", R"({"id":"a","step":1})",
                  "unknown field `step`, expected one of `id`, `date`, `availability`, "
                  "`quota_delta_seconds`"},
        // The first failing key in ascending key order wins.
        ErrorCase{"volume_up", R"({"to":1,"step":300})",
                  "invalid value: integer `300`, expected u8"},
        ErrorCase{"volume_up", R"({"step":300,"at":1})", "unknown field `at`, expected `step`"},
        ErrorCase{"get_entry", R"({"at":5})",
                  "invalid type: integer `5`, expected an RFC 3339 formatted date and time "
                  "string"},
        // A missing required field is reported only after every given key was read.
        ErrorCase{"act_on_window", R"({"id":-1})", "invalid value: integer `-1`, expected u64"},
        // Positional form.
        ErrorCase{"launch", "[]", "invalid length 0, expected struct Params with 1 element"},
        ErrorCase{"launch", R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
        ErrorCase{"act_on_window", "[1]",
                  "invalid length 1, expected struct Params with 2 elements"},
        ErrorCase{"act_on_window", R"(["x","bad"])", "invalid type: string \"x\", expected u64"},
        ErrorCase{"upsert_override", R"(["s"])",
                  "invalid length 2, expected struct Params with 4 elements"},
        ErrorCase{"upsert_override", R"(["s",null])",
                  "invalid length 2, expected struct Params with 4 elements"},
        ErrorCase{"upsert_override", R"(["s",null,true])",
                  "invalid length 3, expected struct Params with 4 elements"},
        ErrorCase{"upsert_override", R"(["s",null,true,1,2])",
                  "invalid length 5, expected fewer elements in array"},
        ErrorCase{"usage_entry", R"([null])", "invalid type: null, expected a string"},
        ErrorCase{"get_entry", "[]", "invalid length 0, expected struct Params with 2 elements"}));

// Value errors, as the cases show. u8 takes 0 to 255, so 256, 300 and -1 fail; a float fails even
// when whole, 1e2 being shown as `100.0`. i64 stops at 9223372036854775807, so one more fails.
// Enumerations match lowercase names exactly, written as a string or as a map with a single key
// whose value is null. Dates need a full year-month-day and nothing after it; date-times need a
// time part, and hour 25 is out of range.
INSTANTIATE_TEST_SUITE_P(
    Values, ParamErrorTest,
    ::testing::Values(
        // Texts.
        ErrorCase{"launch", R"({"id":5})", "invalid type: integer `5`, expected a string"},
        ErrorCase{"launch", R"({"id":null})", "invalid type: null, expected a string"},
        ErrorCase{"adjust_tokens", R"({"id":["g"],"delta_seconds":1})",
                  "invalid type: sequence, expected a string"},
        // Integers: kinds and ranges.
        ErrorCase{"volume_up", R"({"step":300})", "invalid value: integer `300`, expected u8"},
        ErrorCase{"volume_up", R"({"step":2.5})",
                  "invalid type: floating point `2.5`, expected u8"},
        ErrorCase{"volume_up", R"({"step":-1})", "invalid value: integer `-1`, expected u8"},
        ErrorCase{"volume_up", R"({"step":null})", "invalid type: null, expected u8"},
        ErrorCase{"set_volume", R"({"percent":"50"})", "invalid type: string \"50\", expected u8"},
        ErrorCase{"set_brightness", R"({"percent":256})",
                  "invalid value: integer `256`, expected u8"},
        ErrorCase{"brightness_down", R"({"step":1e2})",
                  "invalid type: floating point `100.0`, expected u8"},
        ErrorCase{"extend_current", R"({"seconds":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
        ErrorCase{"extend_current", R"({"seconds":60.0})",
                  "invalid type: floating point `60.0`, expected i64"},
        ErrorCase{"extend_current", R"({"seconds":"60"})",
                  "invalid type: string \"60\", expected i64"},
        ErrorCase{"act_on_window", R"({"id":-1,"action":"close"})",
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{"act_on_window", R"({"id":{},"action":"close"})",
                  "invalid type: map, expected u64"},
        // Booleans.
        ErrorCase{"set_mute", R"({"muted":"true"})",
                  "invalid type: string \"true\", expected a boolean"},
        ErrorCase{"set_auto_brightness", R"({"enabled":1})",
                  "invalid type: integer `1`, expected a boolean"},
        ErrorCase{"upsert_override", R"({"id":"a","availability":0})",
                  "invalid type: integer `0`, expected a boolean"},
        // Enumerations.
        ErrorCase{"stop_current", R"({"reason":"bedtime"})",
                  "unknown field `reason`, expected `mode`"},
        ErrorCase{"stop_current", R"({"mode":"mirror"})",
                  "unknown variant `mirror`, expected `graceful` or `force`"},
        ErrorCase{"stop_current", R"({"mode":"Force"})",
                  "unknown variant `Force`, expected `graceful` or `force`"},
        ErrorCase{"stop_current", R"({"mode":1})",
                  "invalid type: integer `1`, expected string or map"},
        ErrorCase{"stop_current", R"({"mode":{}})",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{"stop_current", R"({"mode":{"force":null,"graceful":null}})",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{"stop_current", R"({"mode":{"force":1}})",
                  "invalid type: integer `1`, expected unit"},
        ErrorCase{"set_display_mode", R"({"mode":"force"})",
                  "unknown variant `force`, expected one of `single_internal`, `mirror`, "
                  "`external_only`"},
        ErrorCase{"set_display_mode", R"({"mode":["mirror"]})",
                  "invalid type: sequence, expected string or map"},
        ErrorCase{"act_on_window", R"({"id":1,"action":"explode"})",
                  "unknown variant `explode`, expected one of `close`, `hide`, `show`"},
        // Dates and date-times.
        ErrorCase{"get_override", R"({"id":"a","date":20250601})",
                  "invalid type: integer `20250601`, expected a formatted date string"},
        ErrorCase{"list_overrides", R"({"date":"2025-13-01"})", "input is out of range"},
        ErrorCase{"usage_all", R"({"from":"2025-06"})", "premature end of input"},
        ErrorCase{"usage_all", R"({"from":"2025-06-01x"})", "trailing input"},
        ErrorCase{"usage_entry", R"({"id":"a","to":"June 1st"})",
                  "input contains invalid characters"},
        ErrorCase{"list_entries", R"({"at":5})",
                  "invalid type: integer `5`, expected an RFC 3339 formatted date and time "
                  "string"},
        ErrorCase{"list_groups", R"({"at":"2025-06-01"})", "premature end of input"},
        ErrorCase{"list_entries", R"({"at":"2025-06-01T25:00:00Z"})", "input is out of range"}));

// ---- well-formed requests: the operation of the same name, with these arguments ----

// In `args`, "$now" stands for the clock's wall reading and "$today" for its
// date.
struct CallCase {
  // args is the expected recorded argument object as JSON text.
  std::string method;
  std::string params;
  std::string args;
};

std::ostream& operator<<(std::ostream& os, const CallCase& c) {
  return os << c.method << " " << c.params;
}

class CallTest : public DispatchTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(CallTest, CallsTheOperationOnceWithTheseArguments) {
  const CallCase& c = GetParam();
  auto r = call(c.method, c.params);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Exactly one recorded call: the dispatcher runs the named operation once and nothing else.
  ASSERT_EQ(service.calls.size(), 1u);
  EXPECT_EQ(service.calls[0].operation, c.method);

  json expected = json::parse(c.args);
  // Only top-level values are replaced; $today is written out as the fixture's date because the
  // clock is not advanced in these cases.
  for (auto& [key, value] : expected.items()) {
    // The clock reads the same value the dispatcher saw, since nothing advances it between the
    // call and this check.
    if (value == "$now") value = clock->wall_now().to_rfc3339();
    if (value == "$today") value = "2024-02-29";
  }
  EXPECT_EQ(service.calls[0].args, expected);
}

// Each default is read from the clock at the call it is needed for.
TEST_F(DispatchTest, DefaultsFollowTheClock) {
  // Advancing the fixture's clock by two seconds reaches midnight of the next day, so the first
  // call defaults from and to to the leap day itself, while the later two see the next day and its
  // midnight.
  ASSERT_TRUE(call("usage_entry", R"({"id":"a"})").has_value());
  clock->advance(Duration::from_secs(2));  // past midnight
  ASSERT_TRUE(call("usage_entry", R"({"id":"a"})").has_value());
  ASSERT_TRUE(call("list_entries", "{}").has_value());
  ASSERT_EQ(service.calls.size(), 3u);
  EXPECT_EQ(service.calls[0].args,
            json::parse(R"({"id":"a","from":"2024-02-29","to":"2024-02-29"})"));
  EXPECT_EQ(service.calls[1].args,
            json::parse(R"({"id":"a","from":"2024-03-01","to":"2024-03-01"})"));
  EXPECT_EQ(service.calls[2].args["at"],
            LocalDateTime::local_at(*LocalDate::from_ymd(2024, 3, 1), 0, 0, 0).to_rfc3339());
}

// Renders the RFC 3339 text through LocalDateTime, giving the local form the dispatcher is
// expected to record for that instant.
std::string local_text(const char* rfc3339) {
  return LocalDateTime::parse_rfc3339(rfc3339)->to_rfc3339();
}

// Well-formed calls, as the cases show: methods without a params record take any JSON; a null or
// absent field takes its default; a shorter positional array defaults its trailing optional
// fields; named keys may come in any order; an enumeration may be written as "force" or
// {"force":null}. Range ends pass too, such as i64's minimum, u64's maximum 18446744073709551615,
// u8's 255 and an empty id.
INSTANTIATE_TEST_SUITE_P(
    Methods, CallTest,
    ::testing::Values(
        // Methods without a params record take anything.
        CallCase{"health", "null", "{}"}, CallCase{"health", R"("text")", "{}"},
        CallCase{"ping", "5", "{}"}, CallCase{"ping", "[1,2,3]", "{}"},
        CallCase{"toggle_mute", R"({"any":"thing"})", "{}"},
        CallCase{"service_state", "null", "{}"}, CallCase{"current_session", "{}", "{}"},
        // Defaults.
        CallCase{"list_entries", "{}", R"({"at":"$now"})"},
        CallCase{"list_entries", "[]", R"({"at":"$now"})"},
        CallCase{"list_entries", R"({"at":null})", R"({"at":"$now"})"},
        CallCase{"list_groups", "[null]", R"({"at":"$now"})"},
        CallCase{"get_entry", R"(["a"])", R"({"id":"a","at":"$now"})"},
        CallCase{"get_entry", R"({"id":""})", R"({"id":"","at":"$now"})"},
        CallCase{"stop_current", "{}", R"({"mode":"graceful"})"},
        CallCase{"stop_current", R"({"mode":null})", R"({"mode":"graceful"})"},
        CallCase{"stop_current", "[]", R"({"mode":"graceful"})"},
        CallCase{"list_overrides", "{}", R"({"date":"$today"})"},
        CallCase{"get_override", R"({"id":"group:g"})", R"({"id":"group:g","date":"$today"})"},
        CallCase{"delete_override", R"(["x",null])", R"({"id":"x","date":"$today"})"},
        CallCase{"upsert_override", R"({"id":"x"})",
                 R"({"id":"x","date":"$today","availability":null,"quota_delta_seconds":null})"},
        CallCase{"usage_all", "{}", R"({"from":"$today","to":"$today"})"},
        CallCase{"usage_all", "[]", R"({"from":"$today","to":"$today"})"},
        CallCase{"usage_entry", R"({"id":"a","from":"2025-06-01"})",
                 R"({"id":"a","from":"2025-06-01","to":"$today"})"},
        // Given values.
        CallCase{"launch", R"(["abc"])", R"({"id":"abc"})"},
        CallCase{"launch", R"({"id":"my game"})", R"({"id":"my game"})"},
        CallCase{"stop_current", R"({"mode":"force"})", R"({"mode":"force"})"},
        CallCase{"stop_current", R"({"mode":{"force":null}})", R"({"mode":"force"})"},
        CallCase{"stop_current", R"(["graceful"])", R"({"mode":"graceful"})"},
        CallCase{"extend_current", R"({"seconds":-30})", R"({"seconds":-30})"},
        CallCase{"extend_current", R"([-9223372036854775808])",
                 R"({"seconds":-9223372036854775808})"},
        CallCase{"upsert_override", R"(["group:g","2025-06-01",false,-600])",
                 R"({"id":"group:g","date":"2025-06-01","availability":false,
                     "quota_delta_seconds":-600})"},
        CallCase{"upsert_override", R"({"quota_delta_seconds":-600,"id":"a","date":null})",
                 R"({"id":"a","date":"$today","availability":null,"quota_delta_seconds":-600})"},
        CallCase{"adjust_tokens", R"(["group:g",-60])", R"({"id":"group:g","delta_seconds":-60})"},
        CallCase{"usage_all", R"(["2025-06-01","2025-06-03"])",
                 R"({"from":"2025-06-01","to":"2025-06-03"})"},
        CallCase{"set_volume", "[0]", R"({"percent":0})"},
        CallCase{"volume_up", R"({"step":255})", R"({"step":255})"},
        CallCase{"volume_down", R"({"step":5})", R"({"step":5})"},
        CallCase{"set_mute", R"({"muted":false})", R"({"muted":false})"},
        CallCase{"set_brightness", R"({"percent":100})", R"({"percent":100})"},
        CallCase{"brightness_up", R"({"step":10})", R"({"step":10})"},
        CallCase{"brightness_down", R"([10])", R"({"step":10})"},
        CallCase{"set_auto_brightness", R"({"enabled":true})", R"({"enabled":true})"},
        CallCase{"set_display_mode", R"({"mode":{"mirror":null}})", R"({"mode":"mirror"})"},
        CallCase{"set_display_mode", R"(["external_only"])", R"({"mode":"external_only"})"},
        CallCase{"act_on_window", R"([18446744073709551615,{"hide":null}])",
                 R"({"id":18446744073709551615,"action":"hide"})"},
        CallCase{"act_on_window", R"({"action":"show","id":7})", R"({"id":7,"action":"show"})"}));

// Each time is recorded as the local rendering of its instant: 10:30:00.5+02:00 equals
// 08:30:00.5Z, with the half second kept.
TEST_F(DispatchTest, ReadsADateTimeWithAnyOffsetAsLocalTime) {
  ASSERT_TRUE(call("list_entries", R"({"at":"2025-06-01T08:00:00Z"})").has_value());
  EXPECT_EQ(service.calls.at(0).args["at"], local_text("2025-06-01T08:00:00Z"));
  ASSERT_TRUE(call("get_entry", R"({"id":"a","at":"2025-06-01T10:30:00.5+02:00"})").has_value());
  EXPECT_EQ(service.calls.at(1).args["at"], local_text("2025-06-01T08:30:00.5Z"));
}

// Method names match exactly: a different case, surrounding spaces, a trailing newline and the
// empty name all fail, as do the event subscription names; the error's detail carries the name as
// sent.
TEST_F(DispatchTest, UnknownNamesAreNotFoundAndCallNothing) {
  for (const std::string name : {"subscribe_events", "Ping", " ping", "ping ", "", "PING",
                                 "unsubscribe_events", "health\n"}) {
    auto r = call(name, "{}");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind(), RpcDispatchError::Kind::MethodNotFound);
    EXPECT_EQ(r.error().detail(), name);
    EXPECT_EQ(r.error().message(), "unknown method '" + name + "'");
  }
  EXPECT_TRUE(service.calls.empty());
}

// ---- answers ----

TEST_F(DispatchTest, ObjectKeysStandInAscendingOrder) {
  // The expected text pins key order byte for byte, so a change in order fails the test as well as
  // a change in content.
  auto r = call("health", "null");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(
      r->dump(),
      R"({"host_adapter_ok":true,"live":true,"policy_loaded":true,"ready":true,"store_ok":true})");
}

TEST_F(DispatchTest, WrapsTheThreeBareAnswers) {
  // These three answer a bare value that dispatch wraps under one key: a missing deadline becomes
  // null, and the recording service's defaults give false and 0.
  EXPECT_EQ(call("extend_current", R"({"seconds":0})")->dump(), R"({"new_deadline":null})");
  service.new_deadline = *LocalDateTime::parse_rfc3339("2025-06-01T10:00:00Z");
  // to_generic compares as a value, leaving the deadline's text to to_rfc3339 instead of a
  // hand-written string.
  EXPECT_EQ(call("extend_current", R"({"seconds":60})")->to_generic(),
            json({{"new_deadline", service.new_deadline->to_rfc3339()}}));
  EXPECT_EQ(call("delete_override", R"({"id":"a"})")->dump(), R"({"deleted":false})");
  service.deleted = true;
  EXPECT_EQ(call("delete_override", R"({"id":"a"})")->dump(), R"({"deleted":true})");
  EXPECT_EQ(call("reload_config", "null")->dump(), R"({"entry_count":0})");
  service.entry_count = 12;
  EXPECT_EQ(call("reload_config", "null")->dump(), R"({"entry_count":12})");
}

TEST_F(DispatchTest, NothingIsNullAndTheHudScaleOnlyWhenFinite) {
  // Operations with no answer, and an absent session or override, are written as null.
  EXPECT_EQ(call("ping", "null")->to_generic(), json(nullptr));
  EXPECT_EQ(call("logout", "null")->to_generic(), json(nullptr));
  EXPECT_EQ(call("stop_current", "{}")->to_generic(), json(nullptr));
  EXPECT_EQ(call("act_on_window", R"({"id":1,"action":"close"})")->to_generic(), json(nullptr));
  EXPECT_EQ(call("current_session", "null")->to_generic(), json(nullptr));
  EXPECT_EQ(call("get_override", R"({"id":"a"})")->to_generic(), json(nullptr));
  // A scale of 1 is written as 1.0, keeping it a floating point number; infinity and NaN have no
  // JSON number form and become null.
  EXPECT_EQ(call("get_hud_scale", "null")->dump(), "1.0");
  service.hud_scale = 1.5;
  EXPECT_EQ(call("get_hud_scale", "null")->dump(), "1.5");
  service.hud_scale = std::numeric_limits<double>::infinity();
  EXPECT_EQ(call("get_hud_scale", "null")->to_generic(), json(nullptr));
  service.hud_scale = std::nan("");
  EXPECT_EQ(call("get_hud_scale", "null")->to_generic(), json(nullptr));
}

TEST_F(DispatchTest, LaunchOutcomesAreExternallyTagged) {
  // The recording service's default outcome is Denied with no reasons. Each outcome is an object
  // whose single key names the variant; an absent deadline is written as null, and the keys inside
  // stand in ascending order.
  EXPECT_EQ(call("launch", R"({"id":"a"})")->dump(), R"({"Denied":{"reasons":[]}})");
  service.launch_outcome =
      LaunchOutcome{LaunchOutcome::Denied{{api::reason::Disabled{"Entry not found"}}}};
  EXPECT_EQ(call("launch", R"({"id":"a"})")->dump(),
            R"({"Denied":{"reasons":[{"code":"disabled","reason":"Entry not found"}]}})");
  service.launch_outcome =
      LaunchOutcome{LaunchOutcome::Approved{"5a1c3a4e-8f0b-4e43-9f57-1f6d1d7f2b00", std::nullopt}};
  EXPECT_EQ(
      call("launch", R"({"id":"a"})")->dump(),
      R"({"Approved":{"deadline":null,"session_id":"5a1c3a4e-8f0b-4e43-9f57-1f6d1d7f2b00"}})");
  const LocalDateTime deadline = *LocalDateTime::parse_rfc3339("2025-06-01T10:00:00Z");
  service.launch_outcome = LaunchOutcome{LaunchOutcome::Approved{"s", deadline}};
  EXPECT_EQ(call("launch", R"({"id":"a"})")->to_generic(),
            json({{"Approved", {{"deadline", deadline.to_rfc3339()}, {"session_id", "s"}}}}));
}

TEST_F(DispatchTest, ValuesAreWrittenWhole) {
  // Each field of the value appears in the text, the nested restrictions too, and an empty list is
  // written as [].
  service.volume = api::VolumeInfo{40, true, true, "pipewire", {80, 10, true, false}};
  EXPECT_EQ(call("get_volume", "null")->dump(),
            R"({"available":true,"backend":"pipewire","muted":true,"percent":40,)"
            R"("restrictions":{"allow_change":false,"allow_mute":true,"max_volume":80,)"
            R"("min_volume":10}})");
  service.usage = {{api::EntryId("a"), "A", *LocalDate::parse("2025-06-01"), 60}};
  EXPECT_EQ(call("usage_all", "{}")->dump(),
            R"([{"date":"2025-06-01","duration_seconds":60,"entry_id":"a","label":"A"}])");
  EXPECT_EQ(call("list_windows", "{}")->dump(), "[]");
}

// The large answers come as text written directly; their bytes are the
// generic value's. A label that is not UTF-8 sends them down the generic
// road, so the response line fails as it always did.
TEST_F(DispatchTest, LargeAnswersAreWrittenDirectlyWithTheGenericValuesBytes) {
  // The label mixes a non-ASCII letter, a quote and a newline, so the direct writer's escaping
  // must match the generic value's byte for byte.
  api::EntryView entry{api::EntryId("a"),
                       "\u00c4pfel \"\n",
                       std::nullopt,
                       api::EntryKindTag::Steam,
                       false,
                       api::GroupId("g"),
                       {api::reason::QuotaExhausted{Duration::from_secs(60), Duration{60, 5}}},
                       std::nullopt,
                       Duration::from_secs(1)};
  api::GroupView group;
  group.group_id = api::GroupId("g");
  group.member_ids = {api::EntryId("a")};
  service.entry = entry;
  service.entries = {entry, entry};
  service.groups = {group};
  service.state.entries = {entry};
  service.state.entry_count = 1;
  service.state.current_session = api::SessionInfo{};
  // Each method's expected text is the generic JSON of the same value the recording service
  // returns.
  const std::vector<std::pair<std::string, json>> cases = {
      {"service_state", json(service.state)},
      {"list_entries", json(service.entries)},
      {"get_entry", json(service.entry)},
      {"list_groups", json(service.groups)},
      {"current_session", json(*service.state.current_session)},
  };
  // current_session answers from this field, here the same session the state holds.
  service.session = service.state.current_session;
  for (const auto& [method, generic] : cases) {
    auto r = call(method, method == "get_entry" ? R"({"id":"a"})" : "{}");
    ASSERT_TRUE(r.has_value()) << method;
    // is_text shows that the direct road was taken, not the generic one.
    EXPECT_TRUE(r->is_text()) << method;
    EXPECT_EQ(r->dump(), generic.dump()) << method;
  }

  service.entry.label = "bad \xff";
  auto r = call("get_entry", R"({"id":"a"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->is_text());
  // Writing the response is where the bad byte is caught, so the error text must name it.
  const auto line = kelvarin_api::commands::write_response(
      kelvarin_api::commands::Response::ok(1, std::move(*r)));
  ASSERT_FALSE(line.has_value());
  EXPECT_NE(line.error().find("invalid UTF-8 byte"), std::string::npos) << line.error();
}

TEST_F(DispatchTest, OperationErrorsPassThroughUnchanged) {
  // An operation's error comes back as the Service kind holding the same ManagementError with its
  // message unchanged, also for a method whose answer dispatch wraps.
  service.error = ManagementError::not_found("No active session");
  auto r = call("stop_current", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RpcDispatchError::Kind::Service);
  EXPECT_EQ(r.error().service_error(), service.error);
  EXPECT_EQ(r.error().message(), "No active session");
  service.error = ManagementError::forbidden("Volume changes are not allowed");
  r = call("volume_up", R"({"step":1})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().service_error(), service.error);
  // A wrapped answer passes an error through too.
  r = call("extend_current", R"({"seconds":1})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RpcDispatchError::Kind::Service);
}

}  // namespace

namespace {

// Every transport writes a dispatcher error from its row of the one error table: the
// dispatcher's own kinds have rows of their own (its internal failure shares "internal"),
// an operation's error the row of its kind.
TEST(WireErrorTest, EachErrorTakesItsRowOfTheOneTable) {
  using kelvarin_api::commands::ErrorCode;
  // One row: the dispatcher error, then the name, HTTP status, IPC code and message it must map
  // to.
  struct Case {
    RpcDispatchError error;
    std::string_view name;
    int http_status;
    ErrorCode ipc;
    std::string message;
  };
  // The dispatcher's own kinds map to method_not_found 404, invalid_params 400 and internal 500. A
  // service error takes its kind's row, so a service internal error shares the internal row at
  // 500, conflict is 409 and not_found 404.
  const Case cases[] = {
      {RpcDispatchError::method_not_found("fly"), "method_not_found", 404,
       ErrorCode::MethodNotFound, "unknown method 'fly'"},
      {RpcDispatchError::invalid_params("minutes: expected u32"), "invalid_params", 400,
       ErrorCode::InvalidParams, "minutes: expected u32"},
      {RpcDispatchError::internal("writer broke"), "internal", 500, ErrorCode::Internal,
       "writer broke"},
      {RpcDispatchError::service(ManagementError::conflict("busy")), "conflict", 409,
       ErrorCode::Conflict, "busy"},
      {RpcDispatchError::service(ManagementError::not_found("no entry")), "not_found", 404,
       ErrorCode::NotFound, "no entry"},
      {RpcDispatchError::service(ManagementError::internal("disk")), "internal", 500,
       ErrorCode::Internal, "disk"},
  };
  for (const auto& c : cases) {
    // Tags each failure with the case's message, as the cases carry no other name.
    SCOPED_TRACE(c.message);
    // wire_error pairs the row of codes with the message a transport sends.
    const auto wire = kelvarin_management::dispatch::wire_error(c.error);
    EXPECT_EQ(wire.codes.name, c.name);
    EXPECT_EQ(wire.codes.http_status, c.http_status);
    EXPECT_EQ(wire.codes.ipc, c.ipc);
    EXPECT_EQ(wire.message, c.message);
  }
}

}  // namespace
