/*
 * Turns a finished tool run into either its result or one line of text: status_text tells how the
 * child ended, error_output decodes and trims its standard error, and run_tool wraps command::run
 * with both so that a caller gets a successful result or a ready message.
 */
#include "device_tool.h"

#include <string.h>

#include "kelvarin_util/text.h"

namespace kelvarin_host_linux::detail {

std::string status_text(const process::WaitStatus& status) {
  if (status.signaled()) {
    const int number = status.signal();
    // For a number with no known abbreviation this yields null, and the parenthesised name is left
    // out.
    const char* name = ::sigabbrev_np(number);
    return "signal: " + std::to_string(number) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "exit status: " + std::to_string(status.exit_code());
}

std::string error_output(const command::CommandResult& result) {
  return std::string(kelvarin_util::text::trim(kelvarin_util::text::lossy_utf8(result.err)));
}

std::expected<command::CommandResult, std::string> run_tool(const std::vector<std::string>& args,
                                                            const process::Environment& env,
                                                            std::chrono::milliseconds timeout) {
  // Requires a non-empty `args`; its first word names the tool in every message.
  const std::string& tool = args.front();
  auto ran = command::run(args, env, timeout);
  if (!ran) return std::unexpected(tool + ": " + ran.error().message);
  if (!ran->success())
    return std::unexpected(tool + " exited " + status_text(ran->status) + ": " +
                           error_output(*ran));
  return std::move(*ran);
}

}  // namespace kelvarin_host_linux::detail
