/*
 * Tests XwaylandHidpi. apply lowers scaled outputs to 1 and saves the old scales, and restore puts
 * every saved scale back; each of them publishes HudScaleChanged with a factor. RecordingScales
 * stands in for the backend: it records each call as text and yields once before answering.
 * CountingReasserter appends "reassert" to the same vector, so scale calls and reasserts show up
 * in one ordered list. The fixture builds each instance with a sink that collects factors, a
 * FakeStore where saved scales persist under kSavedScalesKey, and a reasserter unless docking is
 * false. The saved-scales text format is checked on its own.
 */
#include "kelvarin_devices/hidpi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <deque>
#include <limits>

#include "kelvarin_api/events.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/log_capture.h"

namespace {

namespace asio = boost::asio;
namespace hidpi = kelvarin_devices::hidpi;
using kelvarin_host_api::traits::HostError;
using kelvarin_host_api::traits::HostResult;
using kelvarin_testsupport::FakeStore;
using hidpi::OutputScale;
using testing::ElementsAre;

// Used to check that a NaN scale is lowered, never becomes the factor, and survives saving and
// reading back.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Records every call as text; each call first yields to the loop, as a real command would,
// so whatever else is ready may run in between.
class RecordingScales final : public hidpi::ScaleBackend {
 public:
  hidpi::Awaitable<HostResult<std::vector<OutputScale>>> get_outputs() override {
    calls.push_back("get_outputs");
    // Posting to its own executor suspends the call after it is recorded. Other ready coroutines
    // can run in between, which the apply-waits-for-restore test relies on.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (fail_query) co_return std::unexpected(HostError::internal("no sway"));
    co_return outputs;
  }
  hidpi::Awaitable<HostResult<void>> set_output_scale(std::string name, double scale) override {
    calls.push_back("scale " + name + " " + kelvarin_host_linux::sway::scale_text(scale));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Names in failing make set_output_scale return an error after the call has been recorded.
    if (failing.contains(name)) co_return std::unexpected(HostError::internal("refused"));
    co_return HostResult<void>{};
  }

  std::vector<OutputScale> outputs;
  bool fail_query = false;
  std::set<std::string> failing;
  std::vector<std::string> calls;
};

class CountingReasserter final : public hidpi::Reasserter {
 public:
  // Holds a reference to the backend's calls vector; the fixture's shared backend outlives every
  // instance built with it.
  explicit CountingReasserter(std::vector<std::string>& calls) : calls_(calls) {}
  hidpi::Awaitable<void> reassert() override {
    calls_.push_back("reassert");
    co_return;
  }

 private:
  std::vector<std::string>& calls_;
};

class HidpiTest : public testing::Test {
 protected:
  std::shared_ptr<hidpi::XwaylandHidpi> make(bool docking = true) {
    kelvarin_api::channels::EventSink sink(
        [this](const kelvarin_api::channels::PublishedEvent& event) {
          const auto& payload = event->payload;
          // Only HudScaleChanged is expected on this sink; any other payload fails the test.
          if (auto* hud = std::get_if<kelvarin_api::events::payload::HudScaleChanged>(&payload))
            factors.push_back(hud->factor);
          else
            ADD_FAILURE() << "unexpected event";
        },
        kelvarin_api::channels::make_event_bus(io.get_executor()));
    return std::make_shared<hidpi::XwaylandHidpi>(
        io.get_executor(), backend, sink, store,
        docking ? std::make_shared<CountingReasserter>(backend->calls) : nullptr);
  }
  void run(asio::awaitable<void> task) { kelvarin_testsupport::run_coroutine(io, std::move(task)); }
  double factor_of(hidpi::XwaylandHidpi& h) {
    return kelvarin_testsupport::run_coroutine(io, h.factor());
  }
  std::optional<std::string> stored() {
    auto value = store->get_setting(hidpi::kSavedScalesKey);
    // A failed store read is treated like nothing stored; otherwise the stored optional is
    // returned as it is.
    return value ? *value : std::nullopt;
  }

  asio::io_context io;
  std::shared_ptr<RecordingScales> backend = std::make_shared<RecordingScales>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::vector<double> factors;
  kelvarin_testsupport::LogCapture logs;
};

TEST_F(HidpiTest, ApplyLowersScaledOutputsAndRestorePutsEveryScaleBack) {
  backend->outputs = {{"eDP-1", 2.0}, {"HDMI-A-1", 1.0}, {"DP-1", 1.5}};
  auto h = make();
  run(h->apply());
  // Only eDP-1 (2.0) and DP-1 (1.5) are lowered; HDMI-A-1, already at 1, is left alone. The
  // factor, 2, is the largest original scale.
  EXPECT_THAT(backend->calls, ElementsAre("get_outputs", "scale eDP-1 1", "scale DP-1 1",
                                          "reassert"));
  EXPECT_THAT(factors, ElementsAre(2.0));
  EXPECT_EQ(factor_of(*h), 2.0);
  EXPECT_TRUE(logs.contains("info [kelvarind::hidpi] Applied XWayland HiDPI workaround factor=2"));
  // The record keeps all three outputs, including the one left at 1, so restore can set each one
  // back.
  EXPECT_EQ(hidpi::read_saved_scales(stored().value_or("")), backend->outputs);

  backend->calls.clear();
  run(h->restore());
  // Restore sets every saved output, HDMI-A-1's 1 included, then reasserts, publishes 1.0 and
  // leaves an empty record.
  EXPECT_THAT(backend->calls, ElementsAre("scale eDP-1 2", "scale HDMI-A-1 1", "scale DP-1 1.5",
                                          "reassert"));
  EXPECT_THAT(factors, ElementsAre(2.0, 1.0));
  EXPECT_EQ(factor_of(*h), 1.0);
  EXPECT_EQ(stored(), "");
  EXPECT_TRUE(logs.contains("info [kelvarind::hidpi] Restored sway output scales"));

  // A second restore has nothing to do.
  backend->calls.clear();
  run(h->restore());
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_EQ(factors.size(), 2u);
}

TEST_F(HidpiTest, ApplyCases) {
  struct Case {
    std::string name;
    std::vector<OutputScale> outputs;
    std::vector<std::string> apply_calls;
    double factor;
    bool warns_all_at_one;
  };
  // In the NaN case, A and B are lowered, C stays at 1, and the factor is B's 1.5 because NaN is
  // skipped.
  const std::vector<Case> cases = {
      {"no outputs", {}, {"get_outputs", "reassert"}, 1.0, false},
      {"all at one", {{"A", 1.0}, {"B", 1.0}}, {"get_outputs", "reassert"}, 1.0, true},
      {"NaN is lowered but never the factor",
       {{"A", kNaN}, {"B", 1.5}, {"C", 1.0}},
       {"get_outputs", "scale A 1", "scale B 1", "reassert"},
       1.5,
       false},
  };
  for (const auto& c : cases) {
    backend->outputs = c.outputs;
    backend->calls.clear();
    factors.clear();
    logs.clear();
    auto h = make();
    run(h->apply());
    EXPECT_EQ(backend->calls, c.apply_calls) << c.name;
    EXPECT_THAT(factors, ElementsAre(c.factor)) << c.name;
    EXPECT_EQ(factor_of(*h), c.factor) << c.name;
    EXPECT_EQ(logs.contains("Every output is already at scale 1.0; the HUD will not "
                            "counter-scale. If this panel is HiDPI, a previous session's scale "
                            "restore was lost. outputs=2"),
              c.warns_all_at_one)
        << c.name;
    run(h->restore());
    // Restore makes one scale call per saved output plus one reassert. For the NaN case that gives
    // 4 + 3 + 1 = 8 calls; with no outputs it gives 2 + 0 + 1 = 3.
    EXPECT_EQ(backend->calls.size(), c.apply_calls.size() + c.outputs.size() + 1) << c.name;
  }
}

TEST_F(HidpiTest, RefusalsAndFailuresAreAbsorbed) {
  backend->outputs = {{"A", 2.0}, {"B", 1.25}};
  backend->failing = {"A"};
  auto h = make(/*docking=*/false);
  run(h->apply());
  // A's failure doesn't stop B from being lowered. There is no reassert because docking is false.
  EXPECT_THAT(backend->calls, ElementsAre("get_outputs", "scale A 1", "scale B 1"));
  EXPECT_TRUE(logs.contains(
      "warning [kelvarind::hidpi] Failed to set output scale to 1.0 name=A error=Internal error: "
      "refused"));
  // A second apply refuses and keeps the first one's scales.
  backend->outputs = {{"A", 1.0}, {"B", 1.0}};
  // The outputs now read 1, but the refusal keeps the first record, factor and event list.
  run(h->apply());
  EXPECT_TRUE(logs.contains("XWayland HiDPI workaround already active; refusing to re-apply"));
  EXPECT_THAT(factors, ElementsAre(2.0));
  EXPECT_EQ(factor_of(*h), 2.0);

  // The failed output is tried again on restore; its failure is logged with the scale.
  backend->calls.clear();
  run(h->restore());
  // Restore uses the first apply's scales, A 2 and B 1.25, not the outputs the backend now
  // reports.
  EXPECT_THAT(backend->calls, ElementsAre("scale A 2", "scale B 1.25"));
  EXPECT_TRUE(logs.contains("Failed to restore output scale name=A scale=2 error="));

  // A failed query leaves the workaround off: no event, nothing for restore.
  backend->calls.clear();
  backend->fail_query = true;
  run(h->apply());
  EXPECT_TRUE(logs.contains(
      "Failed to query sway outputs; skipping XWayland HiDPI workaround error=Internal error: no "
      "sway"));
  // The failed query publishes nothing; 1.0 is still the event from the earlier restore.
  EXPECT_THAT(factors, ElementsAre(2.0, 1.0));
  EXPECT_EQ(stored(), "");
  run(h->restore());
  // Only the failed apply's get_outputs is recorded; restore finds no record and calls nothing.
  EXPECT_THAT(backend->calls, ElementsAre("get_outputs"));
}

// An apply that comes while a restore is putting scales back waits for the restore to end,
// so it saves the scales as they were before the first apply, not half-restored ones.
TEST_F(HidpiTest, ApplyWaitsUntilRestoreHasPutEveryScaleBack) {
  backend->outputs = {{"A", 2.0}, {"B", 2.0}, {"C", 2.0}};
  auto h = make(/*docking=*/false);
  run(h->apply());
  backend->calls.clear();
  // The backend doesn't track set calls, so its outputs are set to what a finished restore leaves
  // behind.
  backend->outputs = {{"A", 2.0}, {"B", 2.0}, {"C", 2.0}};
  bool restored = false;
  bool applied = false;
  asio::co_spawn(io, h->restore(), [&](std::exception_ptr) { restored = true; });
  asio::co_spawn(io, h->apply(), [&](std::exception_ptr) { applied = true; });
  ASSERT_TRUE(kelvarin_testsupport::run_until(io, [&] { return restored && applied; }));
  // Both coroutines are spawned before the loop runs, and each backend call yields. Even so, all
  // three restore calls come before apply's query, so apply saves 2, 2, 2.
  EXPECT_THAT(backend->calls, ElementsAre("scale A 2", "scale B 2", "scale C 2", "get_outputs",
                                          "scale A 1", "scale B 1", "scale C 1"));
  // The factors are 2 from the first apply, 1 from the restore, and 2 from the apply that waited.
  EXPECT_THAT(factors, ElementsAre(2.0, 1.0, 2.0));
}

TEST_F(HidpiTest, ScalesSavedByAnEarlierRunAreRestoredAtStart) {
  backend->outputs = {{"eDP-1", 2.0}, {"DP-1", 1.0}};
  {
    auto first = make();
    run(first->apply());
  }  // the daemon dies with the workaround in force
  backend->calls.clear();
  factors.clear();
  auto second = make();
  run(second->restore_saved());
  // restore_saved applies the stored scales, reasserts, publishes 1.0 and clears the record.
  EXPECT_THAT(backend->calls, ElementsAre("scale eDP-1 2", "scale DP-1 1", "reassert"));
  EXPECT_THAT(factors, ElementsAre(1.0));
  EXPECT_EQ(stored(), "");

  // Nothing saved: nothing done.
  backend->calls.clear();
  run(make()->restore_saved());
  EXPECT_TRUE(backend->calls.empty());

  // An unreadable record is dropped, not acted on.
  ASSERT_TRUE(store->set_setting(hidpi::kSavedScalesKey, "{oops").has_value());
  run(make()->restore_saved());
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_EQ(stored(), "");
}

TEST(HidpiRecord, SavedScalesTextReadsBack) {
  const std::vector<OutputScale> scales = {{"eDP-1", 2.0}, {"HDMI-A-1", 1.0}, {"x", 1.25}};
  // The record is a JSON array of name/scale objects in output order, and whole scales keep a
  // decimal (2.0, 1.0).
  EXPECT_EQ(hidpi::saved_scales_text(scales),
            R"([{"name":"eDP-1","scale":2.0},{"name":"HDMI-A-1","scale":1.0},)"
            R"({"name":"x","scale":1.25}])");
  EXPECT_EQ(hidpi::read_saved_scales(hidpi::saved_scales_text(scales)), scales);
  auto nan = hidpi::read_saved_scales(hidpi::saved_scales_text({{"A", kNaN}}));
  ASSERT_TRUE(nan.has_value());
  ASSERT_EQ(nan->size(), 1u);
  EXPECT_TRUE(std::isnan((*nan)[0].scale));
  EXPECT_EQ(hidpi::read_saved_scales("[]"), std::vector<OutputScale>{});
  // Rejected inputs: empty text, an object instead of an array, a missing scale, a missing name, a
  // non-object element, and a scale given as a string.
  for (const char* bad : {"", "{}", R"([{"name":"A"}])", R"([{"scale":1}])", R"([1])",
                          R"([{"name":"A","scale":"2"}])"})
    EXPECT_FALSE(hidpi::read_saved_scales(bad).has_value()) << bad;
}

}  // namespace
