// The configuration every load figure runs the daemon on: generated
// entries, and the HTTP API on a free loopback port with a fresh token.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvarin_bench/config_gen.h"

namespace kelvarin_bench {

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

// `entries` entries; the HTTP API on a free port with a random token.
config_gen::Options bench_config(std::size_t entries);

}  // namespace kelvarin_bench
