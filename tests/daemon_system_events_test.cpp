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

}  // namespace
}  // namespace kelvarind_e2e
