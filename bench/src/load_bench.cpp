// The load benchmark: starts the real kelvarind on generated configurations
// and prints what it measures as Markdown tables. It passes or fails
// nothing; it exits non-zero only when it cannot measure (the daemon does
// not start, answers an error, drops a connection).
//
// Sections (all by default; --only picks some):
//   latency  socket round trips of reads and of launch/stop_current, and the
//            same reads over HTTP with one and with 32 clients, per size
//   startup  exec to a listening socket on a fresh, a legacy (migrated) and a
//            current database
//   idle     CPU time and memory over a quiet minute, with and without a
//            running session
//   fanout   event delivery to subscribed socket and event-stream clients
//   storm    another client's pings while 1,000 clients connect, ask once
//            and disconnect, ten times each
//   churn    another client's pings while one thread connects and closes
//            without a request as fast as it can
//   slow     another client's pings while many clients trickle request
//            lines byte by byte, send 1 MiB lines, or leave 1 MiB lines
//            unfinished
//   flood    an authorised HTTP client's pings while a peer keeps the HTTP
//            server busy (console downloads never read, silent sockets),
//            beside the same pings quiet, by turns
//   ratios   each headline figure beside the same figure of a reference
//            program that does the least the same work can cost (see
//            ratios.h)
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "kelvarin_bench/bench_config.h"
#include "kelvarin_bench/config_gen.h"
#include "kelvarin_bench/daemon_run.h"
#include "kelvarin_bench/http_client.h"
#include "kelvarin_bench/line_client.h"
#include "kelvarin_bench/ratios.h"
#include "kelvarin_bench/raw_http_client.h"
#include "kelvarin_bench/stats.h"
#include "kelvarin_bench/temp_dir.h"
#include "kelvarin_testsupport/connection_flood.h"
#include "kelvarin_testsupport/rpc_pinger.h"
#include "kelvarin_util/time.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace kelvarin_bench;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Defaults for every section, overwritten by the command-line flags in main. `sizes` drives both
// the latency and the start-up sections; an empty `only` means every section.
struct Options {
  fs::path daemon;
  std::vector<std::size_t> sizes{10, 100, 1000};
  int samples = 1000;
  int launch_cycles = 50;
  int http_requests = 2000;
  int http_clients = 32;
  int startup_runs = 10;
  int idle_seconds = 60;
  std::size_t idle_entries = 100;
  std::size_t fanout_entries = 100;
  int fanout_socket = 200;
  int fanout_sse = 20;
  int fanout_rounds = 20;
  int storm_clients = 1000;
  int storm_rounds = 10;
  int storm_threads = 16;
  int churn_seconds = 10;
  int flood_rounds = 3;
  int flood_seconds = 5;
  int slow_clients = 56;
  int slow_seconds = 10;
  std::set<std::string> only;
};

// Converts to fractional milliseconds, for example 1,500,000 ns becomes 1.5.
double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Builds a Markdown table row: {"a","b"} gives "| a | b |".
std::string row(const std::vector<std::string>& cells) {
  std::string out = "|";
  for (const auto& c : cells) out += " " + c + " |";
  return out;
}

std::string f3(double v) {
  return fmt::format("{:.3f}", v);
}
std::string f2(double v) {
  return fmt::format("{:.2f}", v);
}
std::string f1(double v) {
  return fmt::format("{:.1f}", v);
}

// The report goes to stdout and progress notes to stderr, so redirecting stdout captures only the
// Markdown.
void say(const std::string& text) {
  std::cout << text << std::endl;
}
void note(const std::string& text) {
  std::cerr << "  .. " << text << std::endl;
}

config_gen::Options config_of(std::size_t entries) {
  return bench_config(entries);
}

// ---- latency ----

stats::Summary time_calls(ClientPool& pool, const std::string& method, const json& params,
                          int samples) {
  // Every call goes through the pool, so its rate accounting applies. A reply carrying an error
  // throws through ok_result and aborts the section.
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    auto reply = pool.call(method, params);
    // Only the envelope is looked at: parsing a large result is not the
    // daemon's time, and would only slow the run down.
    if (reply.line.find(R"("result":{"err")") != std::string::npos) ok_result(reply);
    out.push_back(ms(reply.round_trip));
  }
  return stats::summarize(std::move(out));
}

struct LaunchFigures {
  stats::Summary launch;
  stats::Summary stop;
  int denied_retries = 0;
};

// Each cycle launches the fixed entry until the daemon approves it, then stops it. Only the
// approved launch is timed. `denied_retries` counts across all cycles, so more than 100 denials in
// total throws, not 100 in one cycle.
LaunchFigures time_launch_stop(ClientPool& pool, int cycles) {
  LaunchFigures f;
  std::vector<double> launches, stops;
  const json launch_params = {{"id", config_gen::kLaunchEntryId}};
  for (int i = 0; i < cycles; ++i) {
    while (true) {
      auto reply = pool.call("launch", launch_params);
      const json outcome = ok_result(reply);
      if (outcome.contains("Approved")) {
        launches.push_back(ms(reply.round_trip));
        break;
      }
      // The previous process may still be on its way out.
      if (++f.denied_retries > 100) throw std::runtime_error("launch denied: " + outcome.dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto reply = pool.call("stop_current", json::object());
    ok_result(reply);
    stops.push_back(ms(reply.round_trip));
  }
  f.launch = stats::summarize(std::move(launches));
  f.stop = stats::summarize(std::move(stops));
  return f;
}

struct HttpFigures {
  double requests_per_second = 0;
  stats::Summary latency;
  int failures = 0;
};

// All connections are opened before the clock starts, so connect time is not in the throughput.
// Each client makes requests/clients calls, at least one: 2000/32 gives 62 each, 1984 in all.
// Non-200 replies are counted as failures but still timed. A thrown call ends that client's thread
// after counting one failure.
HttpFigures time_http(std::uint16_t port, const std::string& token, int clients, int requests) {
  std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
  std::atomic<int> failures = 0;
  std::vector<std::unique_ptr<HttpRpcClient>> connections;
  for (int c = 0; c < clients; ++c)
    connections.push_back(std::make_unique<HttpRpcClient>(port, token));
  const int each = std::max(1, requests / clients);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // Each thread writes only its own `per_client` vector, so the samples need no lock; the shared
    // count is atomic.
    threads.emplace_back([&, c] {
      auto& samples = per_client[static_cast<std::size_t>(c)];
      samples.reserve(static_cast<std::size_t>(each));
      for (int i = 0; i < each; ++i) {
        try {
          auto reply = connections[static_cast<std::size_t>(c)]->call("service_state");
          if (reply.status != 200) ++failures;
          samples.push_back(ms(reply.round_trip));
        } catch (const std::exception&) {
          ++failures;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Elapsed time includes thread start-up and joining, so requests/s is measured over the whole
  // run.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  HttpFigures f;
  f.requests_per_second = static_cast<double>(all.size()) / seconds;
  f.latency = stats::summarize(std::move(all));
  f.failures = failures;
  return f;
}

// Starts a fresh daemon for each size. The socket figures are printed as they are made; the HTTP
// rows are gathered and printed as a second table after every size is done.
void latency_section(const Options& o) {
  say("\n## Round trips over the Unix socket (ms)\n");
  say("Each figure over " + std::to_string(o.samples) +
      " requests (launch/stop: " + std::to_string(o.launch_cycles) +
      " cycles), spread over 40 connections so that no connection meets the rate limit of 30 "
      "requests per second.\n");
  say(row({"entries", "request", "p50", "p99", "max"}));
  say(row({"---:", "---", "---:", "---:", "---:"}));

  std::vector<std::string> http_rows;
  for (std::size_t n : o.sizes) {
    note(fmt::format("latency with {} entries", n));
    DaemonRun run(o.daemon, config_of(n));
    run.start();
    // The same connections for every kind of request, rested a second
    // between two: the rate limit refills a client's bucket only after a
    // whole second, so connections that just served one figure could run
    // dry in the next when its requests are fast. (Fresh connections for
    // each would meet the daemon's budget of new connections per user.)
    ClientPool pool(run.socket_path(), 40);
    // This also leaves each of the 40 slots with one request counted in its window.
    for (int i = 0; i < 40; ++i) pool.call("ping");  // every connection once
    // Sleeping 1.1 s exceeds the pool's 1050 ms window, so every slot's count resets before the
    // next figure; the same pool is returned.
    auto fresh_pool = [&]() -> ClientPool* {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      return &pool;
    };

    auto line = [&](const std::string& request, const stats::Summary& s) {
      say(row({std::to_string(n), request, f3(s.p50), f3(s.p99), f3(s.max)}));
    };
    // 1000 samples fit in one window without the pool sleeping: 40 connections at 29 each allow
    // 1160.
    line("ping", time_calls(*fresh_pool(), "ping", nullptr, o.samples));
    line("service_state", time_calls(*fresh_pool(), "service_state", nullptr, o.samples));
    line("list_entries", time_calls(*fresh_pool(), "list_entries", json::object(), o.samples));
    line("get_entry",
         time_calls(*fresh_pool(), "get_entry", {{"id", config_gen::kLaunchEntryId}}, o.samples));
    const auto launches = time_launch_stop(*fresh_pool(), o.launch_cycles);
    line("launch", launches.launch);
    line("stop_current", launches.stop);
    if (launches.denied_retries > 0) {
      note(fmt::format("{} launches were denied first and retried", launches.denied_retries));
    }

    const auto port = *run.options().http_port;
    const auto& token = run.options().http_token;
    // The warm-up's figures are thrown away.
    time_http(port, token, 1, 50);  // warm-up
    for (int clients : {1, o.http_clients}) {
      const auto h =
          time_http(port, token, clients, clients == 1 ? o.http_requests / 2 : o.http_requests);
      http_rows.push_back(row({std::to_string(n), std::to_string(clients),
                               f1(h.requests_per_second), f3(h.latency.p50), f3(h.latency.p99),
                               f3(h.latency.max), std::to_string(h.failures)}));
    }
    // Checked after the figures, so a daemon that died during the size is reported with its log
    // instead of leaving a silently short table.
    if (!run.running()) throw std::runtime_error("the daemon died:\n" + run.log());
  }

  say("\n## service_state over HTTP on loopback\n");
  say("POST /api/v1/rpc with a bearer token, keep-alive connections; latency in ms.\n");
  say(row({"entries", "clients", "requests/s", "p50", "p99", "max", "failed"}));
  say(row({"---:", "---:", "---:", "---:", "---:", "---:", "---:"}));
  for (const auto& r : http_rows) say(r);
}

// ---- start-up ----

// A database in the earlier layout ("entry_id" keys, no ratcheted column)
// holding what months of use leave behind.
void write_legacy_database(const fs::path& path, std::size_t entries) {
  // Every write below runs inside one transaction, BEGIN to COMMIT, so the 50,000 audit inserts
  // are not each committed on their own.
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(R"sql(
CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL,
                        event_json TEXT NOT NULL);
CREATE TABLE usage (entry_id TEXT NOT NULL, day TEXT NOT NULL,
                    duration_secs INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (entry_id, day));
CREATE TABLE token_balances (entry_id TEXT PRIMARY KEY, balance_secs INTEGER NOT NULL DEFAULT 0,
                             updated_day TEXT NOT NULL);
CREATE TABLE cooldowns (entry_id TEXT PRIMARY KEY, until TEXT NOT NULL);
CREATE TABLE snapshot (id INTEGER PRIMARY KEY CHECK (id = 1), snapshot_json TEXT NOT NULL);
CREATE TABLE daily_overrides (entry_id TEXT NOT NULL, date TEXT NOT NULL, availability INTEGER,
                              quota_delta_seconds INTEGER, created_at TEXT NOT NULL,
                              updated_at TEXT NOT NULL, PRIMARY KEY (entry_id, date));
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE INDEX idx_audit_timestamp ON audit_log(timestamp);
CREATE INDEX idx_usage_day ON usage(day);
CREATE INDEX idx_overrides_date ON daily_overrides(date);
)sql");
  db.exec("BEGIN");
  SQLite::Statement audit(db, "INSERT INTO audit_log (timestamp, event_json) VALUES (?, ?)");
  for (int i = 0; i < 50'000; ++i) {
    // Values cycle through the counters; for example, i = 13 gives month 2, day 14, hour 13 and
    // minute 13.
    audit.bind(1, fmt::format("2025-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + i % 12, 1 + i % 28,
                              i % 24, i % 60));
    audit.bind(2, fmt::format(R"({{"type":"launch_denied","entry_id":"entry-{:04}","reasons":[]}})",
                              i % entries));
    audit.exec();
    audit.reset();
  }
  SQLite::Statement usage(db, "INSERT INTO usage (entry_id, day, duration_secs) VALUES (?, ?, ?)");
  // Every third entry gets 90 days of usage. Days fold into 28-day months, so d = 29 gives month
  // 2, day 1, and a duration of 600 + 29 seconds.
  for (std::size_t e = 0; e < entries; e += 3) {
    for (int d = 1; d <= 90; ++d) {
      usage.bind(1, fmt::format("entry-{:04}", e));
      usage.bind(2, fmt::format("2025-{:02}-{:02}", 1 + (d - 1) / 28, 1 + (d - 1) % 28));
      usage.bind(3, static_cast<std::int64_t>(600 + d));
      usage.exec();
      usage.reset();
    }
  }
  // Every seventh entry also gets a balance, a cooldown and an override row.
  for (std::size_t e = 0; e < entries; e += 7) {
    db.exec(fmt::format("INSERT INTO token_balances VALUES ('entry-{:04}', 900, '2025-03-01')", e));
    db.exec(fmt::format("INSERT INTO cooldowns VALUES ('entry-{:04}', '2025-03-01T10:00:00+00:00')",
                        e));
    db.exec(
        fmt::format("INSERT INTO daily_overrides VALUES ('entry-{:04}', '2025-03-01', 1, 600, "
                    "'2025-03-01T08:00:00+00:00', '2025-03-01T08:00:00+00:00')",
                    e));
  }
  db.exec("COMMIT");
}

// Time from exec to the listening socket, and to the first answered ping.
std::pair<double, double> start_once(DaemonRun& run) {
  // The clock restarts once start() returns, and the connect and ping time is added to the
  // listening time, so `answered` approximates exec to the first answer.
  const auto listening = run.start();
  const auto before = Clock::now();
  LineClient client(run.socket_path());
  client.call("ping");
  const auto answered = listening + (Clock::now() - before);
  return {ms(listening), ms(answered)};
}

// The legacy database is built once per size. Each run then starts three daemons: one with no
// database, one given a copy of the legacy file, and that same daemon restarted on the file it has
// just migrated.
void startup_section(const Options& o) {
  say("\n## Start-up: exec to the socket accepting (ms)\n");
  say(fmt::format(
      "{} starts each. *answering*: until the first ping is answered. *legacy*: a database in "
      "the earlier layout with 50,000 audit records and 90 days of usage, migrated at start; "
      "*current*: the same database again once migrated.\n",
      o.startup_runs));
  say(row(
      {"entries", "database", "listening p50", "listening max", "answering p50", "answering max"}));
  say(row({"---:", "---", "---:", "---:", "---:", "---:"}));
  for (std::size_t n : o.sizes) {
    note(fmt::format("start-up with {} entries", n));
    TempDir legacy_dir;
    const fs::path legacy = legacy_dir.path() / "kelvarind.db";
    write_legacy_database(legacy, n);

    std::vector<double> fresh_l, fresh_a, legacy_l, legacy_a, current_l, current_a;
    for (int i = 0; i < o.startup_runs; ++i) {
      {
        // The block makes this DaemonRun end before the legacy run is built.
        DaemonRun run(o.daemon, config_of(n));
        auto [l, a] = start_once(run);
        fresh_l.push_back(l);
        fresh_a.push_back(a);
      }
      DaemonRun run(o.daemon, config_of(n));
      // The copy needs the data directory to exist; owner_all restricts it to its owner.
      fs::create_directories(config_gen::data_dir(run.dir()));
      fs::permissions(config_gen::data_dir(run.dir()), fs::perms::owner_all);
      fs::copy_file(legacy, run.db_path());
      auto [l, a] = start_once(run);
      legacy_l.push_back(l);
      legacy_a.push_back(a);
      // A restart in the same directory finds the database already migrated, which is the
      // *current* case.
      run.stop();
      auto [l2, a2] = start_once(run);
      current_l.push_back(l2);
      current_a.push_back(a2);
    }
    // The vectors are taken by value because summarize consumes them.
    auto line = [&](const char* what, std::vector<double> l, std::vector<double> a) {
      const auto sl = stats::summarize(std::move(l));
      const auto sa = stats::summarize(std::move(a));
      say(row({std::to_string(n), what, f1(sl.p50), f1(sl.max), f1(sa.p50), f1(sa.max)}));
    };
    line("fresh", fresh_l, fresh_a);
    line("legacy", legacy_l, legacy_a);
    line("current", current_l, current_a);
  }
}

// ---- idle ----

struct IdleFigures {
  double cpu_seconds = 0;
  double run_seconds = 0;
  double peak_rss_mib = 0;
  double rss_mib = 0;
};

// Waits 2 s before the first sample so start-up work is not counted. CPU figures are differences
// over `seconds`, while the memory figures are simply the final sample's.
IdleFigures measure_idle(DaemonRun& run, int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
  const auto before = sample_process(run.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = sample_process(run.pid());
  if (!before || !after) throw std::runtime_error("the daemon went away while idle");
  return IdleFigures{after->cpu_seconds - before->cpu_seconds,
                     after->run_seconds - before->run_seconds, after->peak_rss_mib, after->rss_mib};
}

// The launch and stop each use a short-lived client, closed at the end of its block, so no client
// is connected during either measurement.
void idle_section(const Options& o) {
  note(fmt::format("idle with {} entries, {} s each", o.idle_entries, o.idle_seconds));
  DaemonRun run(o.daemon, config_of(o.idle_entries));
  run.start();
  const auto quiet = measure_idle(run, o.idle_seconds);
  {
    LineClient client(run.socket_path());
    ok_result(client.call("launch", {{"id", config_gen::kLaunchEntryId}}));
  }
  const auto busy = measure_idle(run, o.idle_seconds);
  {
    LineClient client(run.socket_path());
    ok_result(client.call("stop_current", json::object()));
  }

  say(fmt::format("\n## Idle cost over {} s with {} entries\n", o.idle_seconds, o.idle_entries));
  say("No client connected; the HTTP API enabled. CPU from /proc (clock ticks) and the "
      "threads' schedstat (ns); % of one core.\n");
  say(row(
      {"state", "CPU s (ticks)", "CPU s (schedstat)", "% of a core", "RSS MiB", "peak RSS MiB"}));
  say(row({"---", "---:", "---:", "---:", "---:", "---:"}));
  auto line = [&](const char* what, const IdleFigures& f) {
    // The schedstat time over the interval gives the share of one core: 0.06 s over 60 s gives
    // 0.1%.
    say(row({what, f2(f.cpu_seconds), f3(f.run_seconds), f3(100.0 * f.run_seconds / o.idle_seconds),
             f1(f.rss_mib), f1(f.peak_rss_mib)}));
  };
  line("no session", quiet);
  line("session running", busy);
}

// ---- fan-out ----

std::optional<std::chrono::system_clock::time_point> event_time(std::string_view line) {
  // Takes the first "timestamp" string in the line and parses it as RFC 3339. Returns nothing if
  // the key, its closing quote or a valid time is missing.
  constexpr std::string_view key = "\"timestamp\":\"";
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const auto begin = at + key.size();
  const auto end = line.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  auto t = kelvarin_util::time::LocalDateTime::parse_rfc3339(line.substr(begin, end - begin));
  if (!t) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(t->unix_seconds()) +
                                               std::chrono::nanoseconds(t->nanos));
}

// Who got this round's event, and when.
struct Round {
  std::string type_tag;  // "\"type\":\"state_changed\""
  // Indexed by subscriber number: socket clients first, from 0, then the event-stream clients
  // after them.
  std::vector<Clock::time_point> arrived;
  std::vector<std::chrono::system_clock::time_point> arrived_wall;
  // Guards against counting a subscriber twice if the same event reaches it again.
  std::vector<bool> got;
  std::optional<std::chrono::system_clock::time_point> made;  // the event's timestamp
  int count = 0;
};

// Shared by every reader thread. begin_round opens a round under the mutex; seen records each
// subscriber's first matching line; wait returns the round once all have it and closes the round,
// so lines arriving afterwards are ignored until the next begin_round.
class FanoutCollector {
 public:
  explicit FanoutCollector(std::size_t subscribers) : subscribers_(subscribers) {}

  void begin_round(std::string type) {
    std::lock_guard lock(mutex_);
    // For "session_started" the tag is "type":"session_started" with its quotes, which is matched
    // within each line.
    round_ = Round{"\"type\":\"" + type + "\"",
                   std::vector<Clock::time_point>(subscribers_),
                   std::vector<std::chrono::system_clock::time_point>(subscribers_),
                   std::vector<bool>(subscribers_, false),
                   std::nullopt,
                   0};
  }

  void seen(std::size_t who, std::string_view line, Clock::time_point at,
            std::chrono::system_clock::time_point wall) {
    // This unlocked pre-check reads only a constant, so it touches no shared state.
    if (line.find(round_type_view()) == std::string_view::npos) return;
    std::lock_guard lock(mutex_);
    // An empty tag means no round is open, either before the first or after wait() has closed one.
    if (round_.type_tag.empty() || round_.got[who]) return;
    if (line.find(round_.type_tag) == std::string_view::npos) return;
    round_.got[who] = true;
    round_.arrived[who] = at;
    round_.arrived_wall[who] = wall;
    // The event's own timestamp is taken from the first matching line only.
    if (!round_.made) round_.made = event_time(line);
    if (++round_.count == static_cast<int>(subscribers_)) done_.notify_all();
  }

  int count() {
    std::lock_guard lock(mutex_);
    return round_.count;
  }

  // The round, once every subscriber has it; none after the deadline.
  std::optional<Round> wait(std::chrono::seconds deadline) {
    std::unique_lock lock(mutex_);
    // The predicate covers a notify that comes before the wait and any spurious wakeup.
    if (!done_.wait_for(lock, deadline,
                        [&] { return round_.count == static_cast<int>(subscribers_); })) {
      return std::nullopt;
    }
    Round out = round_;
    round_.type_tag.clear();
    return out;
  }

 private:
  // A cheap first filter without the lock: every event line has "type".
  static std::string_view round_type_view() { return "\"type\":\""; }

  std::size_t subscribers_;
  std::mutex mutex_;
  std::condition_variable done_;
  Round round_;
};

// A subscribed local client read on the io_context.
class SocketSubscriber : public std::enable_shared_from_this<SocketSubscriber> {
 public:
  // The bytes LineClient already read past the subscribe reply become `pending_`, so events that
  // arrived before the handover are not lost. assign() makes the socket own the descriptor.
  SocketSubscriber(asio::io_context& io, std::pair<int, std::string> connection, std::size_t who,
                   FanoutCollector& collector)
      : socket_(io), pending_(std::move(connection.second)), who_(who), collector_(collector) {
    socket_.assign(asio::local::stream_protocol(), connection.first);
  }
  void start() { read(); }
  // Closing fails the outstanding read, which ends the chain of reads below and drops its hold on
  // the object.
  void close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

 private:
  // Each completion appends the bytes, passes every complete line to the collector, keeps the tail
  // and starts the next read. Any error, including one caused by close(), ends the chain.
  void read() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](
                                                      boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      const auto at = Clock::now();
      const auto wall = std::chrono::system_clock::now();
      self->pending_.append(self->chunk_.data(), n);
      std::size_t start = 0;
      for (auto end = self->pending_.find('\n'); end != std::string::npos;
           end = self->pending_.find('\n', start)) {
        self->collector_.seen(
            self->who_, std::string_view(self->pending_.data() + start, end - start), at, wall);
        start = end + 1;
      }
      self->pending_.erase(0, start);
      self->read();
    });
  }

  asio::local::stream_protocol::socket socket_;
  std::array<char, 1 << 16> chunk_{};
  std::string pending_;
  std::size_t who_;
  FanoutCollector& collector_;
};

// Each subscriber is opened before any round, and each round's request is sent from a separate
// pool of four connections. The section then waits until every subscriber has the event or 30 s
// pass.
void fanout_section(const Options& o) {
  note(fmt::format("fan-out to {} socket and {} event-stream clients, {} entries", o.fanout_socket,
                   o.fanout_sse, o.fanout_entries));
  DaemonRun run(o.daemon, config_of(o.fanout_entries));
  run.start();
  const std::size_t total = static_cast<std::size_t>(o.fanout_socket + o.fanout_sse);
  FanoutCollector collector(total);
  // Four threads read the subscribers; they are stopped and joined however
  // this section ends.
  struct Readers {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    Readers() {
      for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Readers() {
      // Dropping the guard and stopping the context let io.run() return; without this, the joins
      // would hang. `readers` is declared after `collector`, so its threads are joined before the
      // collector is destroyed.
      work.reset();
      io.stop();
      for (auto& t : threads) t.join();
    }
  } readers;
  asio::io_context& io = readers.io;

  std::vector<std::shared_ptr<SocketSubscriber>> sockets;
  // Each subscription is made with a blocking client; its connection is then handed to an
  // asynchronous reader numbered `i`.
  for (int i = 0; i < o.fanout_socket; ++i) {
    LineClient client(run.socket_path());
    ok_result(client.call("subscribe_events"));
    sockets.push_back(std::make_shared<SocketSubscriber>(io, client.release(),
                                                         static_cast<std::size_t>(i), collector));
    sockets.back()->start();
  }
  std::atomic<int> opened = 0;
  std::mutex error_mutex;
  std::string stream_error;
  std::vector<std::shared_ptr<SseSubscriber>> streams;
  for (int i = 0; i < o.fanout_sse; ++i) {
    // Stream subscribers are numbered after the socket ones, matching the split used in the
    // figures below.
    const std::size_t who = static_cast<std::size_t>(o.fanout_socket + i);
    streams.push_back(SseSubscriber::start(
        io, *run.options().http_port, run.options().http_token,
        [&collector, who](std::string_view data, Clock::time_point at,
                          std::chrono::system_clock::time_point wall) {
          collector.seen(who, data, at, wall);
        },
        [&] { ++opened; },
        [&](std::string error) {
          // Only the latest error is kept, and it is shown only if not all streams opened.
          std::lock_guard lock(error_mutex);
          stream_error = error;
        }));
  }
  const auto open_deadline = Clock::now() + std::chrono::seconds(30);
  while (opened < o.fanout_sse && Clock::now() < open_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (opened < o.fanout_sse)
    throw std::runtime_error("event streams did not open: " + stream_error);

  ClientPool control(run.socket_path(), 4);
  std::vector<double> to_last, to_first, made_to_last, last_socket, last_stream;
  std::vector<double> launch_made_to_last, launch_to_last;
  for (int r = 0; r < o.fanout_rounds; ++r) {
    // Rounds alternate: even rounds launch, odd rounds stop. Twenty rounds give ten of each, which
    // is why the header prints fanout_rounds / 2.
    const bool launching = r % 2 == 0;
    // The round opens before the request is sent, so an event arriving quickly is not dropped.
    collector.begin_round(launching ? "session_started" : "state_changed");
    const auto sent = Clock::now();
    if (launching) {
      ok_result(control.call("launch", {{"id", config_gen::kLaunchEntryId}}));
    } else {
      ok_result(control.call("stop_current", json::object()));
    }
    auto round = collector.wait(std::chrono::seconds(30));
    if (!round) {
      throw std::runtime_error(fmt::format("round {}: only {} of {} subscribers got the event", r,
                                           collector.count(), total));
    }
    const auto first = *std::min_element(round->arrived.begin(), round->arrived.end());
    const auto last = *std::max_element(round->arrived.begin(), round->arrived.end());
    const auto last_wall =
        *std::max_element(round->arrived_wall.begin(), round->arrived_wall.end());
    // Both ends of this figure are wall-clock times, from the daemon's timestamp to the last
    // arrival; a round with no timestamp records 0.
    const double made_last =
        round->made
            ? ms(std::chrono::duration_cast<std::chrono::nanoseconds>(last_wall - *round->made))
            : 0;
    if (launching) {
      launch_to_last.push_back(ms(last - sent));
      launch_made_to_last.push_back(made_last);
      continue;
    }
    to_first.push_back(ms(first - sent));
    to_last.push_back(ms(last - sent));
    made_to_last.push_back(made_last);
    // Subscribers before the split are socket clients and those after are event streams.
    const auto split = round->arrived.begin() + o.fanout_socket;
    last_socket.push_back(ms(*std::max_element(round->arrived.begin(), split) - sent));
    last_stream.push_back(ms(*std::max_element(split, round->arrived.end()) - sent));
  }
  // The closes are only posted; the reader threads are joined when `readers` leaves scope at the
  // end of the section.
  for (auto& s : sockets) s->close();
  for (auto& s : streams) s->close();

  say(fmt::format("\n## Event fan-out to {} socket and {} event-stream subscribers ({} entries)\n",
                  o.fanout_socket, o.fanout_sse, o.fanout_entries));
  say(fmt::format(
      "{} rounds each; ms. *made*: from the event's own timestamp (taken when the daemon built it) "
      "to the last delivery; *sent*: from the moment the request that causes it was written.\n",
      o.fanout_rounds / 2));
  say(row({"event", "measure", "p50", "max"}));
  say(row({"---", "---", "---:", "---:"}));
  auto line = [&](const char* event, const char* what, std::vector<double> v) {
    const auto s = stats::summarize(std::move(v));
    say(row({event, what, f2(s.p50), f2(s.max)}));
  };
  line("state_changed (stop_current)", "made -> last delivery", made_to_last);
  line("state_changed (stop_current)", "sent -> first delivery", to_first);
  line("state_changed (stop_current)", "sent -> last socket client", last_socket);
  line("state_changed (stop_current)", "sent -> last event-stream client", last_stream);
  line("state_changed (stop_current)", "sent -> last delivery", to_last);
  line("session_started (launch)", "made -> last delivery", launch_made_to_last);
  line("session_started (launch)", "sent -> last delivery", launch_to_last);
}

// ---- local clients that misbehave ----

// Pings the daemon at a steady pace from connections of its own, on a thread
// of its own, until stopped: the figure of what every other client sees.
class PingProbe {
 public:
  // `connections` of the probe's own, enough that none meets the rate limit.
  PingProbe(const fs::path& socket, std::chrono::milliseconds every, std::size_t connections = 4)
      : pool_(socket, connections), every_(every), thread_([this] { run(); }) {}
  // The destructor halts too, so a probe still running when a section throws is stopped and
  // joined.
  ~PingProbe() { halt(); }
  PingProbe(const PingProbe&) = delete;
  PingProbe& operator=(const PingProbe&) = delete;

  // Stops and answers the round trips (ms); throws when a ping failed.
  std::vector<double> stop() {
    // `samples_` is read only after the thread is joined, so it needs no lock.
    halt();
    if (!error_.empty()) throw std::runtime_error("ping probe: " + error_);
    return samples_;
  }
  // How many round trips are done so far.
  std::size_t taken() const { return taken_; }

 private:
  // Safe to call twice: the second call finds the thread no longer joinable.
  void halt() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The pace is the ping's own time plus `every_`, not a fixed rate. A failed ping ends the loop,
  // and the error is reported by stop().
  void run() {
    try {
      while (!stop_) {
        auto reply = pool_.call("ping");
        ok_result(reply);
        samples_.push_back(ms(reply.round_trip));
        ++taken_;
        std::this_thread::sleep_for(every_);
      }
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  ClientPool pool_;
  std::chrono::milliseconds every_;
  std::atomic<bool> stop_ = false;
  std::vector<double> samples_;
  // Atomic because taken() is read from another thread while the probe runs.
  std::atomic<std::size_t> taken_ = 0;
  std::string error_;
  std::thread thread_;  // last: starts once the rest is ready
};

// A connected socket, or -1.
int connect_fd(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `text`; false when the daemon closed the connection.
bool send_all(int fd, std::string_view text) {
  // Loops over partial sends. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  while (!text.empty()) {
    const auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first "\n"; false at the end of input or after `timeout`.
bool read_reply(int fd, std::chrono::milliseconds timeout) {
  // Polls in 100 ms steps and returns true at the first chunk containing a newline, without
  // looking at what the line says.
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) return true;
  }
  return false;
}

// ping_line(7) gives {"request_id":7,"api_version":1,"method":"ping"} followed by a newline.
// Padding adds a string "params" of that many 's' characters.
std::string ping_line(std::uint64_t id, std::size_t padding = 0) {
  std::string line =
      R"({"request_id":)" + std::to_string(id) + R"(,"api_version":1,"method":"ping")";
  if (padding > 0) line += R"(,"params":")" + std::string(padding, 's') + "\"";
  return line + "}\n";
}

void storm_section(const Options& o) {
  // 1000 clients × 10 rounds give 10,000 connection attempts, shared out by the atomic `next`
  // counter.
  const int connections = o.storm_clients * o.storm_rounds;
  note(fmt::format("connect storm: {} clients x {} on {} threads", o.storm_clients, o.storm_rounds,
                   o.storm_threads));
  DaemonRun run(o.daemon, config_of(10));
  run.start();
  // Every 2 ms from 16 connections of its own: 500 pings a second, none of
  // the connections over its rate limit.
  const auto every = std::chrono::milliseconds(2);

  PingProbe quiet_probe(run.socket_path(), every, 16);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto quiet = stats::summarize(quiet_probe.stop());

  // The sample is taken before the storm probe starts, so the probe's own load falls inside the
  // CPU figure.
  const auto before = sample_process(run.pid());
  std::atomic<int> next = 0, answered = 0, refused = 0;
  PingProbe probe(run.socket_path(), every, 16);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.storm_threads; ++t) {
    threads.emplace_back([&] {
      // Each thread atomically claims the next attempt, so exactly `connections` attempts are made
      // in total.
      while (next++ < connections) {
        const int fd = connect_fd(run.socket_path());
        // A client over the per-user cap is closed before its request is read.
        if (fd >= 0 && send_all(fd, ping_line(1)) && read_reply(fd, std::chrono::seconds(30))) {
          ++answered;
        } else {
          ++refused;
        }
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto pings = stats::summarize(probe.stop());
  const auto after = sample_process(run.pid());
  if (!before || !after) throw std::runtime_error("the daemon went away during the storm");

  say(
      fmt::format("\n## Connect storm: {} clients connect, ping once and leave, {} times each "
                  "({} threads)\n",
                  o.storm_clients, o.storm_rounds, o.storm_threads));
  say("Another client pings every 2 ms meanwhile; ms. Each client's connect and disconnect is "
      "logged and "
      "audited by the daemon; *refused*: connections closed before their answer (over the "
      "per-user cap of 64 or the user's budget of new connections, or not accepted).\n");
  say(row({"phase", "seconds", "connections/s", "answered", "refused", "ping p50", "ping p99",
           "ping max", "daemon CPU s", "peak RSS MiB"}));
  say(row({"---", "---:", "---:", "---:", "---:", "---:", "---:", "---:", "---:", "---:"}));
  say(row({"quiet", "2.0", "-", "-", "-", f3(quiet.p50), f3(quiet.p99), f3(quiet.max), "-", "-"}));
  // The rate counts every attempt, refused ones included.
  say(row({"storm", f1(seconds), f1(connections / seconds), std::to_string(answered.load()),
           std::to_string(refused.load()), f3(pings.p50), f3(pings.p99), f3(pings.max),
           f2(after->cpu_seconds - before->cpu_seconds), f1(after->peak_rss_mib)}));
}

// Returns 0 when the file is missing, for example before a write-ahead log exists.
std::uintmax_t file_bytes(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Measures pings with no load, then pings while one thread connects and closes as fast as it can.
// The database and write-ahead log sizes are compared before and after.
void churn_section(const Options& o) {
  note(fmt::format("connect/close loop: {} s", o.churn_seconds));
  DaemonRun run(o.daemon, config_of(10));
  run.start();
  const auto every = std::chrono::milliseconds(20);
  const auto length = std::chrono::seconds(o.churn_seconds);
  PingProbe quiet_probe(run.socket_path(), every);
  std::this_thread::sleep_for(length);
  const auto quiet = stats::summarize(quiet_probe.stop());

  auto stored = [&] {
    return file_bytes(run.db_path()) + file_bytes(run.db_path().string() + "-wal");
  };
  const auto stored_before = stored();
  const auto before = sample_process(run.pid());
  // The probe's connections are made, and answered, before the loop
  // starts: established clients.
  PingProbe probe(run.socket_path(), every);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Pings taken during the 500 ms before the loop are counted here and removed from the results
  // below.
  const std::size_t settled = probe.taken();
  std::atomic<bool> stop = false;
  std::atomic<long> made = 0;
  std::thread loop([&] {
    while (!stop) {
      const int fd = connect_fd(run.socket_path());
      if (fd >= 0) {
        ++made;
        ::close(fd);
      }
    }
  });
  std::this_thread::sleep_for(length);
  stop = true;
  loop.join();
  auto during = probe.stop();
  // Drops the pings taken before the loop started.
  during.erase(during.begin(), during.begin() + static_cast<std::ptrdiff_t>(settled));
  const auto pings = stats::summarize(std::move(during));
  const auto after = sample_process(run.pid());
  if (!before || !after) throw std::runtime_error("the daemon went away during the loop");
  // The summary of the refused connections comes after a quiet spell.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double stored_grown_kb = static_cast<double>(stored() - stored_before) / 1024.0;

  say(fmt::format("\n## Connect/close loop: one thread, {} s, no request\n", o.churn_seconds));
  say("Another client (connected before the loop, the same user) pings every 20 ms; ms. "
      "*stored*: growth of the database and its write-ahead log, KiB.\n");
  say(row({"phase", "connections/s", "ping p50", "ping p99", "ping max", "pings", "daemon CPU s",
           "stored KiB"}));
  say(row({"---", "---:", "---:", "---:", "---:", "---:", "---:", "---:"}));
  say(row({"quiet", "-", f3(quiet.p50), f3(quiet.p99), f3(quiet.max), std::to_string(quiet.count),
           "-", "-"}));
  // The rate counts only successful connects.
  say(row({"loop", f1(static_cast<double>(made.load()) / static_cast<double>(o.churn_seconds)),
           f3(pings.p50), f3(pings.p99), f3(pings.max), std::to_string(pings.count),
           f2(after->cpu_seconds - before->cpu_seconds), f1(stored_grown_kb)}));
}

// ---- flood ----

// The console's script, as index.html names it.
std::string console_script_path(std::uint16_t port) {
  // The console script path runs from "/static/js/" up to the next quote in the index page.
  RawHttpClient client(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string index;
  client.exchange(&index);
  const auto at = index.find("/static/js/");
  if (at == std::string::npos) throw std::runtime_error("no script in the console's index.html");
  return index.substr(at, index.find('"', at) - at);
}

// One flood of the section: who sends it and what.
struct FloodKind {
  std::string name;
  std::string source;       // empty: no flood
  std::size_t readers = 0;  // console downloads never read (4 KiB receive buffer)
  std::size_t silent = 0;   // sockets that send nothing
};

// The authorised pings of one condition, in ms: on a new connection each
// (every 50 ms) and on one connection kept alive (every 50 ms).
struct FloodSamples {
  std::vector<double> fresh;
  std::vector<double> kept;
  int fresh_failed = 0;
  int kept_failed = 0;
};

void run_flood_round(std::uint16_t port, const std::string& token, const std::string& script,
                     const FloodKind& kind, int seconds, FloodSamples& out) {
  using kelvarin_testsupport::ConnectionFlood;
  // A flood kind with a count of zero leaves its optional empty, so the quiet condition opens no
  // flood sockets.
  std::optional<ConnectionFlood> readers, silent;
  if (kind.readers > 0) {
    readers.emplace(port, kind.readers,
                    kelvarin_testsupport::FloodOptions{
                        kind.source, "GET " + script + " HTTP/1.1\r\nHost: x\r\n\r\n", 4096});
  }
  if (kind.silent > 0) {
    silent.emplace(port, kind.silent, kelvarin_testsupport::FloodOptions{kind.source, "", 0});
  }
  // Until the flood has come round once (at most 10 s).
  const auto settle = Clock::now() + std::chrono::seconds(10);
  // Waits until each flood has reopened as many connections as it holds, or 10 s pass.
  while (Clock::now() < settle && ((readers && readers->reopened() < kind.readers) ||
                                   (silent && silent->reopened() < kind.silent))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kelvarin_testsupport::KeptPinger kept(port, "127.0.0.1", token, std::chrono::milliseconds(50));
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  // `next` advances 50 ms per ping from a fixed start. A ping slower than 50 ms leaves `next` in
  // the past, and the following ping is sent at once.
  auto next = Clock::now();
  while (Clock::now() < end) {
    const auto r = kelvarin_testsupport::ping_once(port, "127.0.0.1", token);
    if (r.answered) {
      // `took` is divided by 1000 to give the milliseconds shown in the table.
      out.fresh.push_back(static_cast<double>(r.took.count()) / 1000.0);
    } else {
      ++out.fresh_failed;
    }
    next += std::chrono::milliseconds(50);
    std::this_thread::sleep_until(next);
  }
  kept.stop();
  for (auto t : kept.times()) out.kept.push_back(static_cast<double>(t.count()) / 1000.0);
  // A lost kept connection counts once per round, however many pings it missed.
  if (!kept.failure().empty()) ++out.kept_failed;
}

// Each round runs every condition in turn, so quiet and flooded conditions interleave rather than
// running in blocks.
void flood_section(const Options& o) {
  note(
      fmt::format("HTTP floods: {} rounds of {} s per condition", o.flood_rounds, o.flood_seconds));
  // The floods need a descriptor each on this side.
  rlimit files{};
  // The soft open-file limit is raised to the hard one; the largest conditions hold 600 + 3000
  // flood sockets at once.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // If getrlimit fails, `files` stays zeroed and this check throws.
  if (files.rlim_cur < 8000) throw std::runtime_error("the open-file limit is below 8000");
  DaemonRun run(o.daemon, config_of(10));
  run.start();
  const auto port = static_cast<std::uint16_t>(*run.options().http_port);
  const std::string token = run.options().http_token;
  const std::string script = console_script_path(port);
  const std::vector<FloodKind> kinds = {
      {"quiet", "", 0, 0},
      {"600 downloads from another address", "127.0.0.2", 600, 0},
      {"3,000 silent sockets from another address", "127.0.0.2", 0, 3000},
      {"both from another address", "127.0.0.2", 600, 3000},
      {"both from the client's own address", "127.0.0.1", 600, 3000},
  };
  std::vector<FloodSamples> samples(kinds.size());
  for (int round = 0; round < o.flood_rounds; ++round) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      note(fmt::format("round {}: {}", round + 1, kinds[k].name));
      run_flood_round(port, token, script, kinds[k], o.flood_seconds, samples[k]);
      // What the flood left behind ends at its deadlines (a silent socket
      // 2 s after its accept).
      if (!kinds[k].source.empty()) std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  }
  say(fmt::format(
      "\n## An authorised HTTP client during floods ({} rounds of {} s per condition, by "
      "turns)\n",
      o.flood_rounds, o.flood_seconds));
  say("The client pings from 127.0.0.1 every 50 ms on a new connection each (*fresh*: connect "
      "to whole answer) and every 50 ms on one connection kept alive; ms. *failed*: pings not "
      "answered 200 within 5 s (fresh), or the kept connection lost (kept, once per round).\n");
  say(row({"condition", "fresh p50", "fresh p99", "fresh failed", "kept p50", "kept p99",
           "kept failed"}));
  say(row({"---", "---:", "---:", "---:", "---:", "---:", "---:"}));
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const auto fresh = stats::summarize(samples[k].fresh);
    const auto kept = stats::summarize(samples[k].kept);
    // The total is failed plus answered pings, for example "2 of 100".
    say(row({kinds[k].name, f3(fresh.p50), f3(fresh.p99),
             fmt::format("{} of {}", samples[k].fresh_failed,
                         samples[k].fresh_failed + samples[k].fresh.size()),
             f3(kept.p50), f3(kept.p99), std::to_string(samples[k].kept_failed)}));
  }
}

// One kind of misbehaving client, run by `clients` threads until `until`;
// each answers how many lines it had answered and how many connections the
// daemon closed on it.
struct SlowCounts {
  std::atomic<int> answered = 0;
  std::atomic<int> closed = 0;
};
using SlowClient = std::function<void(const fs::path&, Clock::time_point, SlowCounts&)>;

// Sends a ping one byte every 20 ms (a line a second), reads the answer, again.
void trickle_client(const fs::path& socket, Clock::time_point until, SlowCounts& counts) {
  // Request ids keep increasing across reconnects. The thread gives up if it cannot connect.
  std::uint64_t id = 0;
  while (Clock::now() < until) {
    const int fd = connect_fd(socket);
    if (fd < 0) return;
    while (Clock::now() < until) {
      // ping_line(1) is 49 bytes, so at 20 ms per byte one line takes about 0.98 s.
      const std::string line = ping_line(++id);
      bool sent = true;
      for (char c : line) {
        if (!send_all(fd, std::string_view(&c, 1))) {
          sent = false;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // A failed send or a missing reply counts as one closed connection, and the client
      // reconnects.
      if (!sent || !read_reply(fd, std::chrono::seconds(30))) {
        ++counts.closed;
        break;
      }
      ++counts.answered;
    }
    ::close(fd);
  }
}

// Sends valid 1 MiB requests (a 1 MiB string as params) back to back.
void megabyte_line_client(const fs::path& socket, Clock::time_point until, SlowCounts& counts) {
  // 61 bytes of envelope plus this padding give 1,048,557 bytes, 19 under 1 MiB.
  const std::string line = ping_line(1, 1024 * 1024 - 80);
  while (Clock::now() < until) {
    const int fd = connect_fd(socket);
    if (fd < 0) return;
    while (Clock::now() < until) {
      if (!send_all(fd, line) || !read_reply(fd, std::chrono::seconds(30))) {
        ++counts.closed;
        break;
      }
      ++counts.answered;
    }
    ::close(fd);
  }
}

// Sends 1 MiB without a newline, as far as the daemon takes it, and waits
// for the daemon to close the connection; then again.
void unfinished_line_client(const fs::path& socket, Clock::time_point until, SlowCounts& counts) {
  // Sends without blocking in 64 KiB pieces until 1 MiB has gone, then only waits for the daemon
  // to close or answer.
  const std::string piece(64 * 1024, 'x');
  while (Clock::now() < until) {
    const int fd = connect_fd(socket);
    if (fd < 0) return;
    std::size_t left = 1024 * 1024;
    bool open = true;
    while (open && Clock::now() < until) {
      // POLLOUT is asked for only while bytes remain to send.
      pollfd p{fd, static_cast<short>(POLLIN | (left > 0 ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[256];
        if (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) <= 0) open = false;
      } else if (p.revents & POLLOUT) {
        const auto n =
            ::send(fd, piece.data(), std::min(piece.size(), left), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) left -= static_cast<std::size_t>(n);
      }
    }
    // Only a close by the daemon counts; a connection still open at the deadline does not.
    if (!open) ++counts.closed;
    ::close(fd);
  }
}

// A fresh daemon for each kind keeps the kinds from affecting one another. All threads of a kind
// add to one shared SlowCounts, and the probe pings every 10 ms on its own four connections.
void slow_section(const Options& o) {
  struct Kind {
    const char* name;
    SlowClient client;
  };
  const Kind kinds[] = {
      {"trickle a ping, a byte every 20 ms", trickle_client},
      {"1 MiB requests back to back", megabyte_line_client},
      {"1 MiB lines never finished", unfinished_line_client},
  };
  say(fmt::format("\n## Slow and large clients: {} of them, {} s each\n", o.slow_clients,
                  o.slow_seconds));
  say("Another client pings every 10 ms meanwhile (ms); a fresh daemon for each kind. "
      "*answered*: lines the misbehaving clients got answers to; *closed*: their connections "
      "the daemon closed.\n");
  say(row({"clients", "ping p50", "ping p99", "ping max", "answered", "closed", "daemon CPU s",
           "peak RSS MiB"}));
  say(row({"---", "---:", "---:", "---:", "---:", "---:", "---:", "---:"}));
  for (const auto& kind : kinds) {
    note(fmt::format("slow clients: {}", kind.name));
    DaemonRun run(o.daemon, config_of(10));
    run.start();
    const auto before = sample_process(run.pid());
    SlowCounts counts;
    PingProbe probe(run.socket_path(), std::chrono::milliseconds(10));
    const auto until = Clock::now() + std::chrono::seconds(o.slow_seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.slow_clients; ++i) {
      // `kind` is captured by reference, which holds because every thread is joined before the
      // loop moves on.
      threads.emplace_back([&] { kind.client(run.socket_path(), until, counts); });
    }
    for (auto& t : threads) t.join();
    const auto pings = stats::summarize(probe.stop());
    const auto after = sample_process(run.pid());
    if (!before || !after) throw std::runtime_error("the daemon went away under slow clients");
    say(row({kind.name, f3(pings.p50), f3(pings.p99), f3(pings.max),
             std::to_string(counts.answered.load()), std::to_string(counts.closed.load()),
             f2(after->cpu_seconds - before->cpu_seconds), f1(after->peak_rss_mib)}));
  }
}

}  // namespace

// The sections run in the fixed order below whatever order --only lists them in; idle runs after
// flood. Any exception ends the run with exit status 1.
int main(int argc, char** argv) {
  Options o;
  CLI::App app("Load benchmark of kelvarind: starts the real daemon and prints figures.");
  o.daemon = KELVARIND_BINARY;
  app.add_option("--daemon", o.daemon, "the kelvarind binary (default: the one built beside)")
      ->check(CLI::ExistingFile);
  app.add_option("--sizes", o.sizes, "entry counts for latency and start-up")->delimiter(',');
  app.add_option("--samples", o.samples, "requests per latency figure");
  app.add_option("--launch-cycles", o.launch_cycles, "launch/stop_current pairs per size");
  app.add_option("--http-requests", o.http_requests, "HTTP requests with 32 clients");
  app.add_option("--http-clients", o.http_clients, "concurrent HTTP clients");
  app.add_option("--startup-runs", o.startup_runs, "starts per database kind");
  app.add_option("--idle-seconds", o.idle_seconds, "length of each idle measurement");
  app.add_option("--idle-entries", o.idle_entries, "entries of the idle measurement");
  app.add_option("--fanout-entries", o.fanout_entries, "entries of the fan-out measurement");
  app.add_option("--fanout-socket", o.fanout_socket, "subscribed socket clients");
  app.add_option("--fanout-sse", o.fanout_sse, "event-stream clients");
  app.add_option("--fanout-rounds", o.fanout_rounds, "launch and stop rounds");
  app.add_option("--storm-clients", o.storm_clients, "clients that connect and leave");
  app.add_option("--storm-rounds", o.storm_rounds, "times each storm client connects");
  app.add_option("--storm-threads", o.storm_threads, "threads that run them");
  app.add_option("--churn-seconds", o.churn_seconds, "length of the connect/close loop");
  app.add_option("--slow-clients", o.slow_clients, "misbehaving clients (one user: at most 59)");
  app.add_option("--slow-seconds", o.slow_seconds, "length of each slow-client measurement");
  app.add_option("--flood-rounds", o.flood_rounds, "rounds of the HTTP flood conditions");
  app.add_option("--flood-seconds", o.flood_seconds, "length of each flood condition");
  RatioOptions ratios;
  ratios.http_reference = KELVARIN_BENCH_HTTP_REFERENCE;
  ratios.line_reference = KELVARIN_BENCH_LINE_REFERENCE;
  ratios.idle_reference = KELVARIN_BENCH_IDLE_REFERENCE;
  app.add_option("--ratio-rounds", ratios.rounds, "interleaved rounds per ratio figure");
  app.add_option("--ratio-idle-seconds", ratios.idle_seconds, "length of the idle ratio figure");
  app.add_option("--ratio-pings", ratios.pings_per_round, "pings per round and side");
  app.add_option("--ratio-rows", ratios.rows,
                 "ratio rows: http, console, socket, startup, answering, idle, scale (all)")
      ->delimiter(',')
      ->check(
          CLI::IsMember({"http", "console", "socket", "startup", "answering", "idle", "scale"}));
  app.add_option("--only", o.only,
                 "sections: latency, startup, idle, fanout, storm, churn, slow, flood, ratios")
      ->delimiter(',')
      ->check(CLI::IsMember(
          {"latency", "startup", "idle", "fanout", "storm", "churn", "slow", "flood", "ratios"}));
  std::optional<std::size_t> print_config;
  app.add_option("--print-config", print_config,
                 "print the configuration of N entries and exit (for profiling by hand)");
  // Returns from main on a parse error or --help.
  CLI11_PARSE(app, argc, argv);
  // --print-config prints the configuration and exits before any daemon is started.
  if (print_config) {
    config_gen::Options options;
    options.entries = *print_config;
    std::cout << config_gen::generate(options);
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // An empty --only selects every section.
  auto wanted = [&](const char* section) { return o.only.empty() || o.only.contains(section); };
  try {
    say(fmt::format("# kelvarind load benchmark\n\n{} cores; daemon {}",
                    ::sysconf(_SC_NPROCESSORS_ONLN), o.daemon.string()));
    if (wanted("latency")) latency_section(o);
    if (wanted("startup")) startup_section(o);
    if (wanted("fanout")) fanout_section(o);
    if (wanted("storm")) storm_section(o);
    if (wanted("churn")) churn_section(o);
    if (wanted("slow")) slow_section(o);
    if (wanted("flood")) flood_section(o);
    if (wanted("idle")) idle_section(o);
    if (wanted("ratios")) {
      ratios.daemon = o.daemon;
      ratios_section(ratios);
    }
  } catch (const std::exception& e) {
    std::cerr << "load benchmark failed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
