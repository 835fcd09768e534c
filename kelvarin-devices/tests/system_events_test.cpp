// The system-event watcher against a private bus (a dbus-daemon of this
// test) with a stand-in logind and NetworkManager: what sleep, resume and
// network changes publish and send, the sleep delay lock, and what happens
// without a bus.

#include "kelvarin_devices/system_events.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/system_bus.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"

namespace kelvarin_devices::system_events {
namespace {

namespace asio = boost::asio;
using kelvarin_api::events::Event;

using kelvarin_testsupport::FakeSystemServices;

// The test's own system bus for the code under test, while it lives.
class PrivateBus {
 public:
  PrivateBus() {
    EXPECT_FALSE(bus_.address().empty());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  ~PrivateBus() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  const std::string& address() const { return bus_.address(); }

 private:
  kelvarin_testsupport::PrivateBus bus_;
};

class Watcher : public ::testing::Test {
 protected:
  void start(bool with_monitor) {
    auto [refresh_tx, refresh_rx] =
        kelvarin_util::runtime::make_queue<StateRefresh>(io_.get_executor());
    refresh_rx_.emplace(std::move(refresh_rx));
    std::optional<internet::RecheckSender> recheck;
    if (with_monitor) {
      auto [tx, rx] = kelvarin_util::runtime::make_queue<RecheckTrigger>(io_.get_executor());
      recheck = std::move(tx);
      recheck_rx_.emplace(std::move(rx));
    }
    WatcherParts parts{kelvarin_api::channels::EventSink(
                           [this](const Event& e) { published_.push_back(e); }, bus_),
                       std::move(recheck), std::move(refresh_tx),
                       std::make_shared<system_bus::SystemBus>(io_.get_executor(),
                                                               pool_.get_executor())};
    asio::co_spawn(io_, run_system_event_watcher(std::move(parts), timing_), asio::detached);
  }

  bool run_until(const std::function<bool()>& done) {
    return kelvarin_testsupport::run_until(io_, done);
  }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : published_) {
      out.emplace_back(kelvarin_api::events::type_name(e.payload));
    }
    return out;
  }

  std::vector<RecheckTrigger> triggers() {
    std::vector<RecheckTrigger> out;
    while (auto t = recheck_rx_->try_receive()) out.push_back(*t);
    return out;
  }

  Timing timing_{std::chrono::milliseconds(200), std::chrono::milliseconds(100)};
  asio::io_context io_;
  asio::thread_pool pool_{1};  // where the bus is connected
  kelvarin_api::channels::EventBus bus_ =
      kelvarin_api::channels::make_event_bus(io_.get_executor());
  std::vector<Event> published_;
  std::optional<internet::RecheckReceiver> recheck_rx_;
  std::optional<StateRefreshReceiver> refresh_rx_;
  kelvarin_testsupport::LogCapture logs_;
};

TEST_F(Watcher, SleepHoldsTheCoverLockResumeAndNetworkChangesAskForARecheck) {
  PrivateBus bus;
  FakeSystemServices services(bus.address(), /*refuse_inhibit=*/false);
  start(/*with_monitor=*/true);
  ASSERT_TRUE(run_until([&] { return logs_.contains("Acquired logind sleep delay inhibitor"); }));
  EXPECT_EQ(logs_.count("info [kelvarind::system_events] Watching logind and NetworkManager for "
                        "system events"),
            1u);
  EXPECT_EQ(services.inhibit_calls(),
            (std::vector<std::string>{"sleep|kelvarind|Show suspend cover before sleep|delay"}));

  // The hold starts when the watcher gets the signal, after this.
  const auto signalled = std::chrono::steady_clock::now();
  services.prepare_for_sleep(true);
  ASSERT_TRUE(run_until([&] { return published_.size() == 1; }));
  EXPECT_EQ(types(), (std::vector<std::string>{"system_suspending"}));
  // The cover gets its time before the lock goes.
  EXPECT_FALSE(services.released(0));
  ASSERT_TRUE(run_until([&] { return services.released(0); }));
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, timing_.sleep_hold);

  // Every network change asks again, the same state too.
  services.state_changed(70);
  services.state_changed(70);
  services.prepare_for_sleep(false);
  ASSERT_TRUE(run_until([&] { return published_.size() == 2 && recheck_rx_->size() == 3; }));
  EXPECT_EQ(types(), (std::vector<std::string>{"system_suspending", "system_resumed"}));
  auto asked = triggers();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), RecheckTrigger::NetworkChanged), 2);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), RecheckTrigger::ResumedFromSleep), 1);
  EXPECT_EQ(logs_.count("NetworkManager state changed; requesting internet re-check"), 2u);
  EXPECT_EQ(refresh_rx_->size(), 0u);
  // A new lock after the resume.
  ASSERT_TRUE(run_until([&] { return services.inhibit_calls().size() == 2; }));
  io_.stop();
}

TEST_F(Watcher, WithoutAMonitorResumeRefreshesTheStateAndARefusedLockIsAskedForAgain) {
  PrivateBus bus;
  FakeSystemServices services(bus.address(), /*refuse_inhibit=*/true);
  start(/*with_monitor=*/false);
  ASSERT_TRUE(run_until([&] {
    return logs_.contains(
        "Failed to acquire logind sleep inhibitor; suspend cover may not draw before sleep error=");
  }));
  services.state_changed(20);
  services.prepare_for_sleep(false);
  ASSERT_TRUE(run_until([&] { return refresh_rx_->size() == 1; }));
  EXPECT_EQ(types(), (std::vector<std::string>{"system_resumed"}));
  EXPECT_EQ(logs_.count("NetworkManager state changed"), 0u);
  ASSERT_TRUE(run_until([&] { return services.inhibit_calls().size() == 2; }));
  io_.stop();
}

TEST_F(Watcher, WithoutABusItRetriesUntilTheMainLoopHasGone) {
  kelvarin_testsupport::TempDir dir;
  const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  start(/*with_monitor=*/false);
  ASSERT_TRUE(run_until([&] { return logs_.count("retrying after backoff error=") >= 3; }));
  // One outage, one warning; the retries that still find no bus say so at
  // debug level only.
  EXPECT_EQ(logs_.count("warning [kelvarind::system_events] System event watcher disconnected; "
                        "retrying after backoff error="),
            1u);
  EXPECT_GE(logs_.count("debug [kelvarind::system_events] System event watcher still "
                        "disconnected; retrying after backoff error="),
            2u);
  // The main loop goes: the next failed cycle ends the task.
  refresh_rx_.reset();
  const auto count = logs_.count("retrying after backoff");
  io_.run_for(std::chrono::milliseconds(500));
  EXPECT_LE(logs_.count("retrying after backoff"), count + 1);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace kelvarin_devices::system_events
