// Micro-benchmarks of the hot functions behind every read and every event:
// the engine's evaluation of the whole policy (on a real SQLite store), its
// 100 ms tick, and the JSON writers (events in declared order, method
// results with sorted keys), the direct writer next to the generic value it
// replaced.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <toml++/toml.h>

#include "kelvarin_api/commands.h"
#include "kelvarin_api/events.h"
#include "kelvarin_api/json_writer.h"
#include "kelvarin_bench/config_gen.h"
#include "kelvarin_bench/temp_dir.h"
#include "kelvarin_config/config.h"
#include "kelvarin_config/schema.h"
#include "kelvarin_core/engine.h"
#include "kelvarin_host_linux/steam_interstitial.h"
#include "kelvarin_bench/store_seed.h"
#include "kelvarin_store/sqlite.h"
#include "kelvarin_util/runtime/queue.h"
#include "kelvarin_util/runtime/watch.h"
#include "kelvarind/main_loop.h"

namespace {

using kelvarin_api::types::ServiceStateSnapshot;
using kelvarin_core::engine::CoreEngine;
using kelvarin_util::time::MonotonicInstant;
namespace events = kelvarin_api::events;
namespace commands = kelvarin_api::commands;

// An engine over a generated policy of `entries` entries and a store that
// holds a day's worth of data: usage, cooldowns, balances, overrides.
struct World {
  kelvarin_bench::TempDir dir;
  std::shared_ptr<kelvarin_store::sqlite::SqliteStore> store;
  std::unique_ptr<CoreEngine> engine;

  explicit World(std::size_t entries) {
    kelvarin_bench::config_gen::Options options;
    options.entries = entries;
    auto policy = kelvarin_config::parse_config(kelvarin_bench::config_gen::generate(options));
    if (!policy) throw std::runtime_error(policy.error().message());
    auto opened = kelvarin_store::sqlite::SqliteStore::open(dir.path() / "kelvarind.db");
    if (!opened) throw std::runtime_error(opened.error().message());
    store = *opened;

    kelvarin_bench::seed_store(*store, *policy);
    engine = std::make_unique<CoreEngine>(
        std::move(*policy), store, kelvarin_host_api::capabilities::HostCapabilities::linux_full());
  }
};

World& world(std::size_t entries) {
  static std::map<std::size_t, std::unique_ptr<World>> worlds;
  auto& slot = worlds[entries];
  if (!slot) slot = std::make_unique<World>(entries);
  return *slot;
}

// ---- the engine ----

void BM_EngineListEntries(benchmark::State& state) {
  auto& w = world(static_cast<std::size_t>(state.range(0)));
  const auto now = kelvarin_util::time::now();
  for (auto _ : state) {
    auto views = w.engine->list_entries(now);
    benchmark::DoNotOptimize(views.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EngineListEntries)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_EngineGetState(benchmark::State& state) {
  auto& w = world(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto snapshot = w.engine->get_state();
    benchmark::DoNotOptimize(snapshot.entries.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EngineGetState)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// What the daemon pays every 100 ms with nobody asking anything.
void BM_EngineTickIdle(benchmark::State& state) {
  auto& w = world(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto events = w.engine->tick(MonotonicInstant::now(), kelvarin_util::time::now());
    benchmark::DoNotOptimize(events.data());
  }
}
BENCHMARK(BM_EngineTickIdle)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- the JSON writers ----

ServiceStateSnapshot snapshot_of(std::size_t entries) {
  return world(entries).engine->get_state();
}

// A state_changed event: the largest event, sent on every change.
void BM_WriteStateChangedEvent(benchmark::State& state) {
  const auto event =
      events::Event::create(events::payload::StateChanged{snapshot_of(state.range(0))});
  std::string out;
  for (auto _ : state) {
    out.clear();
    event.write_json(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteStateChangedEvent)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same event through the generic road (ordered_json, then dump()):
// what the direct writer replaced, kept for comparison.
void BM_WriteStateChangedEventGeneric(benchmark::State& state) {
  const auto event =
      events::Event::create(events::payload::StateChanged{snapshot_of(state.range(0))});
  std::string out;
  for (auto _ : state) {
    nlohmann::ordered_json j;
    to_json(j, event);
    out = kelvarin_api::json_forms::to_text(j);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteStateChangedEventGeneric)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

void BM_WriteSessionStartedEvent(benchmark::State& state) {
  const auto now = kelvarin_util::time::now();
  const auto event = events::Event::create(events::payload::SessionStarted{
      kelvarin_util::ids::SessionId::generate(), kelvarin_util::ids::EntryId("entry-0042"),
      "Activity 42", now.add_seconds(1800), true});
  std::string out;
  for (auto _ : state) {
    out.clear();
    event.write_json(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteSessionStartedEvent)->Unit(benchmark::kMicrosecond);

// The service_state result as the local protocol answers it: the snapshot
// into the sorted generic value, then the response line.
void BM_WriteServiceStateResult(benchmark::State& state) {
  const auto snapshot = snapshot_of(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json value = snapshot;
    auto line = commands::write_response(commands::Response::ok(7, std::move(value)));
    bytes = line->size();
    benchmark::DoNotOptimize(line->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteServiceStateResult)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The service_state result as the daemon now answers it: the snapshot
// written directly with sorted keys, then the response line around it.
void BM_WriteServiceStateResultDirect(benchmark::State& state) {
  namespace jw = kelvarin_api::json_writer;
  const auto snapshot = snapshot_of(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    if (!jw::write_text(text, snapshot, jw::KeyOrder::Sorted, jw::Utf8Errors::Strict)) {
      state.SkipWithError("the snapshot holds a text that is not UTF-8");
      break;
    }
    auto line = commands::write_response(
        commands::Response::ok(7, commands::ResultValue::from_text(std::move(text))));
    bytes = line->size();
    benchmark::DoNotOptimize(line->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteServiceStateResultDirect)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

// The second half alone: writing a result that is already a generic value.
void BM_WriteResponseLine(benchmark::State& state) {
  const nlohmann::json value = snapshot_of(state.range(0));
  for (auto _ : state) {
    auto line = commands::write_response(commands::Response::ok(7, value));
    benchmark::DoNotOptimize(line->data());
  }
}
BENCHMARK(BM_WriteResponseLine)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Reading one request line: done for every request before anything else.
void BM_ReadRequest(benchmark::State& state) {
  const std::string line =
      R"({"request_id":18446744073709551615,"api_version":1,"method":"launch","params":{"id":"entry-0042"}})";
  for (auto _ : state) {
    auto request = commands::read_request(line);
    benchmark::DoNotOptimize(request->method.data());
  }
}
BENCHMARK(BM_ReadRequest);

// Reading the longest request line a client may send (1 MiB), shaped to cost
// the most: 0 = params of 524,000 zeros; 1 = params of 350,000 empty
// objects; 2 = an object of 100,000 unknown keys; 3 = a request id that is a
// string of 175,000 escaped control characters (refused, with a message
// that quotes it). The request reader runs on the loop thread for every
// line.
std::string longest_line(std::int64_t shape) {
  constexpr std::size_t kLine = 1024 * 1024;
  const std::string head = R"({"request_id":1,"api_version":1,"method":"ping","params":)";
  std::string line;
  auto fill = [&](const std::string& open, const std::string& item, const std::string& close) {
    line = open;
    while (line.size() + item.size() + 1 + close.size() <= kLine) {
      if (line.size() > open.size()) line += ',';
      line += item;
    }
    line += close;
  };
  switch (shape) {
    case 0:
      fill(head + "[", "0", "]}");
      break;
    case 1:
      fill(head + "[", "{}", "]}");
      break;
    case 2: {
      line = R"({"request_id":1,"api_version":1,"method":"ping")";
      for (int i = 0; line.size() < kLine - 16; ++i) line += ",\"k" + std::to_string(i) + "\":0";
      line += "}";
      break;
    }
    default: {
      const std::string tail = R"(","api_version":1,"method":"ping"})";
      line = R"({"request_id":")";
      while (line.size() + 6 + tail.size() <= kLine) line += "\\u0001";
      line += tail;
    }
  }
  return line;
}

void BM_ReadLongestRequestLine(benchmark::State& state) {
  const std::string line = longest_line(state.range(0));
  for (auto _ : state) {
    auto request = commands::read_request(line);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ReadLongestRequestLine)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// ---- the daemon's main loop ----

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU the loop itself spends per tick: the daemon's six sources, the
// tick firing every 200 us with a handler that does nothing, the other
// sources quiet. One iteration: 100 ticks.
void BM_MainLoopQuietTick(benchmark::State& state) {
  namespace rt = kelvarin_util::runtime;
  namespace ml = kelvarind::main_loop;
  constexpr int kTicks = 100;
  double cpu = 0;
  for (auto _ : state) {
    boost::asio::io_context io(1);
    rt::Watch<bool> shutdown(io.get_executor(), false);
    int ticks = 0;
    ml::FlagSource flag(shutdown.subscribe());
    ml::TickSource tick(io.get_executor(), std::chrono::microseconds(200),
                        [&]() -> boost::asio::awaitable<void> {
                          if (++ticks == kTicks) shutdown.set(true);
                          co_return;
                        });
    auto [tx1, rx1] = rt::make_queue<int>(io.get_executor());
    auto [tx2, rx2] = rt::make_queue<int>(io.get_executor());
    auto [tx3, rx3] = rt::make_queue<int>(io.get_executor());
    auto [tx4, rx4] = rt::make_queue<int>(io.get_executor());
    auto none = [](int) -> boost::asio::awaitable<void> { co_return; };
    using Channel = ml::ChannelSource<rt::QueueReceiver<int>, int>;
    Channel c1("host events", rx1, none), c2("refresh", rx2, none), c3("reload", rx3, none, true),
        c4("ipc", rx4, none);
    std::vector<ml::Source*> sources{&flag, &tick, &c1, &c2, &c3, &c4};
    boost::asio::co_spawn(io, ml::run(sources, 42), boost::asio::detached);
    const double before = thread_cpu_seconds();
    io.run();
    cpu += thread_cpu_seconds() - before;
  }
  state.counters["cpu_us_per_tick"] =
      cpu * 1e6 / (static_cast<double>(state.iterations()) * kTicks);
}
BENCHMARK(BM_MainLoopQuietTick)->Unit(benchmark::kMillisecond);

// ---- reading the configuration ----

// The same generated file three ways: the TOML library's parse alone (what
// a program that only parses the file pays), the parse read into the raw
// records, and the whole road to the validated policy.
const std::string& config_text(std::size_t entries) {
  static std::map<std::size_t, std::string> texts;
  auto& text = texts[entries];
  if (text.empty()) {
    kelvarin_bench::config_gen::Options options;
    options.entries = entries;
    text = kelvarin_bench::config_gen::generate(options);
  }
  return text;
}

void BM_ConfigTomlParseOnly(benchmark::State& state) {
  const auto& text = config_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto table = toml::parse(text);
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_ConfigTomlParseOnly)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ConfigReadRaw(benchmark::State& state) {
  const auto& text = config_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto raw = kelvarin_config::schema::read_raw_config(text);
    if (!raw) state.SkipWithError(raw.error().text.c_str());
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_ConfigReadRaw)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ConfigParse(benchmark::State& state) {
  const auto& text = config_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto policy = kelvarin_config::parse_config(text);
    if (!policy) state.SkipWithError(policy.error().message().c_str());
    benchmark::DoNotOptimize(policy);
  }
}
BENCHMARK(BM_ConfigParse)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- the Steam dialogs' target list ----

// A hostile debugging endpoint: a target list of about 1 MiB whose every
// 8 KiB piece holds closing brackets inside strings, completed by its last
// byte. The endpoint answers on its own thread; the loop's CPU for one
// fetch (connect, read in pieces, parse) is the benchmark's CPU column.
void BM_FetchHostileTargetList(benchmark::State& state) {
  using boost::asio::ip::tcp;
  std::string body = "[";
  const std::string element = R"({"type":"other","title":"]]] \"]\" [] \\","description":")" +
                              std::string(900, ']') + R"("},)";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  while (head.size() + body.size() + element.size() < (1 << 20) - 200) body += element;
  body += R"({"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:1/x"}])";
  const std::string response = head + body;

  boost::asio::io_context server_io(1);
  tcp::acceptor acceptor(server_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::atomic<bool> stop{false};
  std::thread server([&] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(server_io);
      acceptor.accept(socket, ec);
      if (ec || stop) return;
      std::array<char, 1024> request{};
      socket.read_some(boost::asio::buffer(request), ec);
      boost::asio::write(socket, boost::asio::buffer(response), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  });
  namespace si = kelvarin_host_linux::steam_interstitial;
  auto count = [](std::uint16_t at) -> boost::asio::awaitable<std::size_t> {
    auto list =
        co_await si::fetch_targets(at, std::chrono::steady_clock::now() + std::chrono::seconds(3));
    co_return list ? list->size() : 0;
  };
  std::size_t targets = 0;
  for (auto _ : state) {
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, count(port), [&](std::exception_ptr, std::size_t n) { targets = n; });
    io.run();
  }
  // A last connection wakes the server thread's accept, and it ends.
  stop = true;
  boost::system::error_code ec;
  {
    tcp::socket poke(server_io);
    poke.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  }
  server.join();
  if (targets == 0) state.SkipWithError("the list was not read");
  state.counters["targets"] = static_cast<double>(targets);
  state.counters["bytes"] = static_cast<double>(response.size());
}
BENCHMARK(BM_FetchHostileTargetList)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
