// Error values of the host and device interfaces. Each has a fixed message
// template; message() gives the display text. Operating-system errors are
// shown as "{description} (os error {n})".
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace kelvarin_host_api::errors {

// "No such file or directory (os error 2)".
std::string os_error_text(std::error_code ec);

}  // namespace kelvarin_host_api::errors
