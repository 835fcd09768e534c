#pragma once
#include <string>

namespace kelvarin_firewall_helper::testing_ns {
// Empty once the test process runs in its own mount and network namespace; else why not.
std::string& namespace_problem();
}  // namespace kelvarin_firewall_helper::testing_ns
