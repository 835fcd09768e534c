// The kept answers of the read methods: the real engine over a real SQLite
// store behind the write count, one hand-moved clock, and a second service
// over the same parts without a cache that builds every answer afresh.
#include "kelvarin_management/response_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin_config/internet.h"
#include "kelvarin_management/dispatch.h"
#include "kelvarin_store/sqlite.h"
#include "kelvarin_store/write_count.h"
#include "service_fixture.h"

namespace kelvarin_management::testing {
namespace {

using kelvarin_management::dispatch::SharedText;
using kelvarin_util::time::MonotonicInstant;
using nlohmann::json;

// Entries whose answers move with each kind of change: a quota, a time
// window, the internet, an input device, a group with a quota.
std::string cached_config(const std::string& label_of_a = "Label a") {
  return "config_version = 1\n"
         "[service.internet]\ncheck = \"tcp://10.0.0.1:53\"\n"
         "[[groups]]\nid = \"g\"\nlabel = \"G\"\nlimits = { daily_quota_seconds = 3600 }\n"
         "[[entries]]\nid = \"a\"\nlabel = \"" +
         label_of_a +
         "\"\nkind = { type = \"process\", command = \"/bin/true\" }\n"
         "limits = { max_run_seconds = 600, daily_quota_seconds = 1800 }\n"
         "warnings = [{ seconds_before = 300, severity = \"info\", message = \"Five\" }]\n\n" +
         entry("w",
               "availability = { windows = [{ days = [\"mon\", \"tue\", \"wed\", \"thu\", \"fri\", "
               "\"sat\", \"sun\"], start = \"17:00\", end = \"18:00\" }] }") +
         entry("net", "internet = { required = true }") +
         entry("pad", "requires_input = [\"gamepad\"]") + entry("m", "group = \"g\"");
}

// One read request: method and params text.
struct Form {
  const char* method;
  std::string params;
};

class ResponseCacheTest : public ServiceTest {
 protected:
  void start_cached(const std::string& text) {
    auto opened = kelvarin_store::sqlite::SqliteStore::open(dir.path() / "kelvarind.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    counted = std::make_shared<kelvarin_store::write_count::WriteCountingStore>(*opened);
    store = counted;
    cache = std::make_shared<response_cache::ResponseCache>(
        [this] { return engine->state_generation() + counted->count()->generation(); });
    // 17:59:58 today, so that the window of "w" ends two seconds later.
    clock->set(MonotonicInstant{5000, 0},
               kelvarin_util::time::LocalDateTime::local_at(clock->wall_now().date, 17, 59, 58));
    start(text);
    ASSERT_TRUE(given_parts.has_value());
    auto plain = *given_parts;
    plain.response_cache = nullptr;
    uncached = std::make_shared<DefaultManagementService>(std::move(plain));
    forms = {{"service_state", "null"},
             {"list_entries", "{}"},
             {"list_entries", json{{"at", clock->wall_now().to_rfc3339()}}.dump()},
             {"list_groups", "{}"},
             {"get_entry", R"({"id":"w"})"},
             {"current_session", "null"}};
  }

  // The answer through the cache: its text, and the shared text itself when
  // it is one.
  std::pair<std::string, SharedText> kept(const Form& form) {
    auto r = run(dispatch::dispatch_shared(*service, form.method, json::parse(form.params), clock));
    if (!r) throw std::runtime_error(form.method + std::string(": ") + r.error().message());
    if (auto* text = std::get_if<SharedText>(&*r)) return {**text, *text};
    return {std::get<kelvarin_api::commands::ResultValue>(*r).dump(), nullptr};
  }
  // The answer built afresh at the same readings.
  std::string fresh(const Form& form) {
    auto r = run(dispatch::dispatch_json(*uncached, form.method, json::parse(form.params), clock));
    if (!r) throw std::runtime_error(form.method + std::string(": ") + r.error().message());
    return r->dump();
  }

  // Every form read through the cache equals the fresh answer; the kept texts.
  std::vector<std::string> expect_all_fresh(const std::string& when) {
    std::vector<std::string> texts;
    for (const Form& form : forms) {
      const auto answer = kept(form).first;
      EXPECT_EQ(answer, fresh(form)) << when << ": " << form.method << " " << form.params;
      // Asked again without a change: the same text.
      EXPECT_EQ(kept(form).first, answer) << when << ": " << form.method;
      texts.push_back(answer);
    }
    return texts;
  }

  std::shared_ptr<kelvarin_store::write_count::WriteCountingStore> counted;
  std::shared_ptr<DefaultManagementService> uncached;
  std::vector<Form> forms;
};

TEST_F(ResponseCacheTest, ARepeatedReadWithoutAChangeIsTheSameSharedText) {
  start_cached(cached_config());
  for (const Form& form : forms) {
    auto first = kept(form);
    auto again = kept(form);
    if (std::string(form.method) == "current_session") {
      // No session: a generic null, never kept.
      EXPECT_EQ(first.second, nullptr);
      EXPECT_EQ(first.first, "null");
      continue;
    }
    ASSERT_NE(first.second, nullptr) << form.method;
    EXPECT_EQ(first.second.get(), again.second.get()) << form.method << " " << form.params;
  }
  // Later within the same second: still the same text.
  auto before = kept(forms[0]).second;
  clock->advance(Duration::from_millis(400));
  EXPECT_EQ(kept(forms[0]).second.get(), before.get());
  // The default and the explicit time are kept apart, as are two entries.
  EXPECT_NE(kept(forms[1]).second.get(), kept(forms[2]).second.get());
  EXPECT_NE(kept(forms[4]).second.get(), kept({"get_entry", R"({"id":"a"})"}).second.get());
}

TEST_F(ResponseCacheTest, EveryKindOfChangeGivesTheFreshAnswer) {
  start_cached(cached_config());
  const auto today = clock->wall_now().date;
  const auto target = *kelvarin_config::internet::InternetCheckTarget::parse("tcp://10.0.0.1:53");
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes{
      {"an override through the service",
       [&] {
         ASSERT_TRUE(run(service->upsert_override(LimitSubject::from_str("group:g"), today, false,
                                                  std::nullopt)));
       }},
      {"a store write beside the service",
       [&] { ASSERT_TRUE(counted->add_usage(EntryId("a"), today, Duration::from_secs(1300))); }},
      {"a policy reload",
       [&] {
         write_config(cached_config("Renamed a"));
         ASSERT_TRUE(run(service->reload_config()));
       }},
      {"the internet monitor", [&] { engine->set_internet_status(target, true); }},
      {"the input devices",
       [&] { engine->set_connected_inputs({kelvarin_api::types::InputDeviceType::Keyboard}); }},
      {"a kind's readiness",
       [&] { engine->set_kind_readiness(kelvarin_api::types::EntryKindTag::Process, false); }},
      {"the readiness back",
       [&] { engine->set_kind_readiness(kelvarin_api::types::EntryKindTag::Process, true); }},
      {"a session start", [&] { launch_ok("a"); }},
      {"the clock crossing a second", [&] { clock->advance(Duration::from_millis(1500)); }},
      {"the window's end", [&] { clock->advance(Duration::from_secs(1)); }},
      {"time passing", [&] { clock->advance(Duration::from_secs(300)); }},
      {"a warning issued by the tick",
       [&] {
         // At the same readings: only the session's warnings change.
         auto events = engine->tick(clock->monotonic_now(), clock->wall_now());
         ASSERT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
           return std::holds_alternative<kelvarin_core::events::WarningIssued>(e);
         }));
       }},
      {"the session's end", [&] { ASSERT_TRUE(run(service->stop_current(api::StopMode::Force))); }},
  };
  auto before = expect_all_fresh("at the start");
  for (const Change& change : changes) {
    change.apply();
    auto after = expect_all_fresh(change.name);
    // The change shows in the state snapshot: the cache did not simply keep
    // an answer that happens to be right.
    EXPECT_NE(after[0], before[0]) << change.name;
    before = std::move(after);
  }
}

TEST_F(ResponseCacheTest, ErrorsAndWritesAreNotKept) {
  start_cached(cached_config());
  const Form unknown{"get_entry", R"({"id":"nobody"})"};
  for (int i = 0; i < 2; ++i) {
    auto r = run(
        dispatch::dispatch_shared(*service, unknown.method, json::parse(unknown.params), clock));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "No entry with id 'nobody'");
  }
  EXPECT_EQ(cache->size(), 0u);
  // Writes are not read methods: nothing of them is kept either.
  auto set = run(dispatch::dispatch_shared(*service, "adjust_tokens",
                                           json{{"id", "a"}, {"delta_seconds", 5}}, clock));
  EXPECT_FALSE(set.has_value());  // "a" has no token gate
  EXPECT_EQ(cache->size(), 0u);
  kept(forms[0]);
  EXPECT_EQ(cache->size(), 1u);
}

TEST(WriteCountingStore, EveryWriteRaisesTheCountAndReadsDoNot) {
  kelvarin_testsupport::TempDir dir;
  auto opened = kelvarin_store::sqlite::SqliteStore::open(dir.path() / "kelvarind.db");
  ASSERT_TRUE(opened.has_value());
  kelvarin_store::write_count::WriteCountingStore store(*opened);
  const auto day = kelvarin_util::time::now().date;
  const auto subject = LimitSubject::from_str("a");
  std::uint64_t seen = store.count()->generation();
  auto expect_raised = [&](const char* what) {
    EXPECT_GT(store.count()->generation(), seen) << what;
    seen = store.count()->generation();
  };
  auto expect_same = [&](const char* what) {
    EXPECT_EQ(store.count()->generation(), seen) << what;
  };

  (void)store.get_usage(EntryId("a"), day);
  (void)store.get_token_state(subject, day, false);
  (void)store.list_daily_overrides(day);
  (void)store.get_setting("x");
  (void)store.load_snapshot();
  { auto batch = store.read_batch(); }
  expect_same("reads");
  (void)store.add_usage(EntryId("a"), day, Duration::from_secs(5));
  expect_raised("add_usage");
  (void)store.adjust_token_balance(subject, day, false, 5);
  expect_raised("adjust_token_balance");
  (void)store.set_cooldown_until(subject, kelvarin_util::time::now());
  expect_raised("set_cooldown_until");
  (void)store.clear_cooldown(subject);
  expect_raised("clear_cooldown");
  (void)store.upsert_daily_override(subject, day, false, std::nullopt);
  expect_raised("upsert_daily_override");
  (void)store.clear_daily_override(subject, day);
  expect_raised("clear_daily_override");
  (void)store.set_setting("x", "y");
  expect_raised("set_setting");
  (void)store.append_audit(
      kelvarin_store::audit::AuditEvent::make(kelvarin_store::audit::ServiceStarted{}));
  expect_raised("append_audit");
  {
    auto batch = store.write_batch();
    ASSERT_TRUE(batch.has_value());
    (void)store.add_usage(EntryId("a"), day, Duration::from_secs(5));
    seen = store.count()->generation();
    // Dropped without a commit: its writes are taken back, which is a change.
  }
  expect_raised("a write batch dropped");
  EXPECT_EQ(*store.get_usage(EntryId("a"), day), Duration::from_secs(5));
}

}  // namespace
}  // namespace kelvarin_management::testing
