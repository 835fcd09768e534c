/*
 * Checks that events::api_payload maps core events to API payloads. Internal events such as
 * AvailabilitySetChanged give no payload. Every other event gives its matching api type with the
 * same field values.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kelvarin_core::testing {
namespace {

TEST(CoreEvents, MapToApiPayloads) {
  namespace api = kelvarin_api::events::payload;
  const SessionId id = SessionId::generate();
  EXPECT_EQ(events::api_payload(events::AvailabilitySetChanged{}), std::nullopt);
  const auto started = events::api_payload(
      events::SessionStarted{EntryId("a"), "A", id, at(2025, 6, 6, 13, 0), true});
  ASSERT_TRUE(started.has_value());
  // The core SessionStarted carries the session id third and the API one carries it first, so this
  // checks that fields are matched by meaning, not by position.
  EXPECT_EQ(std::get<api::SessionStarted>(*started),
            (api::SessionStarted{id, EntryId("a"), "A", at(2025, 6, 6, 13, 0), true}));
  const auto warned = events::api_payload(
      events::WarningIssued{id, 60, secs(59), WarningSeverity::Critical, "soon"});
  EXPECT_EQ(std::get<api::WarningIssued>(*warned),
            (api::WarningIssued{id, 60, secs(59), WarningSeverity::Critical, "soon"}));
  const auto ended = events::api_payload(
      events::SessionEnded{EntryId("a"), end_reason::ProcessExited{1}, secs(5), id});
  // The core SessionEnded carries the id last and the API payload carries it first.
  EXPECT_EQ(std::get<api::SessionEnded>(*ended),
            (api::SessionEnded{id, EntryId("a"), end_reason::ProcessExited{1}, secs(5)}));
  EXPECT_EQ(
      std::get<api::SessionExpiring>(*events::api_payload(events::SessionExpiring{id})).session_id,
      id);
  EXPECT_EQ(
      std::get<api::PolicyReloaded>(*events::api_payload(events::PolicyReloaded{7})).entry_count,
      7u);
}

}  // namespace
}  // namespace kelvarin_core::testing
