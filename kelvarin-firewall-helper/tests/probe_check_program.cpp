// Runs the daemon's firewall probe in this process, with this process's environment, and prints
// its outcome: "available" (exit 0) or the reason (exit 1). The polkit test runs it as a user.

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "kelvarin_host_linux/firewall.h"

int main() {
  namespace firewall = kelvarin_host_linux::firewall;
  const auto status = firewall::probe(kelvarin_host_linux::process::current_environment(),
                                      firewall::runner_with_limit(std::chrono::seconds(30)),
                                      getpid(), firewall::read_cgroup2_mounts());
  if (status.available()) {
    std::puts("available");
    return 0;
  }
  std::puts(status.unavailable_reason->c_str());
  return 1;
}
