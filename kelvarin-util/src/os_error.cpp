/*
 * Turns error codes into messages; codes of the system and generic categories get their number
 * appended, e.g. errno 2 ends with " (os error 2)".
 */
#include "kelvarin_util/os_error.h"

namespace kelvarin_util::os_error {

std::string text(std::error_code ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

std::string text(int errno_value) {
  return text(std::error_code(errno_value, std::system_category()));
}

}  // namespace kelvarin_util::os_error
