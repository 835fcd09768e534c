#pragma once
// Waiting for a condition in tests: polls with a generous deadline instead of sleeping a fixed
// time, so tests stay deterministic on a loaded machine.

#include <chrono>
#include <functional>

namespace kelvarin_testsupport {

// Polls `condition` every 10 ms until it holds (true) or `timeout` has passed (false).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace kelvarin_testsupport
