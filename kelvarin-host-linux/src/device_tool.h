// Internal: running the one-shot tools of the device controllers (brightnessctl, wpctl, pactl,
// amixer) and describing how a run ended. Blocking; the controllers call it on the pool.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "kelvarin_host_linux/command.h"
#include "kelvarin_host_linux/process/environment.h"

namespace kelvarin_host_linux::detail {

// How long a tool may run: a probe at start-up, and any other run.
inline constexpr std::chrono::milliseconds kProbeTimeout{2000};
inline constexpr std::chrono::milliseconds kToolTimeout{5000};

// "exit status: 1", or "signal: 9 (SIGKILL)" for a child ended by a signal.
std::string status_text(const process::WaitStatus& status);

// Standard error of a finished run, decoded (invalid UTF-8 replaced) and trimmed.
std::string error_output(const command::CommandResult& result);

// Runs `args` with `env` within `timeout`, output captured. Ends with the result of a run
// that exited with status 0; anything else is a one-line description:
//   could not start:   "<tool>: <system error>"
//   time limit:        "<tool>: timed out after <ms> ms"
//   non-zero exit:     "<tool> exited <status>: <stderr>"
std::expected<command::CommandResult, std::string> run_tool(const std::vector<std::string>& args,
                                                            const process::Environment& env,
                                                            std::chrono::milliseconds timeout);

}  // namespace kelvarin_host_linux::detail
