// The loop's reads of the store beside a writer that commits without pause.
//
// The daemon's store stack (write counter, pending queue with its writer
// thread, SQLite file) under an engine over a generated policy. Two reads are
// timed on this thread, as the loop makes them: the engine's evaluation of
// every entry (what a tick and `list_entries` read) and a management read
// (the newest audit records and the day's overrides). Rounds alternate
// between reads alone and reads while another thread floods usage writes,
// which the writer commits batch after batch, each flushed to the disk.
//
// Usage: kelvarin_store_flood_bench [entries=100] [rounds=6] [reads=300]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin_bench/config_gen.h"
#include "kelvarin_bench/stats.h"
#include "kelvarin_bench/store_seed.h"
#include "kelvarin_bench/temp_dir.h"
#include "kelvarin_config/config.h"
#include "kelvarin_core/engine.h"
#include "kelvarin_store/sqlite.h"
#include "kelvarin_store/stack.h"

namespace {

using kelvarin_util::ids::EntryId;
using kelvarin_util::time::Duration;
using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// A whole number from 1 to 1,000,000, or 0 for anything else.
static int count_argument(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (end != text && *end == '\0' && value >= 1 && value <= 1'000'000) ? static_cast<int>(value)
                                                                            : 0;
}

int main(int argc, char** argv) {
  const int counts[3] = {argc > 1 ? count_argument(argv[1]) : 100,
                         argc > 2 ? count_argument(argv[2]) : 6,
                         argc > 3 ? count_argument(argv[3]) : 300};
  if (argc > 4 || counts[0] == 0 || counts[1] == 0 || counts[2] == 0) {
    std::fprintf(stderr, "usage: %s [ENTRIES [ROUNDS [READS]]]  (whole numbers; default 100 6 300)\n",
                 argv[0]);
    return 2;
  }
  const std::size_t entries = static_cast<std::size_t>(counts[0]);
  const int rounds = counts[1];
  const int reads = counts[2];

  kelvarin_bench::TempDir dir;
  kelvarin_bench::config_gen::Options options;
  options.entries = entries;
  auto policy = kelvarin_config::parse_config(kelvarin_bench::config_gen::generate(options));
  if (!policy) throw std::runtime_error(policy.error().message());
  auto opened = kelvarin_store::sqlite::SqliteStore::open(dir.path() / "kelvarind.db");
  if (!opened) throw std::runtime_error(opened.error().message());
  // The daemon's stack of stores.
  auto stack = kelvarin_store::stack::daemon_store(*opened);
  auto pending = stack.pending;
  auto store = stack.store;

  kelvarin_bench::seed_store(*store, *policy);
  const auto now = kelvarin_util::time::now();
  kelvarin_core::engine::CoreEngine engine(
      std::move(*policy), store, kelvarin_host_api::capabilities::HostCapabilities::linux_full(),
      nullptr, stack.writes);
  pending->start_writer();

  std::vector<double> eval_alone, eval_flood, manage_alone, manage_flood;
  std::uint64_t flooded = 0;
  for (int round = 0; round < 2 * rounds; ++round) {
    const bool flood_on = round % 2 == 1;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> written{0};
    std::thread flood;
    if (flood_on) {
      flood = std::thread([&] {
        while (!stop) {
          if (pending->pending_count() > 500) {
            std::this_thread::yield();
            continue;
          }
          const std::uint64_t n = written++;
          (void)store->add_usage(EntryId("flood" + std::to_string(n % 50)), now.date,
                                 Duration::from_secs(1));
        }
      });
    }
    for (int r = 0; r < reads; ++r) {
      auto start = Clock::now();
      auto views = engine.list_entries(kelvarin_util::time::now());
      (flood_on ? eval_flood : eval_alone).push_back(millis_since(start));
      if (views.size() != entries) throw std::runtime_error("evaluation lost entries");
      start = Clock::now();
      auto audits = store->get_recent_audits(50);
      auto overrides = store->list_daily_overrides(now.date);
      (flood_on ? manage_flood : manage_alone).push_back(millis_since(start));
      if (!audits || !overrides) throw std::runtime_error("management read failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    if (flood.joinable()) flood.join();
    flooded += written.load();
    (void)pending->flush();
  }
  pending->stop_writer();

  using kelvarin_bench::stats::describe;
  using kelvarin_bench::stats::summarize;
  std::printf("entries %zu, %d rounds of %d reads each way, %llu usage writes flooded\n",
              entries, rounds, reads, static_cast<unsigned long long>(flooded));
  std::printf("| read (ms) | reads alone | while the writer commits a flood |\n|---|---|---|\n");
  std::printf("| evaluation of every entry | %s | %s |\n", describe(summarize(eval_alone)).c_str(),
              describe(summarize(eval_flood)).c_str());
  std::printf("| management read (50 audits, overrides) | %s | %s |\n",
              describe(summarize(manage_alone)).c_str(),
              describe(summarize(manage_flood)).c_str());
  return 0;
}
