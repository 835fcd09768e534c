// Suspend, resume and network changes as a shell client sees them: the real
// daemon on a system bus of the test's own with a stand-in logind and
// NetworkManager.

#include <signal.h>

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

}  // namespace
}  // namespace kelvarind_e2e
