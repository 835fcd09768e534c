#include "kelvarin_testsupport/system_bus.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelvarin_testsupport/line_client.h"
#include "kelvarin_testsupport/wait.h"

extern char** environ;

namespace kelvarin_testsupport {

namespace {
constexpr const char* kLogind = "org.freedesktop.login1.Manager";
constexpr const char* kNetwork = "org.freedesktop.NetworkManager";
}  // namespace

PrivateBus::PrivateBus() {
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
  if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) !=
      0) {
    pid_ = -1;
    return;
  }
  if (wait_until([&] { return unix_socket_accepts(socket); }, std::chrono::seconds(20))) {
    address_ = "unix:path=" + socket.string();
  }
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::size_t PrivateBus::connections_of(pid_t pid) const {
  auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
  auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::vector<std::string> names;
  bus->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
  const std::string own = connection->getUniqueName();
  std::size_t count = 0;
  for (const auto& name : names) {
    if (!name.starts_with(":") || name == own) continue;
    std::uint32_t owner = 0;
    try {
      bus->callMethod("GetConnectionUnixProcessID")
          .onInterface("org.freedesktop.DBus")
          .withArguments(name)
          .storeResultsTo(owner);
    } catch (const sdbus::Error&) {
      continue;  // gone between the two calls
    }
    if (static_cast<pid_t>(owner) == pid) ++count;
  }
  return count;
}

FakeSystemServices::FakeSystemServices(const std::string& bus_address, bool refuse_inhibit)
    : refuse_(refuse_inhibit) {
  connection_ = sdbus::createSessionBusConnectionWithAddress(bus_address);
  connection_->requestName("org.freedesktop.login1");
  connection_->requestName("org.freedesktop.NetworkManager");
  logind_ = sdbus::createObject(*connection_, "/org/freedesktop/login1");
  logind_->registerMethod("Inhibit").onInterface(kLogind).implementedAs(
      [this](const std::string& what, const std::string& who, const std::string& why,
             const std::string& mode) -> sdbus::UnixFd {
        std::lock_guard lock(mutex_);
        calls_.push_back(what + "|" + who + "|" + why + "|" + mode);
        if (refuse_) throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "refused");
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
          throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "no socket pair");
        }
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

FakeSystemServices::~FakeSystemServices() {
  connection_->leaveEventLoop();
  network_.reset();
  logind_.reset();
  connection_.reset();
  for (int fd : held_) ::close(fd);
}

void FakeSystemServices::prepare_for_sleep(bool starting) {
  logind_->emitSignal("PrepareForSleep").onInterface(kLogind).withArguments(starting);
}

void FakeSystemServices::state_changed(std::uint32_t state) {
  network_->emitSignal("StateChanged").onInterface(kNetwork).withArguments(state);
}

std::vector<std::string> FakeSystemServices::inhibit_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeSystemServices::released(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= held_.size()) return false;
  pollfd p{held_[index], POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN)) != 0;
}

}  // namespace kelvarin_testsupport
