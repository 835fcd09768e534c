/*
 * Checks the exact text that Event::serialize writes for each payload kind. text_at builds an
 * event through Event::create and then overwrites its timestamp, so each expected string can fix
 * the whole envelope: api_version, then timestamp, then payload, with each payload's fields in
 * declared order. The cases pin how optional fields and non-finite numbers become null, and how
 * the fractional seconds and offset of a timestamp are written. One test forces the process time
 * zone to UTC around Event::create and restores it afterwards. The last compares the sorted-key
 * form through nlohmann::json, and checks that write_json appends to a buffer that already holds
 * text.
 */
#include "kelvarin_api/events.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstdlib>

#include "test_values.h"

namespace kelvarin_api::events {
namespace {

using kelvarin_api::testing::fixed_session;
using kelvarin_api::testing::local;
using types::DisplayMode;
using types::DisplayState;

// Builds an event as Event::create would, with a fixed timestamp.
std::string text_at(EventPayload p, LocalDateTime t) {
  Event e = Event::create(std::move(p));
  // Event::create stamps the current moment, so replacing the timestamp is what makes the
  // serialized text the same on every run.
  e.timestamp = t;
  return e.serialize();
}

TEST(Events, WrittenForms) {
  // 482917313 ns is written with all nine digits, and an offset of 7200 seconds is written as
  // +02:00.
  const auto evening = local(2025, 6, 1, 18, 30, 5, 482917313, 7200);
  types::EntryView paint{EntryId("paint"),
                         "Paint",
                         std::nullopt,
                         types::EntryKindTag::Process,
                         true,
                         types::GroupId("art"),
                         {},
                         std::nullopt,
                         std::nullopt};
  // The members match the expected JSON in order: api_version 1, policy_loaded true, no current
  // session, entry_count 1, the single paint entry, and an empty internet_status written as [].
  types::ServiceStateSnapshot snapshot{1, true, std::nullopt, 1, {paint}, {}};
  struct Case {
    EventPayload payload;
    const char* payload_json;
  };
  // Each row pairs a payload with its exact payload object. A whole-number factor keeps its .0
  // (2.0), and both NaN and infinity are written as null rather than as invalid JSON.
  const Case cases[] = {
      {payload::StateChanged{snapshot},
       R"({"type":"state_changed","api_version":1,"policy_loaded":true,"current_session":null,"entry_count":1,"entries":[{"entry_id":"paint","label":"Paint","icon_ref":null,"kind_tag":"process","enabled":true,"group":"art","reasons":[],"max_run_if_started_now":null}],"internet_status":[]})"},
      {payload::SessionStarted{fixed_session(), EntryId("paint"), "Paint", std::nullopt, true},
       R"({"type":"session_started","session_id":"3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01","entry_id":"paint","label":"Paint","deadline":null,"confirm_on_close":true})"},
      {payload::SessionStarted{fixed_session(), EntryId("paint"), "Paint",
                               local(2025, 6, 1, 19, 0, 0, 0, 7200), false},
       R"({"type":"session_started","session_id":"3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01","entry_id":"paint","label":"Paint","deadline":"2025-06-01T19:00:00+02:00","confirm_on_close":false})"},
      {payload::WarningIssued{fixed_session(), 300, Duration{299, 500000000},
                              types::WarningSeverity::Info, std::nullopt},
       R"({"type":"warning_issued","session_id":"3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01","threshold_seconds":300,"time_remaining":{"secs":299,"nanos":500000000},"severity":"info","message":null})"},
      {payload::SessionExpiring{fixed_session()},
       R"({"type":"session_expiring","session_id":"3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01"})"},
      {payload::SessionEnded{fixed_session(), EntryId("paint"), types::end_reason::ProcessExited{1},
                             Duration::from_secs(90)},
       R"({"type":"session_ended","session_id":"3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01","entry_id":"paint","reason":{"type":"process_exited","exit_code":1},"duration":{"secs":90,"nanos":0}})"},
      {payload::PolicyReloaded{12}, R"({"type":"policy_reloaded","entry_count":12})"},
      {payload::VolumeChanged{40, false},
       R"({"type":"volume_changed","percent":40,"muted":false})"},
      {payload::BrightnessChanged{75, true},
       R"({"type":"brightness_changed","percent":75,"auto_enabled":true})"},
      {payload::HudScaleChanged{2.0}, R"({"type":"hud_scale_changed","factor":2.0})"},
      {payload::HudScaleChanged{1.5}, R"({"type":"hud_scale_changed","factor":1.5})"},
      {payload::HudScaleChanged{1.25}, R"({"type":"hud_scale_changed","factor":1.25})"},
      {payload::HudScaleChanged{NAN}, R"({"type":"hud_scale_changed","factor":null})"},
      {payload::HudScaleChanged{INFINITY}, R"({"type":"hud_scale_changed","factor":null})"},
      {payload::InternetStatusChanged{"tcp://1.1.1.1:53", false},
       R"({"type":"internet_status_changed","target":"tcp://1.1.1.1:53","available":false})"},
      {payload::DisplayModeChanged{DisplayState{DisplayMode::Mirror, "eDP-1", "HDMI-A-1"}},
       R"({"type":"display_mode_changed","state":{"mode":"mirror","primary":"eDP-1","secondary":"HDMI-A-1"}})"},
      {payload::SystemSuspending{}, R"({"type":"system_suspending"})"},
      {payload::SystemResumed{}, R"({"type":"system_resumed"})"},
  };
  // Every payload text is spliced into the same envelope, so one comparison fails on a change to
  // either the envelope or the payload.
  for (const Case& c : cases) {
    EXPECT_EQ(
        text_at(c.payload, evening),
        std::string(
            R"({"api_version":1,"timestamp":"2025-06-01T18:30:05.482917313+02:00","payload":)") +
            c.payload_json + "}");
  }
}

// Fractions are cut to the shortest group of three digits that holds them: 120000 ns becomes
// .000120 and a zero fraction is left out. A zero offset is written as Z instead of +00:00.
TEST(Events, EnvelopeExamples) {
  EXPECT_EQ(
      text_at(payload::VolumeChanged{40, false}, local(2025, 6, 1, 18, 31, 0, 120000, 7200)),
      R"({"api_version":1,"timestamp":"2025-06-01T18:31:00.000120+02:00","payload":{"type":"volume_changed","percent":40,"muted":false}})");
  EXPECT_EQ(
      text_at(payload::SystemSuspending{}, local(2025, 6, 1, 22, 0, 0, 0, 0)),
      R"({"api_version":1,"timestamp":"2025-06-01T22:00:00Z","payload":{"type":"system_suspending"}})");
}

TEST(Events, CreateStampsVersionAndTheMomentOfMaking) {
  // TZ is saved, and a missing TZ is told apart from a set one, so the environment can be put back
  // exactly as it was found.
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  // tzset makes the C library reread TZ; without it, the earlier zone could still apply to the
  // timestamp.
  tzset();
  // The clock is read just before and just after create, because the stamped moment can only be
  // bounded, not known.
  const auto before = kelvarin_util::time::now();
  const Event e = Event::create(payload::SystemResumed{});
  const auto after = kelvarin_util::time::now();
  EXPECT_EQ(e.api_version, 1u);
  EXPECT_LE(before, e.timestamp);
  EXPECT_LE(e.timestamp, after);
  // With TZ set to UTC the local offset is zero, so the RFC 3339 text must end in Z.
  EXPECT_TRUE(e.timestamp.to_rfc3339().ends_with("Z"));
  const std::string text = e.serialize();
  EXPECT_NE(text.find(e.timestamp.to_rfc3339()), std::string::npos);
  EXPECT_EQ(type_name(e.payload), "system_resumed");
  // A TZ that was missing is removed again rather than set to the saved copy, which would hold no
  // text.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The zone is reread after the restore so that later tests in the same process see the original
  // zone.
  tzset();
}

// Converting to nlohmann::json sorts the keys at every level, so this text differs from serialize
// only in key order.
TEST(Events, SortedRoadAndAppending) {
  Event e = Event::create(payload::VolumeChanged{40, true});
  e.timestamp = local(2025, 6, 1, 22, 0, 0, 0, 0);
  nlohmann::json sorted = e;
  EXPECT_EQ(
      json_forms::to_text(sorted),
      R"({"api_version":1,"payload":{"muted":true,"percent":40,"type":"volume_changed"},"timestamp":"2025-06-01T22:00:00Z"})");
  // write_json must append after "data: " and keep it, giving exactly the prefix followed by
  // serialize's text.
  std::string buffer = "data: ";
  e.write_json(buffer);
  EXPECT_EQ(buffer, "data: " + e.serialize());
  const Event copy = e;
  // A copy compares equal, which shows that equality covers the version, the timestamp and the
  // payload.
  EXPECT_EQ(copy, e);
}

}  // namespace
}  // namespace kelvarin_api::events
