// Fuzz target for the HTTP request path: every input is sent, byte for byte,
// to a real HttpServer over a loopback TCP connection (request heads,
// bodies, chunked bodies, several pipelined requests), the sending side is
// closed, and the answer is read until the server closes. A crash, a
// sanitizer report, an exception that ends a connection task, a server that
// neither answers nor closes within the deadline, or a server loop that no
// longer responds fails the input loudly (abort).
//
// Running it (clang 16 with libFuzzer and the address and undefined-
// behaviour sanitizers; Debian packages clang-16 and libclang-rt-16-dev):
//
//   cmake -S . -B build-fuzz -DKELVARIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
//         -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
//   cmake --build build-fuzz -j 3 --target http_request_fuzz
//   mkdir -p /tmp/http-fuzz-corpus
//   build-fuzz/kelvarin-http/http_request_fuzz /tmp/http-fuzz-corpus
//         kelvarin-http/fuzz/corpus -max_len=20000 -timeout=60 -runs=200000
//
// (each command on one line).
//
// The first directory collects what the fuzzer finds; the committed seeds
// (kelvarin-http/fuzz/corpus) are only read. Add -jobs=N -workers=N for
// parallel runs (each process starts its own server). A crash input is
// written as crash-<hash>; run the binary with that file as its only
// argument to replay it. The same seeds are replayed by the ordinary test
// kelvarin_http_fuzz_replay_tests in every build, so this file cannot rot.
#include "http_request_fuzz.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "kelvarin_api/channels.h"
#include "kelvarin_http/server.h"
#include "kelvarin_testsupport/http_client.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/recording_service.h"
#include "kelvarin_util/runtime/task.h"

namespace kelvarin_http::fuzz {
namespace {

namespace asio = boost::asio;
namespace rt = kelvarin_util::runtime;
using RunResult = std::expected<void, HttpError>;

// How long one exchange may take, and how long the loop may take to answer
// a check. Every request path ends promptly once the client has closed its
// sending side, so reaching either is a hang.
constexpr std::chrono::seconds kExchangeDeadline{20};
constexpr std::chrono::seconds kLoopDeadline{20};

class Harness {
 public:
  Harness()
      : work_(io_.get_executor()),
        service_(
            std::make_shared<kelvarin_testsupport::RecordingManagementService>(io_.get_executor())),
        shutdown_(kelvarin_api::channels::make_shutdown_flag(io_.get_executor())),
        port_(kelvarin_testsupport::http::free_tcp_port()),
        server_(std::string(kToken),
                asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                        static_cast<std::uint16_t>(port_)),
                std::chrono::seconds(5), service_) {
    // No guard around run(): an exception that leaves the loop is a finding
    // and must end the process.
    thread_ = std::thread([this] { io_.run(); });
    auto started = on_loop([this] {
      task_.emplace(rt::spawn(io_.get_executor(), "http", server_.run(shutdown_.subscribe())));
      return true;
    });
    if (!started || !kelvarin_testsupport::http::wait_for_listener("127.0.0.1", port_)) {
      std::fprintf(stderr, "http_request_fuzz: the server did not start on port %d\n", port_);
      std::abort();
    }
  }

  int port() const { return port_; }

  // Runs `fn` on the loop and returns its value; none when the loop did not
  // run it within kLoopDeadline.
  template <typename F>
  auto on_loop(F fn) -> std::optional<decltype(fn())> {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    asio::post(io_, [task] { (*task)(); });
    if (result.wait_for(kLoopDeadline) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  // Whether the server task still runs; the recorded calls are dropped on
  // the way, so that they do not pile up over millions of inputs.
  std::optional<bool> serving() {
    return on_loop([this] {
      service_->calls.clear();
      return !task_->done();
    });
  }

  bool stop() {
    auto requested = on_loop([this] {
      kelvarin_api::channels::request_shutdown(shutdown_);
      return true;
    });
    bool clean = requested.has_value();
    const auto deadline = std::chrono::steady_clock::now() + kLoopDeadline;
    while (clean) {
      auto done = on_loop([this] { return task_->done(); });
      if (!done) clean = false;
      if (!clean || *done) break;
      if (std::chrono::steady_clock::now() > deadline) clean = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (clean) {
      auto outcome =
          on_loop([this] { return asio::co_spawn(io_, task_->join(), asio::use_future); });
      clean = outcome && outcome->wait_for(kLoopDeadline) == std::future_status::ready;
      if (clean) {
        auto result = outcome->get();
        clean = result.has_value() && result->has_value();
      }
    }
    work_.reset();
    io_.stop();
    thread_.join();
    return clean;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<kelvarin_testsupport::RecordingManagementService> service_;
  kelvarin_api::channels::ShutdownFlag shutdown_;
  int port_;
  HttpServer server_;
  std::optional<rt::TaskHandle<RunResult>> task_;
  std::thread thread_;
};

// Started on first use and never destroyed: the fuzzer ends the process
// with exit(), while the loop thread runs.
Harness& harness() {
  static Harness* h = new Harness();
  return *h;
}

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A connection to the server; closed with a reset, so that millions of
// exchanges leave no ports waiting in TIME_WAIT.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      error_ = errno_text("cannot connect to the server");
    } else if (fd_ < 0) {
      error_ = errno_text("socket");
    }
  }
  ~Client() {
    if (fd_ < 0) return;
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::optional<std::string>& error() const { return error_; }

  // Sends the input while taking in what the server answers meanwhile (it
  // may answer, and stop reading, before the input is through), then
  // closes the sending side and reads until the server closes. False when
  // the deadline passed first.
  bool run(std::string_view input, std::string& answer) {
    const auto deadline = std::chrono::steady_clock::now() + kExchangeDeadline;
    bool sending = true;
    for (;;) {
      if (sending && input.empty()) {
        ::shutdown(fd_, SHUT_WR);
        sending = false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16384];
        const auto n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
          answer.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
          return true;  // the server closed the connection
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return true;  // reset by the server
        }
      }
      if (sending && (p.revents & POLLOUT)) {
        const auto n = ::send(fd_, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          input.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          sending = false;  // the server stopped reading; read what it said
        }
      }
    }
  }

 private:
  int fd_ = -1;
  std::optional<std::string> error_;
};

}  // namespace

Exchange exchange(std::string_view input) {
  Harness& h = harness();
  Exchange result;
  // Connection tasks that fail are logged at warn level.
  kelvarin_testsupport::LogCapture logs(spdlog::level::warn);
  {
    Client client(h.port());
    if (client.error()) {
      result.failure = *client.error();
      return result;
    }
    if (!client.run(input, result.answer)) {
      result.failure = "the server neither finished the answer nor closed the connection within " +
                       std::to_string(kExchangeDeadline.count()) + " s";
      return result;
    }
  }
  // A connection task that failed logs on its way out, which may come just
  // after the close the client saw: one turn of the loop lets it finish.
  auto serving = h.serving();
  if (!serving) {
    result.failure =
        "the server's loop did not respond within " + std::to_string(kLoopDeadline.count()) + " s";
  } else if (!*serving) {
    result.failure = "the server task has ended";
  } else {
    for (const auto& line : logs.lines()) {
      if (line.find("HTTP connection task failed") != std::string::npos) {
        result.failure = "a connection task failed: " + line;
        break;
      }
    }
  }
  return result;
}

int server_port() {
  return harness().port();
}

bool stop_server() {
  return harness().stop();
}

}  // namespace kelvarin_http::fuzz

// The entry point libFuzzer calls; declared here, as nothing else does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result =
      kelvarin_http::fuzz::exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  if (result.failure) {
    std::fprintf(stderr, "http_request_fuzz: %s\n", result.failure->c_str());
    std::abort();
  }
  return 0;
}
