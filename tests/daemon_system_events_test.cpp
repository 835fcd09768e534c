// Suspend, resume and network changes as a shell client sees them: the real
// daemon on a system bus of the test's own with a stand-in logind and
// NetworkManager.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "daemon_fixture.h"
#include "kelvarin_testsupport/system_bus.h"

namespace kelvarind_e2e {
namespace {

using DaemonSystemEvents = DaemonTest;

TEST_F(DaemonSystemEvents, SleepAndResumeReachSubscribedClients) {
  kelvarin_testsupport::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  kelvarin_testsupport::FakeSystemServices services(bus.address(), /*refuse_inhibit=*/false);

  tree.write_config(kServiceHeader);
  auto env = daemon_environment(tree);
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
  daemon = std::make_unique<DaemonProcess>(KELVARIND_BINARY, tree_args(), env, tree.root());
  ASSERT_TRUE(daemon->wait_for_log("Watching logind and NetworkManager for system events"))
      << daemon->out();
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return services.inhibit_calls().size() == 1; },
                                               kPatience));
  auto client = subscriber();

  services.prepare_for_sleep(true);
  client->events_until("system_suspending");
  // The cover's time, then logind may go on.
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return services.released(0); }, kPatience));

  // Without an internet monitor a resume refreshes the state.
  services.prepare_for_sleep(false);
  client->events_until("system_resumed");
  EXPECT_EQ(IpcClient::type_of(client->next_event()), "state_changed");
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return services.inhibit_calls().size() == 2; },
                                               kPatience));

  daemon->signal(SIGTERM);
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

// Without a system bus (a container, a bare machine) the watcher keeps
// trying every 5 s, but says so once per outage; a bus that comes and goes
// again starts a new outage, told again.
TEST_F(DaemonSystemEvents, AMissingBusIsToldOncePerOutage) {
  // The daemon's bus address names a path where a bus appears only later.
  const auto link = tree.root() / "system-bus";
  tree.write_config(kServiceHeader);
  auto env = daemon_environment(tree);
  env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + link.string();
  auto args = tree_args();
  args.insert(args.end(), {"--log-level", "debug"});
  daemon = std::make_unique<DaemonProcess>(KELVARIND_BINARY, args, env, tree.root());
  const std::string warning = "System event watcher disconnected;";
  const std::string quiet = "System event watcher still disconnected;";

  ASSERT_TRUE(daemon->wait_for_log(warning)) << daemon->out();
  // The next attempt, 5 s later, finds no bus either: a debug line only.
  ASSERT_TRUE(daemon->wait_for_log(quiet)) << daemon->out();
  EXPECT_EQ(count_of(daemon->out(), warning), 1u) << daemon->out();

  {
    kelvarin_testsupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    const std::string prefix = "unix:path=";
    std::filesystem::create_symlink(bus.address().substr(prefix.size()), link);
    ASSERT_TRUE(daemon->wait_for_log("Watching logind and NetworkManager for system events"))
        << daemon->out();
  }  // the bus goes away
  ASSERT_TRUE(daemon->wait_for_log(warning, 2)) << daemon->out();

  daemon->signal(SIGTERM);
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

// A system bus that answers two seconds late holds up nothing on the loop: while the watcher
// connects and subscribes, and again after the bus went away and it starts over, the local
// socket answers every ping well within the bus's delay. A loop that waited for one answer of
// the bus would hold a ping for nearly all of it; a loaded machine delays a ping by a fraction
// of that, so the bound is three quarters of the delay, not how fast a quiet machine answers.
TEST_F(DaemonSystemEvents, ASlowBusHoldsUpNoLocalRequest) {
  using namespace std::chrono_literals;
  kelvarin_testsupport::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  kelvarin_testsupport::FakeSystemServices services(bus.address(), /*refuse_inhibit=*/false);
  constexpr auto kBusDelay = 2s;
  kelvarin_testsupport::SlowBusProxy slow(bus.address(), kBusDelay);
  ASSERT_FALSE(slow.address().empty());

  tree.write_config(kServiceHeader);
  auto env = daemon_environment(tree);
  env["DBUS_SYSTEM_BUS_ADDRESS"] = slow.address();
  daemon = std::make_unique<DaemonProcess>(KELVARIND_BINARY, tree_args(), env, tree.root());
  IpcClient client(tree.socket_path());

  // Pings until the watcher has set up `cycles` cycles; the slowest answer and how many.
  const std::string watching = "Watching logind and NetworkManager for system events";
  auto ping_until_watching = [&](std::size_t cycles) {
    std::chrono::steady_clock::duration slowest{};
    std::size_t pings = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (count_of(daemon->out(), watching) < cycles &&
           std::chrono::steady_clock::now() < deadline) {
      const auto sent = std::chrono::steady_clock::now();
      const auto reply = client.call("ping");
      slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
      EXPECT_TRUE(reply["result"].contains("ok")) << reply.dump();
      ++pings;
      std::this_thread::sleep_for(50ms);  // within the socket's rate limit
    }
    EXPECT_GE(count_of(daemon->out(), watching), cycles) << daemon->out();
    return std::pair{slowest, pings};
  };

  // Connecting and the three match rules take about four answers of the bus: seconds.
  constexpr auto kBound = kBusDelay * 3 / 4;
  auto [first_slowest, first_pings] = ping_until_watching(1);
  EXPECT_GE(first_pings, 20u);
  EXPECT_LT(first_slowest, kBound);
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return services.inhibit_calls().size() == 1; },
                                               kPatience));

  // The bus goes away; 5 s later the watcher connects and subscribes again.
  slow.drop_connections();
  ASSERT_TRUE(daemon->wait_for_log("System event watcher disconnected")) << daemon->out();
  auto [again_slowest, again_pings] = ping_until_watching(2);
  EXPECT_GE(again_pings, 20u);
  EXPECT_LT(again_slowest, kBound);
  std::cout << "[ figures  ] slowest ping while the watcher set up: "
            << std::chrono::duration<double, std::milli>(first_slowest).count() << " ms of "
            << first_pings << ", after the bus came back: "
            << std::chrono::duration<double, std::milli>(again_slowest).count() << " ms of "
            << again_pings << "\n";

  daemon->signal(SIGTERM);
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace kelvarind_e2e
