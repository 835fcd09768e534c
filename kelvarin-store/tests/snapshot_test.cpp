// The stored JSON form of the state snapshot.

#include <gtest/gtest.h>

#include "kelvarin_store/traits.h"
#include "test_values.h"

namespace {

using kelvarin_store::test_values::at;
using kelvarin_store::traits::read_snapshot_json;
using kelvarin_store::traits::SessionProcess;
using kelvarin_store::traits::SessionSnapshot;
using kelvarin_store::traits::StateSnapshot;
using kelvarin_store::traits::write_snapshot_json;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::SessionId;
using kelvarin_util::time::LocalDateTime;

// A fixed session id, so written text can be matched as literal JSON.
const char* kSessionId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A snapshot with an active session: a deadline set, warnings 300 and 60 issued, no process and no
// profile to wipe.
StateSnapshot with_session() {
  return StateSnapshot{at("2025-06-01T18:30:05Z"), SessionSnapshot{*SessionId::parse(kSessionId),
                                                                   EntryId("paint"),
                                                                   at("2025-06-01T18:00:00Z"),
                                                                   at("2025-06-01T19:00:00Z"),
                                                                   {300, 60},
                                                                   std::nullopt,
                                                                   std::nullopt}};
}

TEST(Snapshot, RoundTripsWithAndWithoutSession) {
  for (const StateSnapshot& snapshot :
       {with_session(), StateSnapshot{LocalDateTime::from_unix(0), std::nullopt}}) {
    auto back = read_snapshot_json(write_snapshot_json(snapshot));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, snapshot);
  }
}

TEST(Snapshot, WrittenInDeclarationOrder) {
  // The same timestamp with no session.
  StateSnapshot empty{with_session().timestamp, std::nullopt};
  const std::string no_session = write_snapshot_json(empty);
  // A missing session is written as null at the end, and the timestamp comes first.
  EXPECT_TRUE(no_session.find("\"active_session\":null}") != std::string::npos) << no_session;
  EXPECT_EQ(no_session.find("{\"timestamp\":\""), 0u) << no_session;

  StateSnapshot quiet = with_session();
  // Cleared so the empty list shows as [] in the text matched below.
  quiet.active_session->warnings_issued.clear();
  const std::string text = write_snapshot_json(quiet);
  const auto pos = [&](const char* key) { return text.find(key); };
  EXPECT_LT(pos("\"session_id\""), pos("\"entry_id\""));
  EXPECT_LT(pos("\"entry_id\""), pos("\"started_at\""));
  EXPECT_LT(pos("\"started_at\""), pos("\"deadline\""));
  // Process and profile follow the warnings and are written as null when absent.
  EXPECT_NE(text.find("\"warnings_issued\":[],\"process\":null,\"wipe_profile\":null}"),
            std::string::npos)
      << text;
}

TEST(Snapshot, ReaderAcceptsLooseForms) {
  // Only the timestamp: no session. Members in any order, unknown ones ignored.
  auto bare = read_snapshot_json(R"({"timestamp":"2025-06-01T18:30:05+02:00"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->active_session, std::nullopt);
  // The +02:00 offset reads as the same instant as 16:30:05 UTC, which is how the values compare.
  EXPECT_EQ(bare->timestamp, at("2025-06-01T16:30:05Z"));

  // Whitespace around the value, reversed members and an unknown "extra" member all read as the
  // full snapshot.
  auto reordered = read_snapshot_json(
      std::string(
          R"( {"active_session":{"warnings_issued":[300,60],"deadline":"2025-06-01T19:00:00Z",)") +
      R"("extra":true,"started_at":"2025-06-01T18:00:00Z","entry_id":"paint","session_id":")" +
      kSessionId + R"("},"timestamp":"2025-06-01T18:30:05Z"} )");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(*reordered, with_session());

  // In the positional form the session array stops after the warnings, so its last two elements
  // may be left out, though the rejects table expects seven elements.
  auto arrays =
      read_snapshot_json(std::string(R"(["2025-06-01T18:30:05Z",[")") + kSessionId +
                         R"(","paint","2025-06-01T18:00:00Z","2025-06-01T19:00:00Z",[300,60]]])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(*arrays, with_session());
}

// The running program, the profile to wipe and an unlimited session: written
// after the older members, read back whole; a snapshot written before they
// existed still reads, without a process or a profile.
TEST(Snapshot, ProcessAndUnlimitedDeadline) {
  StateSnapshot snapshot = with_session();
  // An unlimited session is written with a null deadline.
  snapshot.active_session->deadline = std::nullopt;
  // The members in written order are pid, pgid, start_ticks, kill_key, snap_name, flatpak_app_id
  // and steam_app_id, as the text below shows.
  snapshot.active_session->process =
      SessionProcess{4242, 4242, 987654321, "flatpak-app", std::nullopt, "org.example.App", 440};
  snapshot.active_session->wipe_profile = "/home/kid/profiles/kid";
  const std::string text = write_snapshot_json(snapshot);
  EXPECT_NE(text.find(R"("deadline":null,"warnings_issued":[300,60],"process":{"pid":4242,)"
                      R"("pgid":4242,"start_ticks":987654321,"kill_key":"flatpak-app",)"
                      R"("snap_name":null,"flatpak_app_id":"org.example.App","steam_app_id":440},)"
                      R"("wipe_profile":"/home/kid/profiles/kid"}})"),
            std::string::npos)
      << text;
  auto back = read_snapshot_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, snapshot);

  // Kind identities may be left out; an absent process and a null one read alike.
  auto minimal = read_snapshot_json(
      std::string(R"({"timestamp":"2025-06-01T18:30:05Z","active_session":{"session_id":")") +
      kSessionId +
      R"(","entry_id":"paint","started_at":"2025-06-01T18:00:00Z","deadline":null,)"
      R"("warnings_issued":[],"process":{"pid":7,"pgid":7,"start_ticks":0,"kill_key":"k"}}})");
  ASSERT_TRUE(minimal) << minimal.error();
  // The three kind identities that were left out read as nullopt.
  EXPECT_EQ(minimal->active_session->process,
            (SessionProcess{7, 7, 0, "k", std::nullopt, std::nullopt, std::nullopt}));

  StateSnapshot old_form = with_session();
  std::string old_text = write_snapshot_json(old_form);
  // Removes both members from the written text, which leaves text in the form written before they
  // existed.
  for (const std::string member : {",\"process\":null", ",\"wipe_profile\":null"})
    old_text.replace(old_text.find(member), member.size(), "");
  auto old_back = read_snapshot_json(old_text);
  ASSERT_TRUE(old_back) << old_back.error() << old_text;
  // Both members were null in old_form, so leaving them out loses nothing.
  EXPECT_EQ(*old_back, old_form);
}

TEST(Snapshot, ReaderRejects) {
  const std::string session_without_deadline =
      std::string(R"({"timestamp":"2025-06-01T18:30:05Z","active_session":{"session_id":")") +
      kSessionId +
      R"(","entry_id":"paint","started_at":"2025-06-01T18:00:00Z","warnings_issued":[]}})";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {session_without_deadline, "missing field `deadline`"},
      {R"({"active_session":null})", "missing field `timestamp`"},
      {R"({"timestamp":"2025-06-01T18:30:05Z","timestamp":"2025-06-01T18:30:05Z"})",
       "duplicate field `timestamp`"},
      {R"(5)", "invalid type: integer `5`, expected struct StateSnapshot"},
      {R"(["2025-06-01T18:30:05Z"])",
       "invalid length 1, expected struct StateSnapshot with 2 elements"},
      {R"({"timestamp":"2025-06-01T18:30:05Z","active_session":["x"]})",
       "invalid value: string \"x\", expected a UUID string"},
      {R"({"timestamp":"2025-06-01T18:30:05Z","active_session":[")" + std::string(kSessionId) +
           R"("]})",
       "invalid length 1, expected struct SessionSnapshot with 7 elements"},
      {R"({"timestamp":"2025-06-01T18:30:05Z","active_session":{"session_id":")" +
           std::string(kSessionId) +
           R"(","entry_id":"paint","started_at":"2025-06-01T18:00:00Z","deadline":null,)"
           R"("warnings_issued":[],"process":{"pid":-1,"pgid":1,"start_ticks":1,"kill_key":"x"}}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"timestamp":"2025-06-01T18:30:05Z","active_session":{"session_id":")" +
           std::string(kSessionId) +
           R"(","entry_id":"paint","started_at":"2025-06-01T18:00:00Z","deadline":null,)"
           R"("warnings_issued":[],"process":{"pid":1,"pgid":1,"kill_key":"x"}}})",
       "missing field `start_ticks`"},
      {R"({"timestamp":"2025-06-01T18:30:05Z","active_session":7})",
       "invalid type: integer `7`, expected struct SessionSnapshot"},
  };
  // Each case must fail with exactly its own message.
  for (const auto& c : cases) {
    auto result = read_snapshot_json(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.message) << c.text;
  }
  // Text after the value makes the read fail too; the message is not checked here.
  auto trailing = read_snapshot_json(R"({"timestamp":"2025-06-01T18:30:05Z"} x)");
  EXPECT_FALSE(trailing);
}

}  // namespace
