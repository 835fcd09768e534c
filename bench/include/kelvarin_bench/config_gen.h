// Configuration files for the benchmarks: a policy of any number of entries
// that looks like a real device's (groups, windows, quotas, cooldowns,
// tokens, warnings, several kinds), with one entry that can always be
// launched and stopped again.
//
// Pure text generation; deterministic for the same options. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin_bench::config_gen {

// The id of the entry that is always available, has no limits and runs
// `launch_command` with `launch_args`.
inline constexpr const char* kLaunchEntryId = "bench-launch";

struct Options {
  std::size_t entries = 100;  // at least 1 (the launch entry)
  // Where the daemon keeps its socket ("kelvarind.sock"), data ("data") and
  // logs ("logs"). Empty: no [service] paths are written.
  std::filesystem::path state_dir;
  std::string launch_command = "/bin/sleep";
  std::vector<std::string> launch_args = {"3600"};
  // Enables the management HTTP API on 127.0.0.1 with this port and bearer
  // token.
  std::optional<std::uint16_t> http_port;
  std::string http_token;
};

// The whole TOML text.
std::string generate(const Options& options);

// Paths inside `state_dir` that generate() writes into the configuration.
std::filesystem::path socket_path(const std::filesystem::path& state_dir);
std::filesystem::path data_dir(const std::filesystem::path& state_dir);

}  // namespace kelvarin_bench::config_gen
