#pragma once
// The helper's command line, read into a request, and the checks that need nothing but the
// arguments. The helper runs as root on behalf of an ordinary user, so nothing here trusts
// the caller: every argument is checked for its exact form and anything else is refused.
//
//   apply-process --scope-name kelvarin-<uuid>.scope --uid N --gid N --default allow|deny
//                 [--allow RULE]... [--deny RULE]... [--cwd DIR] [--env NAME=VALUE]... -- CMD...
//   apply-cgroup  --cgroup-path PATH --default allow|deny [--allow RULE]... [--deny RULE]...
//
// Each option takes the next argument as its value, whatever it looks like.
// Pure value code.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvarin_firewall_helper/ruleset.h"

namespace kelvarin_firewall_helper {

// Exit statuses of the helper itself. apply-process otherwise exits with its command's status
// (128 + the signal number when the command was killed by a signal).
inline constexpr int kExitRefused = 2;            // the request was refused; nothing was done
inline constexpr int kExitCgroupFailed = 1;       // apply-cgroup could not attach the filter
inline constexpr int kExitProcessFailed = 125;    // apply-process could not set up the scope
inline constexpr int kExitCannotExecute = 126;    // the command exists but cannot be run
inline constexpr int kExitCommandNotFound = 127;  // the command was not found

struct ApplyProcess {
  std::string scope_name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  Filter filter;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // in the order given
  std::vector<std::string> command;                      // never empty
};

struct ApplyCgroup {
  std::string cgroup_path;
  Filter filter;
};

using Request = std::variant<ApplyProcess, ApplyCgroup>;

// Reads the arguments after the program name. The error is the reason for the refusal.
std::expected<Request, std::string> parse_request(const std::vector<std::string>& args);

// "kelvarin-" + a hyphenated UUID (hex digits of either case) + ".scope".
bool is_session_scope_name(std::string_view name);

// A user or group id in plain decimal (digits only, no sign), below 2^32 - 1 (which stands for
// "no id" in the system calls).
std::optional<uint32_t> parse_id(std::string_view text);

// The last path component of a cgroup the helper may filter: ends with ".scope", is not only
// ".scope", and holds only letters, digits and "._@:+-" (so it needs no quoting anywhere).
bool is_scope_component(std::string_view name);

}  // namespace kelvarin_firewall_helper
