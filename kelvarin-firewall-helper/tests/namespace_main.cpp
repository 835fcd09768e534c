// The main of the helper's run tests. As root it first moves the whole test process into a
// mount and network namespace of its own (every helper, nft and probe it starts inherits them):
// mounts are private, the cgroup2 hierarchy is bound on /sys/fs/cgroup when it lives elsewhere
// (nft finds cgroups there), and the loopback interface is up. Nothing of it reaches the host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "namespace_setup.h"

namespace kelvarin_firewall_helper::testing_ns {

std::string& namespace_problem() {
  static std::string problem = "not set up (the tests do this only as root)";
  return problem;
}

namespace {

bool is_cgroup2(const char* path) {
  struct statfs fs {};
  return statfs(path, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

std::string cgroup2_mount_point() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    return point;
  }
  return {};
}

std::string enter() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
    return std::string("unshare(mount, network) failed: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private failed: ") + std::strerror(errno);
  if (!is_cgroup2("/sys/fs/cgroup")) {
    const std::string point = cgroup2_mount_point();
    if (point.empty()) return "no cgroup2 hierarchy is mounted";
    if (mount(point.c_str(), "/sys/fs/cgroup", nullptr, MS_BIND, nullptr) != 0)
      return "binding " + point + " on /sys/fs/cgroup failed: " + std::strerror(errno);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) close(fd);
  if (!up) return std::string("bringing lo up failed: ") + std::strerror(errno);
  return {};
}

}  // namespace
}  // namespace kelvarin_firewall_helper::testing_ns

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (geteuid() == 0 && !GTEST_FLAG_GET(list_tests))
    kelvarin_firewall_helper::testing_ns::namespace_problem() =
        kelvarin_firewall_helper::testing_ns::enter();
  return RUN_ALL_TESTS();
}
