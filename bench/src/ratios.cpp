/*
 * Measures the daemon against minimal reference programs doing the same work and prints the
 * comparison as a Markdown report. `ratios_section` runs each selected group (HTTP throughput,
 * console script CPU, socket round trips and CPU, start-up, start-up to the first answer, idle,
 * growth with entries); each group starts its own daemon, and most start a reference that is fed
 * the daemon's own reply bytes, then measure the two in alternating turns. CPU comes from process
 * samples taken before and after each turn, minus the process's idle rate over that turn. Each
 * group yields `Row`s for the table and may add prose notes printed after it.
 */
#include "kelvarin_bench/ratios.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kelvarin_bench/bench_config.h"
#include "kelvarin_bench/daemon_run.h"
#include "kelvarin_bench/line_client.h"
#include "kelvarin_bench/proc_text.h"
#include "kelvarin_bench/ratio_table.h"
#include "kelvarin_bench/raw_http_client.h"
#include "kelvarin_bench/reference_protocol.h"
#include "kelvarin_bench/reference_run.h"
#include "kelvarin_bench/stats.h"

namespace kelvarin_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ratio_table::Basis;
using ratio_table::Bound;
using ratio_table::Goal;
using ratio_table::Row;

// The report goes to standard output, and progress lines go to standard error with a "  .. "
// prefix, which keeps them out of the report.
void say(const std::string& text) {
  std::cout << text << std::endl;
}
void note(const std::string& text) {
  std::cerr << "  .. " << text << std::endl;
}

// Fractional milliseconds, e.g. 1,500,000 ns gives 1.5.
double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Every sample used for a figure passes through here, so a process that exits mid-measurement
// aborts the whole section with an error naming it.
ProcessSample sample(pid_t pid, const char* who) {
  auto s = sample_process(pid);
  if (!s) throw std::runtime_error(fmt::format("the {} went away", who));
  return *s;
}

// CPU seconds per second that the daemon and the reference spend with no
// request at all (the daemon's tick), over two quiet seconds.
std::pair<double, double> idle_rates(pid_t daemon, pid_t reference) {
  // The clock starts before the first samples, so the divisor is slightly over 2 s; e.g. 0.004 CPU
  // seconds over 2.001 s gives about 0.002, i.e. 0.2 % of a core.
  const auto start = Clock::now();
  const auto daemon0 = sample(daemon, "daemon");
  const auto reference0 = sample(reference, "reference");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {(sample(daemon, "daemon").run_seconds - daemon0.run_seconds) / seconds,
          (sample(reference, "reference").run_seconds - reference0.run_seconds) / seconds};
}

// Runs `measure(true)` for the daemon and `measure(false)` for the
// reference, `rounds` times each, the order swapped every round so that
// neither side always comes second.
template <typename Measure>
void interleave(int rounds, Measure&& measure) {
  // With 3 rounds the order is daemon then reference, reference then daemon, daemon then
  // reference, so an odd count lets the daemon go first once more.
  for (int r = 0; r < rounds; ++r) {
    const bool daemon_first = r % 2 == 0;
    measure(daemon_first);
    measure(!daemon_first);
  }
}

// ---- HTTP throughput ----

struct Throughput {
  std::uint64_t requests = 0;
  double seconds = 0;
  // Zero rather than a division by zero when no time was measured.
  double per_second() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

// `clients` keep-alive connections, each sending `request` back to back for
// `seconds`.
Throughput http_load(std::uint16_t port, const std::string& request, int clients, double seconds) {
  // All connection objects exist before any thread starts and before `start` is taken, so building
  // them stays outside the timed span.
  std::vector<std::unique_ptr<RawHttpClient>> connections;
  for (int c = 0; c < clients; ++c)
    connections.push_back(std::make_unique<RawHttpClient>(port, request));
  std::atomic<std::uint64_t> done = 0;
  std::mutex error_mutex;
  std::string error;
  Clock::time_point start, deadline;
  // The threads block on this latch, and `start` and `deadline` are written only after the threads
  // exist; the latch's count_down/wait pair is what makes those writes visible to the threads
  // before they read `deadline`.
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      go.wait();
      std::uint64_t mine = 0;
      try {
        auto& connection = *connections[static_cast<std::size_t>(c)];
        // An exchange begun before the deadline still counts when it ends after it; `elapsed` is
        // taken after every join, so that overshoot is in the divisor too.
        while (Clock::now() < deadline) {
          const unsigned status = connection.exchange();
          if (status != 200) throw std::runtime_error(fmt::format("HTTP status {}", status));
          ++mine;
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(error_mutex);
        error = e.what();
      }
      done += mine;
    });
  }
  start = Clock::now();
  deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go.count_down();
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (!error.empty()) throw std::runtime_error("HTTP load: " + error);
  return Throughput{done.load(), elapsed};
}

// The daemon's HTTP port, once it accepts.
std::uint16_t http_port_of(DaemonRun& run) {
  // Requires the run's options to carry an HTTP port.
  const auto port = *run.options().http_port;
  // The HTTP listener may open a moment after the socket.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Polls every millisecond; after 30 s, or as soon as the daemon has exited, throws with the
  // daemon's log attached.
  while (!tcp_port_accepts(port)) {
    if (Clock::now() > deadline || !run.running()) {
      throw std::runtime_error("the daemon's HTTP API does not listen:\n" + run.log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

// Starts the Beast reference, answering every request with `response`;
// its port once it accepts.
std::uint16_t start_http_reference(ReferenceRun& reference, const RatioOptions& o,
                                   const std::string& response) {
  // The reference is given a file holding the full response, headers included, and a readiness
  // check that its port accepts.
  const fs::path response_file = reference.dir() / "response.http";
  std::ofstream(response_file, std::ios::binary) << response;
  const auto port = free_port();
  reference.start({o.http_reference.string(), std::to_string(port), response_file.string()},
                  [&] { return tcp_port_accepts(port); });
  return port;
}

// One row per entry count: the daemon's `service_state` answer is fetched once, and those exact
// bytes become the reference's answer. The reference's reply is then compared byte for byte, so
// both sides ship the same payload. The goal is a throughput ratio: at 100 entries, 8,000 req/s
// against 10,000 gives 0.80, which just meets 0.8; above 100 entries, 0.5 suffices.
Row http_row(const RatioOptions& o, std::size_t entries) {
  note(fmt::format("ratios: HTTP service_state, {} entries, {} clients", entries, o.http_clients));
  DaemonRun run(o.daemon, bench_config(entries));
  run.start();
  const auto port = http_port_of(run);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the daemon's first work
  const std::string request = rpc_request("service_state", run.options().http_token);

  std::string daemon_bytes;
  if (const auto status = RawHttpClient(port, request).exchange(&daemon_bytes); status != 200) {
    throw std::runtime_error(fmt::format("the daemon answered service_state with {}", status));
  }
  ReferenceRun reference;
  const auto reference_port = start_http_reference(reference, o, daemon_bytes);
  std::string reference_bytes;
  RawHttpClient(reference_port, request).exchange(&reference_bytes);
  if (reference_bytes != daemon_bytes) {
    throw std::runtime_error("the HTTP reference does not send the daemon's bytes");
  }

  // A 0.2 s warm-up per side before the timed rounds; its throughput is discarded.
  http_load(port, request, o.http_clients, 0.2);  // warm-up
  http_load(reference_port, request, o.http_clients, 0.2);
  Throughput daemon, ref;
  interleave(o.rounds, [&](bool is_daemon) {
    const auto t =
        http_load(is_daemon ? port : reference_port, request, o.http_clients, o.http_seconds);
    auto& total = is_daemon ? daemon : ref;
    total.requests += t.requests;
    total.seconds += t.seconds;
  });
  if (!run.running()) throw std::runtime_error("the daemon died:\n" + run.log());
  return Row{fmt::format("HTTP `service_state`, {} entries, {} clients ({} KiB)", entries,
                         o.http_clients, daemon_bytes.size() / 1024),
             daemon.per_second(),
             ref.per_second(),
             "req/s",
             Goal{Basis::kRatio, Bound::kAtLeast, entries <= 100 ? 0.8 : 0.5},
             0};
}

// ---- console files: without a token against with one ----

// The body of a whole response as RawHttpClient stored it.
std::string_view body_of(std::string_view response) {
  // An empty view when the header end is missing, which the non-empty check in `console_rows` then
  // rejects.
  const auto end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view() : response.substr(end + 4);
}

// One side of the console rows: its CPU (idle cost taken out), responses
// and time.
struct ConsoleSide {
  double cpu_seconds = 0;
  std::uint64_t responses = 0;
  double seconds = 0;
  double cpu_us_per_response() const {
    return responses > 0 ? cpu_seconds * 1e6 / static_cast<double>(responses) : 0;
  }
  double per_second() const { return seconds > 0 ? static_cast<double>(responses) / seconds : 0; }
};

// The console's largest script, asked for by `clients`
// keep-alive clients with no token (a browser loading the console) and with
// the administrator's token (the same bytes to an authorised client), and
// sent by the HTTP reference from the daemon's own response bytes; in
// turns, the order rotated every round. One row per encoding: the gzip form
// a browser gets, and the plain one.
std::vector<Row> console_rows(const RatioOptions& o, std::vector<std::string>& notes) {
  // A 10-entry daemon is enough here: the rows measure serving a static script, not the policy.
  DaemonRun run(o.daemon, bench_config(10));
  run.start();
  const auto port = http_port_of(run);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the daemon's first work
  // The largest of the scripts index.html names (the shared chunk of the
  // console's screens).
  std::string index;
  if (RawHttpClient(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").exchange(&index) != 200) {
    throw std::runtime_error("the daemon does not serve the console's index.html");
  }
  std::string script;
  std::size_t script_size = 0;
  // Each occurrence of "/static/js/" yields a path cut at the next quote or '?', dropping any
  // query. The largest wins, judged by the whole response size, headers included; with no such
  // script the section throws.
  for (auto at = index.find("/static/js/"); at != std::string::npos;
       at = index.find("/static/js/", at + 1)) {
    const std::string path = index.substr(at, index.find_first_of("\"?", at) - at);
    std::string bytes;
    if (RawHttpClient(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                .exchange(&bytes) == 200 &&
        bytes.size() > script_size) {
      script = path;
      script_size = bytes.size();
    }
  }
  if (script.empty()) throw std::runtime_error("no script in the console's index.html");

  std::vector<Row> rows;
  // The gzip form is measured first, then the plain one; each pass yields one row and one note.
  for (const bool gzip : {true, false}) {
    note(fmt::format("ratios: console script {}{}, {} clients, without and with a token", script,
                     gzip ? " (gzip)" : "", o.console_clients));
    const std::string head = "GET " + script + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             (gzip ? "Accept-Encoding: gzip\r\n" : "");
    const std::string public_request = head + "\r\n";
    const std::string authorised_request =
        head + "Authorization: Bearer " + run.options().http_token + "\r\n\r\n";
    std::string public_bytes, authorised_bytes;
    if (RawHttpClient(port, public_request).exchange(&public_bytes) != 200 ||
        RawHttpClient(port, authorised_request).exchange(&authorised_bytes) != 200) {
      throw std::runtime_error("the daemon does not serve " + script);
    }
    // Both requests must yield the same non-empty body, so the token and no-token figures compare
    // the same bytes.
    if (body_of(public_bytes) != body_of(authorised_bytes) || body_of(public_bytes).empty()) {
      throw std::runtime_error("the daemon sends other bytes with a token than without");
    }
    // The encoding request must be honoured either way: a gzip answer to a plain request fails
    // too.
    if (gzip != (public_bytes.find("Content-Encoding: gzip") != std::string::npos)) {
      throw std::runtime_error("the script's encoding is not the one asked for");
    }

    ReferenceRun reference;
    const auto reference_port = start_http_reference(reference, o, public_bytes);

    // What each costs per second without requests.
    const auto [daemon_idle_rate, reference_idle_rate] = idle_rates(run.pid(), reference.pid());

    struct Side {
      const char* name;
      std::uint16_t port;
      const std::string* request;
      pid_t pid;
      double idle_rate;
      ConsoleSide total;
    };
    // Three sides share two processes: the daemon is loaded once without and once with the token,
    // and the reference sends the public response bytes.
    std::array<Side, 3> sides{
        Side{"daemon without a token", port, &public_request, run.pid(), daemon_idle_rate, {}},
        Side{"daemon with a token", port, &authorised_request, run.pid(), daemon_idle_rate, {}},
        Side{
            "reference", reference_port, &public_request, reference.pid(), reference_idle_rate, {}},
    };
    for (auto& side : sides)
      http_load(side.port, *side.request, o.console_clients, 0.2);  // warm-up
    for (int r = 0; r < o.rounds; ++r) {
      for (std::size_t k = 0; k < sides.size(); ++k) {
        // The start rotates each round: round 0 runs sides 0, 1, 2, round 1 runs 1, 2, 0 and round
        // 2 runs 2, 0, 1, so each side takes each position in turn.
        auto& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
        const auto before = sample(side.pid, side.name);
        const auto t = http_load(side.port, *side.request, o.console_clients, o.http_seconds);
        const auto after = sample(side.pid, side.name);
        // Idle cost is removed per turn: 0.50 s of CPU over a 2 s turn at an idle rate of 0.002
        // leaves 0.496 s charged to the responses.
        side.total.cpu_seconds +=
            after.run_seconds - before.run_seconds - side.idle_rate * t.seconds;
        side.total.responses += t.requests;
        side.total.seconds += t.seconds;
      }
    }
    if (!run.running()) throw std::runtime_error("the daemon died:\n" + run.log());
    const auto& without = sides[0].total;
    const auto& with = sides[1].total;
    const auto& ref = sides[2].total;
    const std::string what = fmt::format("`{}`{} ({:.0f} KiB)", script, gzip ? " gzip" : "",
                                         static_cast<double>(public_bytes.size()) / 1024);
    // The table row compares the daemon with itself, without the token against with it (goal: at
    // most 1.2×); the reference's figures go only into the note.
    rows.push_back(Row{fmt::format("CPU per console response without a token, {}, {} clients "
                                   "(reference: the same bytes with the token)",
                                   what, o.console_clients),
                       without.cpu_us_per_response(), with.cpu_us_per_response(), "us",
                       Goal{Basis::kRatio, Bound::kAtMost, 1.2}, 1});
    notes.push_back(fmt::format(
        "Console {}, {} keep-alive clients: without a token {:.0f} responses/s at {:.1f} us of "
        "CPU each; with the token {:.0f}/s at {:.1f} us; the HTTP reference sending the same "
        "bytes {:.0f}/s at {:.1f} us (without a token ÷ reference: {:.2f}).",
        what, o.console_clients, without.per_second(), without.cpu_us_per_response(),
        with.per_second(), with.cpu_us_per_response(), ref.per_second(), ref.cpu_us_per_response(),
        ref.cpu_us_per_response() > 0 ? without.cpu_us_per_response() / ref.cpu_us_per_response()
                                      : 0));
  }
  return rows;
}

// ---- socket round trips and CPU ----

// A connection pool's request, timed; throws on an error answer.
double timed_call(ClientPool& pool, const std::string& method) {
  // Only a reply whose text holds `"result":{"err"` is passed to `ok_result`; the return value is
  // the round trip in milliseconds.
  const auto reply = pool.call(method);
  if (reply.line.find(R"("result":{"err")") != std::string::npos) ok_result(reply);
  return ms(reply.round_trip);
}

std::vector<Row> socket_rows(const RatioOptions& o, std::vector<std::string>& notes) {
  note("ratios: socket ping round trips and CPU per request");
  DaemonRun run(o.daemon, bench_config(o.idle_entries));
  run.start();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the daemon's first work
  LineClient daemon_client(run.socket_path());
  // The first ping carries request id 1, so `reply_template` can split its reply around "1" into
  // the text before and after the id, which the reference wraps around each request's own id.
  const auto first = daemon_client.call("ping");  // request id 1
  const auto second = daemon_client.call("ping");
  const auto reply = reference_protocol::reply_template(first.line + "\n", "1");
  if (!reply) throw std::runtime_error("unexpected ping reply: " + first.line);

  ReferenceRun reference;
  const fs::path socket = reference.dir() / "reference.sock";
  reference.start({o.line_reference.string(), socket.string(), reply->before, reply->after},
                  [&] { return unix_socket_accepts(socket); });
  {
    LineClient check(socket);
    check.call("ping");
    // The check connection's second ping (id 2) must match the daemon's second reply exactly,
    // which shows that the reference puts each request's id into its reply.
    if (check.call("ping").line != second.line) {
      throw std::runtime_error("the line reference does not answer with the daemon's bytes");
    }
  }

  // Enough connections that none meets the daemon's per-client rate limit.
  ClientPool daemon_pool(run.socket_path(), 40), reference_pool(socket, 40);
  for (int i = 0; i < 40; ++i) {
    timed_call(daemon_pool, "ping");
    timed_call(reference_pool, "ping");
  }
  // What each costs per second with no request at all (the daemon's tick),
  // taken out of the CPU per request below: the pool's pauses for the rate
  // limit would otherwise charge it to the requests.
  const auto [daemon_idle_rate, reference_idle_rate] = idle_rates(run.pid(), reference.pid());

  std::vector<double> daemon_trips, reference_trips;
  double daemon_cpu = 0, reference_cpu = 0, daemon_idle = 0, reference_idle = 0;
  // Each turn times `pings_per_round` pings one after another. Its CPU, minus idle rate × turn
  // length, goes into the per-request figure, while the idle part is summed separately so the note
  // can show the figure with it left in.
  interleave(o.rounds, [&](bool is_daemon) {
    auto& pool = is_daemon ? daemon_pool : reference_pool;
    const pid_t pid = is_daemon ? run.pid() : reference.pid();
    const char* who = is_daemon ? "daemon" : "reference";
    auto& trips = is_daemon ? daemon_trips : reference_trips;
    const auto start = Clock::now();
    const auto before = sample(pid, who);
    for (int i = 0; i < o.pings_per_round; ++i) trips.push_back(timed_call(pool, "ping"));
    const auto after = sample(pid, who);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double idle = (is_daemon ? daemon_idle_rate : reference_idle_rate) * seconds;
    (is_daemon ? daemon_cpu : reference_cpu) += after.run_seconds - before.run_seconds - idle;
    (is_daemon ? daemon_idle : reference_idle) += idle;
  });
  // E.g. 5 rounds of 2,000 pings gives 10,000 requests per side, the divisor for every per-ping
  // CPU figure.
  const double requests = static_cast<double>(o.rounds) * o.pings_per_round;
  notes.push_back(fmt::format(
      "CPU per socket `ping` with the idle cost left in: daemon {:.1f} us, reference {:.1f} us "
      "(idle: daemon {:.3f} %, reference {:.3f} % of a core).",
      (daemon_cpu + daemon_idle) * 1e6 / requests,
      (reference_cpu + reference_idle) * 1e6 / requests, 100 * daemon_idle_rate,
      100 * reference_idle_rate));
  const auto d = stats::summarize(std::move(daemon_trips));
  const auto r = stats::summarize(std::move(reference_trips));
  // Round trips are in milliseconds, so ×1000 gives microseconds; goals: p50 at most 1.5× the
  // reference, CPU at most 2×.
  return {
      Row{"socket `ping` p50", d.p50 * 1000, r.p50 * 1000, "us",
          Goal{Basis::kRatio, Bound::kAtMost, 1.5}, 1},
      Row{"CPU per socket `ping` (all threads, schedstat, idle cost taken out)",
          daemon_cpu * 1e6 / requests, reference_cpu * 1e6 / requests, "us",
          Goal{Basis::kRatio, Bound::kAtMost, 2}, 1},
  };
}

// ---- start-up ----

Row startup_row(const RatioOptions& o) {
  // The daemon side records the duration `run.start()` returns; the reference is an epoll server
  // with an empty prefix and a bare newline as its reply template. The goal is absolute: the
  // daemon's p50 under 100 ms, with the reference shown only for scale.
  note(fmt::format("ratios: start-up with {} entries, {} runs", o.startup_entries, o.startup_runs));
  std::vector<double> daemon, reference;
  interleave(o.startup_runs, [&](bool is_daemon) {
    if (is_daemon) {
      DaemonRun run(o.daemon, bench_config(o.startup_entries));
      daemon.push_back(ms(run.start()));
      return;
    }
    ReferenceRun ref;
    const fs::path socket = ref.dir() / "reference.sock";
    reference.push_back(ms(ref.start({o.line_reference.string(), socket.string(), "", "\n"},
                                     [&] { return unix_socket_accepts(socket); })));
  });
  return Row{fmt::format("start-up to listening, {} entries (p50 of {})", o.startup_entries,
                         o.startup_runs),
             stats::summarize(std::move(daemon)).p50,
             stats::summarize(std::move(reference)).p50,
             "ms",
             Goal{Basis::kDaemon, Bound::kBelow, 100},
             1};
}

// ---- start-up to the first answered ping, against parsing the same file ----

// Whether `socket` accepts and answers a ping now.
bool answers_ping(const fs::path& socket) {
  if (!unix_socket_accepts(socket)) return false;
  LineClient client(socket);
  client.call("ping");
  return true;
}

// Exec to the first answered ping, the daemon on a generated file of
// `entries` entries with the machine's own sound and backlight tools on its
// PATH, the reference reading and parsing the very same file with the TOML
// library before it listens. Both answer the same bytes.
Row answering_row(const RatioOptions& o, std::size_t entries, std::vector<std::string>& notes) {
  note(fmt::format("ratios: start-up to the first answered ping with {} entries, {} runs", entries,
                   o.answering_runs));
  // The daemon's reply to a ping, for the reference to answer with.
  std::optional<reference_protocol::ReplyTemplate> reply;
  std::string sound;
  {
    DaemonRun run(o.daemon, bench_config(entries));
    run.start();
    LineClient client(run.socket_path());
    const auto first = client.call("ping");  // request id 1
    reply = reference_protocol::reply_template(first.line + "\n", "1");
    if (!reply) throw std::runtime_error("unexpected ping reply: " + first.line);
    run.stop();
    sound = run.log().find("No sound backend detected") != std::string::npos
                ? "no sound tool answered its probe (no sound server ran)"
                : "a sound tool answered its probe";
  }
  std::vector<double> daemon, reference;
  interleave(o.answering_runs, [&](bool is_daemon) {
    // A daemon run is built on both sides: the reference side never starts it and uses only its
    // generated config.toml, so both read an identical file.
    DaemonRun run(o.daemon, bench_config(entries));
    if (is_daemon) {
      const auto listening = run.start();
      const auto before = Clock::now();
      LineClient client(run.socket_path());
      client.call("ping");
      // Daemon time is its start-up to listening plus the connect and first ping made after it.
      daemon.push_back(ms(listening + (Clock::now() - before)));
      return;
    }
    // The daemon's directory only lends its configuration file.
    ReferenceRun ref;
    const fs::path socket = ref.dir() / "reference.sock";
    reference.push_back(ms(ref.start({o.line_reference.string(), socket.string(), reply->before,
                                      reply->after, (run.dir() / "config.toml").string()},
                                     [&] { return answers_ping(socket); })));
  });
  notes.push_back(fmt::format(
      "Start-up to the first answered `ping`, {} entries: with the machine's wpctl, pactl, amixer "
      "and brightnessctl on the daemon's PATH; {}.",
      entries, sound));
  return Row{fmt::format("start-up to the first answered `ping`, {} entries, against parsing the "
                         "same file with toml++ (p50 of {})",
                         entries, o.answering_runs),
             stats::summarize(std::move(daemon)).p50,
             stats::summarize(std::move(reference)).p50,
             "ms",
             Goal{Basis::kRatio, Bound::kAtMost, 2.5},
             1};
}

// ---- idle ----

// Wake-ups (voluntary switches) of each thread of `pid` by thread id, with
// its name.
std::map<std::string, std::pair<std::string, std::uint64_t>> thread_wakeups(pid_t pid) {
  // Reads each thread's status and comm under /proc/<pid>/task. An iteration error ends the
  // listing silently, and a thread without a parsable voluntary-switch count is left out; keys are
  // thread ids as text.
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  std::error_code error;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    std::ifstream status_file(it->path() / "status"), comm_file(it->path() / "comm");
    std::stringstream status;
    status << status_file.rdbuf();
    std::string name;
    std::getline(comm_file, name);
    const auto switches = proc_text::voluntary_switches(status.str());
    if (switches) out[it->path().filename().string()] = {name, *switches};
  }
  return out;
}

// "kelvarind 10.0/s, kelvarind 9.6/s": the daemon's wake-ups by thread,
// busiest first, threads that did not wake left out.
std::string wakeups_by_thread(
    const std::map<std::string, std::pair<std::string, std::uint64_t>>& before,
    const std::map<std::string, std::pair<std::string, std::uint64_t>>& after, double seconds) {
  // A thread new since `before` counts from zero, and one gone by `after` is omitted; e.g. 20
  // switches over 2 s gives 10.0/s. Reverse sorting puts the busiest first, with ties ordered by
  // descending label.
  std::vector<std::pair<double, std::string>> rates;
  for (const auto& [tid, named] : after) {
    const auto was = before.find(tid);
    const std::uint64_t from = was == before.end() ? 0 : was->second.second;
    if (named.second > from) {
      rates.emplace_back(static_cast<double>(named.second - from) / seconds,
                         fmt::format("{} (tid {})", named.first, tid));
    }
  }
  std::sort(rates.rbegin(), rates.rend());
  std::string out;
  for (const auto& [rate, who] : rates) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {:.1f}/s", who, rate);
  }
  return out.empty() ? "none" : out;
}

std::vector<Row> idle_rows(const RatioOptions& o, std::vector<std::string>& notes) {
  note(fmt::format("ratios: idle with {} entries, {} s", o.idle_entries, o.idle_seconds));
  DaemonRun run(o.daemon, bench_config(o.idle_entries));
  run.start();
  ReferenceRun reference;
  // The idle reference is given a readiness check that is always true.
  reference.start({o.idle_reference.string()}, [] { return true; });
  // Both at once over the same seconds: the fairest interleaving there is.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
  // Daemon and reference are sampled over the same wall-clock span rather than in turns.
  const auto threads0 = thread_wakeups(run.pid());
  const auto d0 = sample(run.pid(), "daemon");
  const auto r0 = sample(reference.pid(), "reference");
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  const auto d1 = sample(run.pid(), "daemon");
  const auto r1 = sample(reference.pid(), "reference");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  notes.push_back("The idle daemon's wake-ups by thread: " +
                  wakeups_by_thread(threads0, thread_wakeups(run.pid()), seconds) + ".");
  auto per_second = [&](std::uint64_t a, std::uint64_t b) {
    return static_cast<double>(b - a) / seconds;
  };
  // Idle CPU may be up to 2× the reference's. Wake-ups must be within 5 % of the reference, which
  // wakes every 100 ms (about 10/s), so about 10.5/s at most.
  return {
      Row{fmt::format("idle CPU, {} entries (% of a core)", o.idle_entries),
          100 * (d1.run_seconds - d0.run_seconds) / seconds,
          100 * (r1.run_seconds - r0.run_seconds) / seconds, "%",
          Goal{Basis::kRatio, Bound::kAtMost, 2}, 3},
      Row{fmt::format("idle wake-ups/s, {} entries", o.idle_entries),
          per_second(d0.wakeups, d1.wakeups), per_second(r0.wakeups, r1.wakeups), "/s",
          Goal{Basis::kRatio, Bound::kAtMost, 1.05}, 1},
  };
}

// ---- growth with the number of entries ----

Row scale_row(const RatioOptions& o) {
  // Both daemons run at once, so the alternating requests below share the same machine load; the
  // large one is started with a larger argument to `start`.
  note(fmt::format("ratios: service_state at {} and {} entries", o.scale_small, o.scale_large));
  DaemonRun small(o.daemon, bench_config(o.scale_small));
  DaemonRun large(o.daemon, bench_config(o.scale_large));
  small.start();
  large.start(std::chrono::seconds(120));
  ClientPool small_pool(small.socket_path(), 40), large_pool(large.socket_path(), 40);
  // 40 pings per pool to warm the connections, then a 2 s pause and 10 untimed `service_state`
  // calls per side before sampling.
  for (int i = 0; i < 40; ++i) {
    timed_call(small_pool, "ping");
    timed_call(large_pool, "ping");
  }
  // The first requests after start-up meet the daemon's own first work
  // (with 10,000 entries for a few seconds).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int i = 0; i < 10; ++i) {
    timed_call(small_pool, "service_state");
    timed_call(large_pool, "service_state");
  }
  // Request by request in turn: a short request is hit by a moment of load
  // as much as a long one next to it.
  std::vector<double> small_trips, large_trips;
  // Even rounds query the large daemon first. The reference column is the small daemon, so the
  // goal, at most 11×, bounds how `service_state` latency grows from the small entry count to the
  // large one.
  interleave(o.scale_samples, [&](bool is_large) {
    (is_large ? large_trips : small_trips)
        .push_back(timed_call(is_large ? large_pool : small_pool, "service_state"));
  });
  return Row{fmt::format("socket `service_state` p50, {} entries (reference: the daemon at {}, "
                         "{} requests each, in turn)",
                         o.scale_large, o.scale_small, o.scale_samples),
             stats::summarize(std::move(large_trips)).p50,
             stats::summarize(std::move(small_trips)).p50,
             "ms",
             Goal{Basis::kRatio, Bound::kAtMost, 11},
             2};
}

// The first three fields of /proc/loadavg.
std::string load_average() {
  // E.g. "0.52 0.48 0.40"; when the file can't be read, the result is just two spaces.
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

// An empty `o.rows` selects every group; otherwise only the named ones run, always in this fixed
// order. The load average is read once before the measurements and once after, when the method
// paragraph is formatted, bracketing the whole run.
void ratios_section(const RatioOptions& o) {
  const std::string load_before = load_average();
  auto wanted = [&](const char* row) { return o.rows.empty() || o.rows.contains(row); };
  std::vector<Row> rows;
  if (wanted("http")) {
    for (std::size_t n : o.http_sizes) rows.push_back(http_row(o, n));
  }
  std::vector<std::string> notes;
  if (wanted("console")) {
    for (auto& row : console_rows(o, notes)) rows.push_back(std::move(row));
  }
  if (wanted("socket")) {
    for (auto& row : socket_rows(o, notes)) rows.push_back(std::move(row));
  }
  if (wanted("startup")) rows.push_back(startup_row(o));
  if (wanted("answering")) {
    for (std::size_t n : o.answering_sizes) rows.push_back(answering_row(o, n, notes));
  }
  if (wanted("idle")) {
    for (auto& row : idle_rows(o, notes)) rows.push_back(std::move(row));
  }
  if (wanted("scale")) rows.push_back(scale_row(o));

  say("\n## The daemon beside references that do the least the same work can cost\n");
  say(fmt::format(
      "Measured in one run, interleaved: {} rounds per figure, daemon and reference taking turns "
      "(the order swapped every round); idle: both over the same {} s. References: a one-thread "
      "Beast HTTP/1.1 server sending the daemon's own `service_state` response bytes; a "
      "one-thread epoll line server answering each line with the daemon's own `ping` reply "
      "(its request id put in); a process waking every 100 ms; for start-up, the epoll server "
      "from exec to listening. HTTP: {} keep-alive clients, {:.1f} s per round and side. CPU: "
      "time on a CPU of all threads (schedstat) over {} pings per side, less each process's "
      "CPU per second of the 2 s before without requests (the daemon's tick) times the "
      "rounds' length. "
      "Wake-ups: voluntary context switches of all threads; their goal: as often as the "
      "100 ms reference, within 5 %. Load average before: {}; after: {}.\n",
      o.rounds, o.idle_seconds, o.http_clients, o.http_seconds, o.rounds * o.pings_per_round,
      load_before, load_average()));
  std::cout << ratio_table::render(rows) << std::flush;
  for (const auto& text : notes) say("\n" + text);
}

}  // namespace kelvarin_bench
