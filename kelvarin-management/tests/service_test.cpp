// State reads and housekeeping of the service: health, entries, the current
// session, reload, logout and event subscriptions.
#include "kelvarin_management/service.h"

#include <gtest/gtest.h>

#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/log_capture.h"
#include "service_fixture.h"

namespace kelvarin_management::testing {
namespace {

using kelvarin_store::StoreError;
using kelvarin_testsupport::FakeStore;
using kelvarin_util::runtime::Lagged;

TEST_F(ServiceTest, HealthReportsTheHostAndTheStore) {
  auto fake = std::make_shared<FakeStore>();
  // The fake replaces the store before start, so the service is built on it and its operations can
  // be made to fail.
  store = fake;
  start(config(entry("a")));
  EXPECT_EQ(run(service->health()), (api::HealthStatus{true, true, true, true, true}));
  fake->fail(FakeStore::Op::IsHealthy, StoreError::database("poisoned"));
  host->healthy = false;
  // After the store's health check fails and the host reports unhealthy, the last two flags drop
  // to false and the first three stay true.
  EXPECT_EQ(run(service->health()), (api::HealthStatus{true, true, true, false, false}));
}

TEST_F(ServiceTest, EntriesAreTheEnginesViewsAndUnknownIdsAreNotFound) {
  start(config(entry("b") + entry("a")));
  const auto at = kelvarin_util::time::now();
  auto all = run(service->list_entries(at));
  ASSERT_EQ(all.size(), 2u);
  // Entries are listed in policy order, b before a, not sorted by id.
  EXPECT_EQ(all[0].entry_id, EntryId("b"));  // policy order
  auto one = run(service->get_entry(EntryId("a"), at));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, all[1]);
  // Lookup is case-sensitive, and the message quotes the id that was asked for.
  EXPECT_EQ(run(service->get_entry(EntryId("A"), at)).error(),
            ManagementError::not_found("No entry with id 'A'"));
  EXPECT_TRUE(run(service->list_groups(at)).empty());
  // Reads of entries and groups publish nothing.
  EXPECT_TRUE(published.empty());
}

TEST_F(ServiceTest, TheCurrentSessionIsShownWhileItRuns) {
  start(config(entry("a", "limits = { max_run_seconds = 600 }")));
  EXPECT_EQ(run(service->current_session()), std::nullopt);
  launch_ok("a");
  clock->advance(Duration::from_secs(90));
  auto info = run(service->current_session());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->entry_id, EntryId("a"));
  EXPECT_EQ(info->label, "Label a");
  EXPECT_EQ(info->state, api::SessionState::Running);
  // A 600 s limit minus 90 s of advanced clock leaves 510 s.
  EXPECT_EQ(info->time_remaining, Duration::from_secs(510));
  EXPECT_EQ(run(service->service_state()).current_session->session_id, info->session_id);
}

TEST_F(ServiceTest, AConfigurationThatDoesNotLoadKeepsTheOldPolicy) {
  start(config(entry("a") + entry("b")));
  // Unclosed table header: the file fails to parse.
  write_config("config_version = 1\n[[entries]\n");
  kelvarin_testsupport::LogCapture log;
  auto r = run(service->reload_config());
  ASSERT_FALSE(r.has_value());
  // Every failed load is Unprocessable; the message prefix tells parse, validation and read
  // failures apart.
  EXPECT_EQ(r.error().kind, ManagementErrorKind::Unprocessable);
  EXPECT_TRUE(r.error().message.starts_with("Failed to parse TOML: ")) << r.error().message;
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning [kelvarin_management::service] Config "
                                                  "reload failed via management API error=" +
                                                  r.error().message});

  write_config(config(entry("a") + entry("a")));  // a repeated id
  r = run(service->reload_config());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("Validation failed: ")) << r.error().message;

  // A missing file fails at the reading step.
  std::filesystem::remove(dir.path() / "config.toml");
  r = run(service->reload_config());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("Failed to read config file: ")) << r.error().message;

  EXPECT_TRUE(published.empty());
  // After three failed reloads, nothing is published and the original two entries remain.
  EXPECT_EQ(run(service->service_state()).entries.size(), 2u);
}

TEST_F(ServiceTest, AValidConfigurationReplacesThePolicyAndIsAnnounced) {
  start(config(entry("a") + entry("b")));
  write_config(config(""));
  auto r = run(service->reload_config());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // A successful reload returns the new entry count, here 0, and publishes policy_reloaded before
  // state_changed.
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(event_types(), (std::vector<std::string>{"policy_reloaded", "state_changed"}));
  EXPECT_EQ(std::get<events::payload::PolicyReloaded>(published[0].payload).entry_count, 0u);
  EXPECT_TRUE(last_event<events::payload::StateChanged>().snapshot.entries.empty());
  EXPECT_TRUE(run(service->service_state()).entries.empty());

  write_config(config(entry("c")));
  // Reloading to a single entry returns 1, and the event carries the same count.
  EXPECT_EQ(run(service->reload_config()), 1u);
  EXPECT_EQ(last_event<events::payload::PolicyReloaded>().entry_count, 1u);
}

TEST_F(ServiceTest, LogoutAsksForShutdownAndReturnsAtOnce) {
  start(config(entry("a")));
  auto watcher = shutdown.subscribe();
  EXPECT_FALSE(watcher.get());
  // logout only flips the shutdown flag that watchers see.
  run(service->logout());
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_TRUE(watcher.get());
  EXPECT_EQ(host->logouts, 0);  // the daemon's shutdown logs out, not the request
}

TEST_F(ServiceTest, EverySubscriberGetsEachLaterEventOnce) {
  start(config("[service.volume]\n" + entry("a")));
  // This change happens before any subscriber exists, so subscribers never receive it.
  ASSERT_TRUE(run(service->set_volume(10)).has_value());  // before anybody listens
  auto first = service->subscribe_events();
  auto second = service->subscribe_events();
  ASSERT_TRUE(run(service->set_volume(20)).has_value());
  ASSERT_TRUE(run(service->set_volume(30)).has_value());
  for (auto* rx : {&first, &second}) {
    std::vector<std::uint8_t> percents;
    // try_receive drains what is queued without waiting and ends the loop when the queue is empty.
    while (auto got = rx->try_receive()) {
      auto* event = std::get_if<channels::PublishedEvent>(&*got);
      ASSERT_NE(event, nullptr);
      percents.push_back(std::get<events::payload::VolumeChanged>((*event)->payload).percent);
    }
    EXPECT_EQ(percents, (std::vector<std::uint8_t>{20, 30}));
  }
  // The local channel saw the same events, the earlier one too.
  EXPECT_EQ(published.size(), 3u);
}

}  // namespace
}  // namespace kelvarin_management::testing
