/*
 * Formats an ExitStatus for logs, showing each optional field as Some(n) or None.
 */
#include "kelvarin_host_api/handle.h"

namespace kelvarin_host_api::handle {
namespace {

std::string debug(const std::optional<std::int32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

// An exit with code 1 gives "code: Some(1), signaled: false, signal: None".
std::string ExitStatus::debug_string() const {
  return "ExitStatus { code: " + debug(code) + ", signaled: " + (signaled ? "true" : "false") +
         ", signal: " + debug(signal) + " }";
}

}  // namespace kelvarin_host_api::handle
