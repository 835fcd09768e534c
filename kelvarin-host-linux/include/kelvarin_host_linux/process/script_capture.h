#pragma once
// Script capture: a snap or flatpak with an output log runs under `script`, which gives it a
// pseudo-terminal and writes what it prints to the log. Pure value code.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_host_linux::process {

// One argument quoted for a POSIX shell: unchanged when it is not empty and holds only ASCII
// letters, digits and "+,-./=_"; otherwise in single quotes, each ' written as '\'' and each !
// as '\!' (closed, escaped, reopened); the empty argument becomes ''.
std::string shell_quote(std::string_view arg);

// The argument vector that runs `args` under `script`: "script", "-q", "-e", "-c", the quoted
// arguments joined by single spaces, and the log path. "-e" makes `script` exit with the
// child's status. The child's environment must hold SHELL=/bin/sh (ManagedProcess::spawn sets
// it), so the line is read by the shell whose quoting rules it was written for.
std::vector<std::string> script_capture_args(std::span<const std::string> args,
                                             const std::filesystem::path& log_path);

}  // namespace kelvarin_host_linux::process
