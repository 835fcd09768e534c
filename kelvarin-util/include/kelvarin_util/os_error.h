// How an operating-system error is shown in every message of the system:
// the system's text with its number, "No such file or directory (os error 2)".
//
// Pure; any thread.
#pragma once

#include <string>
#include <system_error>

namespace kelvarin_util::os_error {

// "{description} (os error {n})" for an error of the system or generic
// category; an error of any other category is its message alone (its value
// is no errno, so it gets no number).
std::string text(std::error_code ec);
// The same for an errno value.
std::string text(int errno_value);

}  // namespace kelvarin_util::os_error
