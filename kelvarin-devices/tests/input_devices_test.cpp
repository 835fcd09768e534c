// The input-device monitor: how devices are classified, what a scan finds
// in a directory without devices, what each scan result tells the engine and
// publishes, and the task's hot-plug and periodic rescans.

#include "kelvarin_devices/input_devices.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "kelvarin_config/config.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace kelvarin_devices::input_devices {
namespace {

namespace asio = boost::asio;
using kelvarin_api::events::Event;
using T = InputDeviceType;

// Builds a capability set by setting the listed codes in the key, relative-axis, absolute-axis and
// property bitsets.
DeviceCapabilities device(std::initializer_list<unsigned> keys, std::initializer_list<unsigned> rel,
                          std::initializer_list<unsigned> abs,
                          std::initializer_list<unsigned> props) {
  DeviceCapabilities d;
  for (auto k : keys) d.keys.set(k);
  for (auto r : rel) d.relative_axes.set(r);
  for (auto a : abs) d.absolute_axes.set(a);
  for (auto p : props) d.properties.set(p);
  return d;
}

TEST(InputDevices, ClassificationByReportedCapabilities) {
  struct Case {
    const char* what;
    DeviceCapabilities caps;
    DeviceTypes types;
  };
  // A keyboard needs KEY_Y besides KEY_Q to KEY_T. A mouse needs BTN_LEFT with both REL_X and
  // REL_Y. Touch needs INPUT_PROP_DIRECT, so a touchpad alone is nothing, and one with relative
  // axes counts only as a mouse. BTN_TRIGGER with absolute axes, or BTN_SOUTH alone, makes a
  // gamepad. One device may have several types.
  const Case cases[] = {
      {"keyboard", device({KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y}, {}, {}, {}), {T::Keyboard}},
      {"keys 16 to 20 only", device({KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T}, {}, {}, {}), {}},
      {"mouse", device({BTN_LEFT}, {REL_X, REL_Y}, {}, {}), {T::Mouse}},
      {"mouse without REL_Y", device({BTN_LEFT}, {REL_X}, {}, {}), {}},
      {"touchscreen", device({BTN_TOUCH}, {}, {ABS_X, ABS_Y}, {INPUT_PROP_DIRECT}), {T::Touch}},
      {"touchpad (not direct)", device({BTN_TOUCH}, {}, {ABS_X, ABS_Y}, {INPUT_PROP_POINTER}), {}},
      {"touchpad that also points",
       device({BTN_TOUCH, BTN_LEFT}, {REL_X, REL_Y}, {ABS_X, ABS_Y}, {}),
       {T::Mouse}},
      {"joystick", device({BTN_TRIGGER}, {}, {ABS_X, ABS_Y}, {}), {T::Gamepad}},
      {"gamepad", device({BTN_SOUTH}, {}, {}, {}), {T::Gamepad}},
      {"keyboard with a pointing stick",
       device({KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, BTN_LEFT}, {REL_X, REL_Y}, {}, {}),
       {T::Keyboard, T::Mouse}},
      {"power button", device({KEY_POWER}, {}, {}, {}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.caps), c.types) << c.what;
  }
}

TEST(InputDevices, ConnectedTypesAreLoggedSortedByName) {
  // Names come out alphabetically whatever the input order, each quoted and comma-separated; an
  // empty set gives "[]".
  EXPECT_EQ(names_for_log({T::Mouse, T::Touch, T::Keyboard}), R"(["keyboard", "mouse", "touch"])");
  EXPECT_EQ(names_for_log({T::Mouse, T::Gamepad}), R"(["gamepad", "mouse"])");
  EXPECT_EQ(names_for_log({}), "[]");
}

TEST(InputDevices, NothingReadableIsNoResult) {
  kelvarin_testsupport::TempDir dir;
  // A missing directory gives no result rather than an empty set, and so does a directory whose
  // nodes can't be opened as devices.
  EXPECT_FALSE(scan_connected_inputs(dir.path() / "missing").has_value());
  // Nodes that are not input devices count as not opened.
  std::ofstream(dir.path() / "event0") << "not a device";
  std::ofstream(dir.path() / "mouse0") << "not a device either";
  EXPECT_FALSE(scan_connected_inputs(dir.path()).has_value());
}

// A scanner that answers from a script, one result per scan (the last one
// repeated), and counts its calls. Runs on the pool.
class ScriptedScanner {
 public:
  // The state is shared so the scanner closure handed to the monitor and this object see the same
  // script and call count.
  explicit ScriptedScanner(std::deque<std::optional<DeviceTypes>> script)
      : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
  }
  InputMonitor::Scanner scanner() const {
    return [state = state_] {
      // The scanner runs on the pool thread while the test reads calls on the main thread, so both
      // sides take the mutex.
      std::lock_guard lock(state->mutex);
      ++state->calls;
      auto result = state->script.front();
      // The last entry is never popped, so every later scan repeats it.
      if (state->script.size() > 1) state->script.pop_front();
      return result;
    };
  }
  int calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::optional<DeviceTypes>> script;
    int calls = 0;
  };
  std::shared_ptr<State> state_;
};

class Monitor : public ::testing::Test {
 protected:
  Monitor() {
    // The policy has one entry gated on a gamepad, and the fixture checks that it yields a monitor
    // before the engine takes it.
    auto policy = kelvarin_config::parse_config(
        "config_version = 1\n[[entries]]\nid = \"game\"\nlabel = \"Game\"\n"
        "kind = { type = \"process\", command = \"/bin/true\" }\nrequires_input = \"gamepad\"\n");
    EXPECT_TRUE(policy.has_value());
    EXPECT_TRUE(InputMonitor::from_policy(*policy).has_value());
    engine_ = std::make_shared<kelvarin_core::engine::CoreEngine>(
        std::move(*policy), store_,
        kelvarin_host_api::capabilities::HostCapabilities::linux_full());
    // The context holds an async mutex on the loop, the engine, a sink that records published
    // events, and the pool executor scans run on.
    ctx_.emplace(MonitorContext{
        std::make_shared<kelvarin_util::runtime::AsyncMutex>(io_.get_executor()), engine_,
        kelvarin_api::channels::EventSink([this](const Event& e) { published_.push_back(e); },
                                          bus_),
        pool_.get_executor()});
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::shared_ptr<kelvarin_testsupport::FakeStore> store_ =
      std::make_shared<kelvarin_testsupport::FakeStore>();
  kelvarin_api::channels::EventBus bus_ =
      kelvarin_api::channels::make_event_bus(io_.get_executor());
  std::shared_ptr<kelvarin_core::engine::CoreEngine> engine_;
  std::optional<MonitorContext> ctx_;
  std::vector<Event> published_;
  kelvarin_testsupport::TempDir dir_;
  kelvarin_testsupport::LogCapture logs_;
};

TEST_F(Monitor, ScanResultsReachTheEngineAndTheUnreadableWarningComesOncePerStretch) {
  const std::string warning = "No input devices are readable under " + dir_.path().string() +
                              "; input-device dependencies (issue #96) can't be enforced. Add "
                              "kelvarind's user to the `input` group (see docs/INSTALL.md). "
                              "Gated activities will stay visible until detection works.";
  // Traced: two unreadable scans give one warning and nothing published. A keyboard is a change,
  // and the same keyboard is not. Unreadable again is a new stretch with its own warning, and the
  // engine keeps the keyboard. The empty set and then three types are two more changes, making
  // seven scans in all.
  ScriptedScanner scans({std::nullopt, std::nullopt, DeviceTypes{T::Keyboard},
                         DeviceTypes{T::Keyboard}, std::nullopt, DeviceTypes{},
                         DeviceTypes{T::Mouse, T::Gamepad, T::Keyboard}});
  InputMonitor monitor(dir_.path(), scans.scanner());
  auto scan = [&] { kelvarin_testsupport::run_coroutine(io_, monitor.rescan_and_apply(*ctx_)); };

  scan();
  scan();
  EXPECT_EQ(logs_.count(warning), 1u);
  EXPECT_TRUE(published_.empty());

  scan();  // a keyboard: a change
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(kelvarin_api::events::type_name(published_[0].payload), "state_changed");
  EXPECT_EQ(logs_.count(
                R"(info [kelvarind] Connected input device types changed connected=["keyboard"])"),
            1u);
  scan();  // the same: nothing
  EXPECT_EQ(published_.size(), 1u);

  scan();  // unreadable again: warned again, the engine keeps the keyboard
  EXPECT_EQ(logs_.count(warning), 2u);
  EXPECT_EQ(published_.size(), 1u);

  scan();  // readable, nothing matches: the engine gets the empty set
  EXPECT_EQ(published_.size(), 2u);
  EXPECT_EQ(logs_.count("Connected input device types changed connected=[]"), 1u);
  scan();
  EXPECT_EQ(published_.size(), 3u);
  EXPECT_EQ(
      logs_.count(
          R"(Connected input device types changed connected=["gamepad", "keyboard", "mouse"])"),
      1u);
  EXPECT_EQ(scans.calls(), 7);
}

TEST_F(Monitor, AScanThatThrowsIsLoggedAndChangesNothing) {
  InputMonitor monitor(
      dir_.path(), []() -> std::optional<DeviceTypes> { throw std::runtime_error("no such bus"); });
  kelvarin_testsupport::run_coroutine(io_, monitor.rescan_and_apply(*ctx_));
  EXPECT_EQ(logs_.count("Input-device scan task failed error=no such bus"), 1u);
  EXPECT_TRUE(published_.empty());
}

TEST_F(Monitor, ABurstOfNodeChangesCostsOneRescan) {
  ScriptedScanner scans({DeviceTypes{}});
  asio::co_spawn(io_, InputMonitor::run(InputMonitor(dir_.path(), scans.scanner()), *ctx_),
                 asio::detached);
  // The test waits for the watch to be set up, so the nodes are created only once it can see them.
  ASSERT_TRUE(kelvarin_testsupport::run_until(io_, [&] {
    return logs_.contains("Watching " + dir_.path().string() + " for input-device hotplug");
  }));
  // run scans once at start, before any hot-plug.
  EXPECT_EQ(scans.calls(), 1);

  // One device, three nodes at once; a change of content is no hot-plug.
  for (const char* node : {"event7", "mouse2", "js0"}) std::ofstream(dir_.path() / node) << "x";
  std::ofstream(dir_.path() / "event7") << "more";
  ASSERT_TRUE(kelvarin_testsupport::run_until(io_, [&] { return scans.calls() == 2; }));
  // Three creations and a write are followed by one rescan only; 400 ms more shows no second one
  // comes.
  io_.run_for(std::chrono::milliseconds(400));
  EXPECT_EQ(scans.calls(), 2);
  EXPECT_EQ(logs_.count("Re-scanning input devices after " + dir_.path().string() + " change"), 1u);

  // A node leaving is one too.
  std::filesystem::remove(dir_.path() / "js0");
  // Removing a node triggers its own rescan.
  ASSERT_TRUE(kelvarin_testsupport::run_until(io_, [&] { return scans.calls() == 3; }));
  // run doesn't end on its own here, so the loop is stopped.
  io_.stop();
}

TEST_F(Monitor, WithoutAWatchTheScansGoOnPeriodically) {
  ScriptedScanner scans({DeviceTypes{T::Gamepad}});
  const auto missing = dir_.path() / "missing";
  // The watched directory doesn't exist, so watching fails and scans happen every 100 ms.
  asio::co_spawn(io_,
                 InputMonitor::run(InputMonitor(missing, scans.scanner()), *ctx_,
                                   std::chrono::milliseconds(100)),
                 asio::detached);
  ASSERT_TRUE(kelvarin_testsupport::run_until(io_, [&] { return scans.calls() >= 4; }));
  EXPECT_EQ(logs_.count("Failed to watch " + missing.string() +
                        " for hotplug; input-device gating will only refresh on the periodic "
                        "fallback error=No such file or directory (os error 2)"),
            1u);
  // The first scan announced the gamepad; the unchanged ones nothing.
  EXPECT_EQ(published_.size(), 1u);
  io_.stop();
}

}  // namespace
}  // namespace kelvarin_devices::input_devices
