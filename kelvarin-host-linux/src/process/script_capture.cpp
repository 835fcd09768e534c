/*
 * Wraps an argv in a script command that runs it under a pseudo-terminal and logs its output,
 * quoting each argument for a POSIX shell.
 */
#include "kelvarin_host_linux/process/script_capture.h"

#include <algorithm>

namespace kelvarin_host_linux::process {

std::string shell_quote(std::string_view arg) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == ',' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
  };
  // Plain arguments pass as they are; others, including "", are single-quoted, with ' written as
  // '\'' and ! escaped outside the quotes.
  if (!arg.empty() && std::all_of(arg.begin(), arg.end(), plain)) return std::string(arg);
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'')
      quoted += "'\\''";
    else if (c == '!')
      quoted += "'\\!'";
    else
      quoted += c;
  }
  quoted += "'";
  return quoted;
}

std::vector<std::string> script_capture_args(std::span<const std::string> args,
                                             const std::filesystem::path& log_path) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    line += shell_quote(arg);
  }
  // -e makes script return the command's exit status.
  return {"script", "-q", "-e", "-c", line, log_path.string()};
}

}  // namespace kelvarin_host_linux::process
