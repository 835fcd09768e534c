// The ratio section of the load benchmark: each measure of the daemon
// taken side by side with a reference program that does the least the same
// work can cost, interleaved in rounds (daemon, reference, reference,
// daemon, ...) so that whatever else loads the machine hits both alike.
// Prints a Markdown table of the figures, their ratios and the goals.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kelvarin_bench {

struct RatioOptions {
  std::filesystem::path daemon;
  // The reference programs built beside the benchmark.
  std::filesystem::path http_reference;
  std::filesystem::path line_reference;
  std::filesystem::path idle_reference;

  int rounds = 5;             // interleaved rounds per figure
  double http_seconds = 1.0;  // per round and side
  int http_clients = 32;
  std::vector<std::size_t> http_sizes{100, 1000};
  // Console files without and with a token (rounds and seconds as above).
  int console_clients = 8;
  int pings_per_round = 400;  // per side
  int startup_runs = 7;       // per side
  std::size_t startup_entries = 1000;
  // Start-up to the first answered ping against the line reference that
  // parses the same configuration file first.
  int answering_runs = 9;  // per side and size
  std::vector<std::size_t> answering_sizes{10, 1000};
  int idle_seconds = 10;
  std::size_t idle_entries = 100;
  int scale_samples = 150;  // per size, the sizes taking turns request by request
  std::size_t scale_small = 1000;
  std::size_t scale_large = 10000;
  // The rows to measure: http, console, socket, startup, answering, idle,
  // scale; all when empty.
  std::set<std::string> rows;
};

// Throws when it cannot measure (a program does not start, a reference
// does not answer with the daemon's bytes, a request fails).
void ratios_section(const RatioOptions& options);

}  // namespace kelvarin_bench
