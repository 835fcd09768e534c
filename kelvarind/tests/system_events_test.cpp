// The system-event watcher against a private bus (a dbus-daemon of this
// test) with a stand-in logind and NetworkManager: what sleep, resume and
// network changes publish and send, the sleep delay lock, and what happens
// without a bus.

#include "kelvarind/system_events.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <mutex>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"

// Passed to posix_spawnp so that dbus-daemon inherits this process's environment.
extern char** environ;

namespace kelvarind::system_events {
namespace {

namespace asio = boost::asio;
using kelvarin_api::events::Event;

// Interface names used both to register the fake objects and to emit their signals.
constexpr const char* kLogind = "org.freedesktop.login1.Manager";
constexpr const char* kNetwork = "org.freedesktop.NetworkManager";

// A dbus-daemon on a socket of its own, used as the system bus
// (DBUS_SYSTEM_BUS_ADDRESS) while it lives.
class PrivateBus {
 public:
  // Writes a config that lets every user own any name and send or receive every message type on a
  // socket in the temporary dir. It then starts dbus-daemon in the foreground and exports the
  // address. Later system-bus connections in this process, including FakeServices and the watcher,
  // reach this daemon only if it is constructed first.
  PrivateBus() {
    const auto socket = dir_.path() / "bus";
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)"
        << socket.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";
    const std::string config_arg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", nullptr};
    EXPECT_EQ(
        ::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ),
        0);
    // The socket file appears once the daemon listens, so clients created after this line do not
    // race its startup.
    EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return std::filesystem::exists(socket); },
                                                 std::chrono::seconds(20)));
    address_ = "unix:path=" + socket.string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The guard keeps kill away from the initial -1, which kill would take as every process the
    // test may signal. waitpid reaps the child so no daemon outlives the fixture.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  // Declared first, so the directory exists before the constructor body uses it and is removed
  // only after the destructor has stopped the daemon.
  kelvarin_testsupport::TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// logind and NetworkManager as far as the watcher uses them, on their own
// connection and thread.
class FakeServices {
 public:
  // Claims the logind and NetworkManager names on the system bus, registers Inhibit and the two
  // signals, then runs the connection's loop on its own thread. That thread answers the watcher's
  // calls while the test thread waits.
  explicit FakeServices(bool refuse_inhibit) : refuse_(refuse_inhibit) {
    connection_ = sdbus::createSystemBusConnection();
    connection_->requestName("org.freedesktop.login1");
    connection_->requestName("org.freedesktop.NetworkManager");
    logind_ = sdbus::createObject(*connection_, "/org/freedesktop/login1");
    // Runs on the event-loop thread, hence the mutex shared with the test-thread readers. Each
    // call is recorded before any refusal, so refused attempts still count.
    logind_->registerMethod("Inhibit").onInterface(kLogind).implementedAs(
        [this](const std::string& what, const std::string& who, const std::string& why,
               const std::string& mode) -> sdbus::UnixFd {
          std::lock_guard lock(mutex_);
          calls_.push_back(what + "|" + who + "|" + why + "|" + mode);
          if (refuse_) throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "refused");
          // The kept end in held_ sees a hang-up once the caller closes the end it was handed,
          // which is how released() tells that the lock has been dropped.
          int pair[2];
          ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
          held_.push_back(pair[0]);
          return sdbus::UnixFd(pair[1], sdbus::adopt_fd);
        });
    logind_->registerSignal("PrepareForSleep").onInterface(kLogind).withParameters<bool>();
    logind_->finishRegistration();
    network_ = sdbus::createObject(*connection_, "/org/freedesktop/NetworkManager");
    network_->registerSignal("StateChanged").onInterface(kNetwork).withParameters<std::uint32_t>();
    network_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  // The loop stops before the kept ends are closed, so no Inhibit call can add to held_ during the
  // cleanup.
  ~FakeServices() {
    connection_->leaveEventLoop();
    for (int fd : held_) ::close(fd);
  }

  void prepare_for_sleep(bool starting) {
    logind_->emitSignal("PrepareForSleep").onInterface(kLogind).withArguments(starting);
  }
  void state_changed(std::uint32_t state) {
    network_->emitSignal("StateChanged").onInterface(kNetwork).withArguments(state);
  }
  std::vector<std::string> inhibit_calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Whether the `index`-th delay lock handed out has been let go of.
  bool released(std::size_t index) const {
    std::lock_guard lock(mutex_);
    // A zero timeout makes this a snapshot. While the watcher holds lock 0, poll returns 0 and the
    // result is false. at() throws if that lock was never handed out.
    pollfd p{held_.at(index), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN)) != 0;
  }

 private:
  bool refuse_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<int> held_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> logind_;
  std::unique_ptr<sdbus::IObject> network_;
};

class Watcher : public ::testing::Test {
 protected:
  // The reload queue is always made; the recheck queue exists only with a monitor. The sink's
  // callback appends every published event to published_. The receivers stay in the fixture so the
  // watcher's senders have a live peer. Nothing runs until io_ is driven.
  void start(bool with_monitor) {
    auto [refresh_tx, refresh_rx] =
        kelvarin_util::runtime::make_queue<config_watch::ReloadSignal>(io_.get_executor());
    refresh_rx_.emplace(std::move(refresh_rx));
    std::optional<internet::RecheckSender> recheck;
    if (with_monitor) {
      auto [tx, rx] = kelvarin_util::runtime::make_queue<RecheckTrigger>(io_.get_executor());
      recheck = std::move(tx);
      recheck_rx_.emplace(std::move(rx));
    }
    WatcherParts parts{kelvarin_api::channels::EventSink(
                           [this](const Event& e) { published_.push_back(e); }, bus_),
                       std::move(recheck), std::move(refresh_tx)};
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
  // Declared before bus_, since members are built in declaration order and bus_ takes io_'s
  // executor.
  asio::io_context io_;
  kelvarin_api::channels::EventBus bus_ =
      kelvarin_api::channels::make_event_bus(io_.get_executor());
  std::vector<Event> published_;
  std::optional<internet::RecheckReceiver> recheck_rx_;
  std::optional<config_watch::ReloadReceiver> refresh_rx_;
  kelvarin_testsupport::LogCapture logs_;
};

TEST_F(Watcher, SleepHoldsTheCoverLockResumeAndNetworkChangesAskForARecheck) {
  PrivateBus bus;
  FakeServices services(/*refuse_inhibit=*/false);
  start(/*with_monitor=*/true);
  // Waiting for this line makes sure the first lock is held before the sleep signal is sent.
  ASSERT_TRUE(run_until([&] { return logs_.contains("Acquired logind sleep delay inhibitor"); }));
  EXPECT_EQ(logs_.count("info [kelvarind::system_events] Watching logind and NetworkManager for "
                        "system events"),
            1u);
  EXPECT_EQ(services.inhibit_calls(),
            (std::vector<std::string>{"sleep|kelvarind|Show suspend cover before sleep|delay"}));

  services.prepare_for_sleep(true);
  ASSERT_TRUE(run_until([&] { return published_.size() == 1; }));
  EXPECT_EQ(types(), (std::vector<std::string>{"system_suspending"}));
  // The cover gets its time before the lock goes.
  EXPECT_FALSE(services.released(0));
  const auto announced = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return services.released(0); }));
  // Measured from when the test saw the event, so it bounds from below how long the watcher kept
  // the lock after announcing.
  EXPECT_GE(std::chrono::steady_clock::now() - announced, std::chrono::milliseconds(150));

  // Every network change asks again, the same state too.
  services.state_changed(70);
  // Two identical state 70 changes plus one resume give three queued triggers: two NetworkChanged
  // and one ResumedFromSleep.
  services.state_changed(70);
  services.prepare_for_sleep(false);
  ASSERT_TRUE(run_until([&] { return published_.size() == 2 && recheck_rx_->size() == 3; }));
  EXPECT_EQ(types(), (std::vector<std::string>{"system_suspending", "system_resumed"}));
  auto asked = triggers();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), RecheckTrigger::NetworkChanged), 2);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), RecheckTrigger::ResumedFromSleep), 1);
  EXPECT_EQ(logs_.count("NetworkManager state changed; requesting internet re-check"), 2u);
  // With a monitor present, the resume goes to the recheck queue and no reload is queued.
  EXPECT_EQ(refresh_rx_->size(), 0u);
  // A new lock after the resume.
  ASSERT_TRUE(run_until([&] { return services.inhibit_calls().size() == 2; }));
  // Stops the loop, so no watcher work runs again after this body's bus and fake services are
  // destroyed.
  io_.stop();
}

TEST_F(Watcher, WithoutAMonitorResumeRefreshesTheStateAndARefusedLockIsAskedForAgain) {
  PrivateBus bus;
  FakeServices services(/*refuse_inhibit=*/true);
  start(/*with_monitor=*/false);
  ASSERT_TRUE(run_until([&] {
    return logs_.contains(
        "Failed to acquire logind sleep inhibitor; suspend cover may not draw before sleep error=");
  }));
  // Without a monitor the change is dropped without a log line, as the zero count below confirms.
  services.state_changed(20);
  services.prepare_for_sleep(false);
  // Without a monitor, the resume pushes one reload signal instead of a recheck.
  ASSERT_TRUE(run_until([&] { return refresh_rx_->size() == 1; }));
  EXPECT_EQ(types(), (std::vector<std::string>{"system_resumed"}));
  EXPECT_EQ(logs_.count("NetworkManager state changed"), 0u);
  // The lock is refused at startup and asked for again after the resume, giving two calls.
  ASSERT_TRUE(run_until([&] { return services.inhibit_calls().size() == 2; }));
  io_.stop();
}

TEST_F(Watcher, WithoutABusItRetriesUntilTheMainLoopHasGone) {
  kelvarin_testsupport::TempDir dir;
  // No socket exists at this path, so every connection attempt fails.
  const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  start(/*with_monitor=*/false);
  // Two retry lines show the watcher loops with backoff instead of giving up after the first
  // failure.
  ASSERT_TRUE(run_until([&] {
    return logs_.count("System event watcher disconnected; retrying after backoff error=") >= 2;
  }));
  // The main loop goes: the next failed cycle ends the task.
  refresh_rx_.reset();
  const auto count = logs_.count("System event watcher disconnected");
  io_.run_for(std::chrono::milliseconds(500));
  // The cycle already in flight may log once more; after that the task ends instead of retrying.
  EXPECT_LE(logs_.count("System event watcher disconnected"), count + 1);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace kelvarind::system_events
