// Beast lives in this one file: it is costly to compile.
#include "kelvarin_bench/http_client.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>
#include <vector>

namespace kelvarin_bench {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

}  // namespace

// ---- RPC ----

struct HttpRpcClient::Impl {
  // The constructor connects synchronously, so a refused or failed connect throws out of
  // HttpRpcClient's constructor and no object is made. `io` is declared before `stream` on
  // purpose: members are built in declaration order, and `stream(io)` needs a constructed context.
  Impl(std::uint16_t port, std::string token) : stream(io), token(std::move(token)) {
    stream.connect(loopback(port));
    // Turning off Nagle's algorithm lets a small request leave at once instead of waiting on an
    // earlier segment's acknowledgement, which would otherwise add delay to each measured round
    // trip.
    stream.socket().set_option(tcp::no_delay(true));
  }
  // The context is never run: the stream is used only through blocking calls, which need no
  // running context.
  asio::io_context io;
  beast::tcp_stream stream;
  // This buffer lasts across calls because http::read may pull in bytes beyond the end of one
  // response; on this keep-alive connection they belong to the next reply and must not be dropped.
  beast::flat_buffer buffer;
  std::string token;
};

HttpRpcClient::HttpRpcClient(std::uint16_t port, std::string token)
    : impl_(std::make_unique<Impl>(port, std::move(token))) {}

// Shutdown errors are ignored, for example when the server has already closed. The socket itself
// is released when `impl_` and its stream are destroyed.
HttpRpcClient::~HttpRpcClient() {
  beast::error_code ignored;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Sends one POST and blocks until the whole response is parsed. The body is {"method":…} with
// "params" added only when `params` is not null. Transport errors throw, but a non-200 status is
// simply handed back in the reply, so callers must check `status`.
HttpRpcClient::Reply HttpRpcClient::call(const std::string& method, const nlohmann::json& params) {
  nlohmann::json body = {{"method", method}};
  if (!params.is_null()) body["params"] = params;
  // 11 is Beast's encoding of HTTP/1.1.
  http::request<http::string_body> req{http::verb::post, "/api/v1/rpc", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + impl_->token);
  req.set(http::field::content_type, "application/json");
  // Keep-alive lets every call reuse the one connection; if the server closes it, the next write
  // or read throws.
  req.keep_alive(true);
  req.body() = body.dump();
  // Sets Content-Length from the body just assigned, so the server knows where the request ends.
  req.prepare_payload();

  // The clock starts after the JSON is serialized, so the round trip covers the write, the
  // server's work and the read.
  const auto sent = Clock::now();
  http::write(impl_->stream, req);
  http::response<http::string_body> res;
  http::read(impl_->stream, impl_->buffer, res);
  return Reply{res.result_int(), std::move(res.body()), Clock::now() - sent};
}

// ---- event stream ----

namespace {

// Subscribes to the event endpoint and reads its stream asynchronously on the caller's io_context.
// Each "data: " line goes to `on_data_` with its arrival times. enable_shared_from_this lets the
// coroutine and the posted close hold the object alive after the caller drops its pointer.
class BeastSse final : public SseSubscriber, public std::enable_shared_from_this<BeastSse> {
 public:
  BeastSse(asio::io_context& io, OnData on_data, std::function<void()> on_open,
           std::function<void(std::string)> on_error)
      : stream_(io),
        on_data_(std::move(on_data)),
        on_open_(std::move(on_open)),
        on_error_(std::move(on_error)) {}

  // The object must already be owned by a shared_ptr here, since shared_from_this needs an owner;
  // `start` ensures this. The coroutine is detached, so failures reach the caller only through
  // `on_error_`.
  void begin(std::uint16_t port, std::string token) {
    asio::co_spawn(stream_.get_executor(), run(shared_from_this(), port, std::move(token)),
                   asio::detached);
  }

  // `closed_` is set before the socket is torn down. The read that then fails in the coroutine
  // therefore ends quietly rather than reporting an error. The teardown is posted to the stream's
  // executor instead of touching the socket on the caller's thread.
  void close() override {
    closed_ = true;
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.socket().close(ignored);
    });
  }

 private:
  // Static, taking `self` by value: the shared_ptr lives in the coroutine frame, so the object
  // outlives every await. Any exception, including the non-200 one below, is reported unless
  // close() came first.
  static asio::awaitable<void> run(std::shared_ptr<BeastSse> self, std::uint16_t port,
                                   std::string token) {
    try {
      co_await self->read_stream(port, std::move(token));
    } catch (const std::exception& e) {
      if (!self->closed_) self->on_error_(e.what());
    }
  }

  // Runs in this order: connect, send the GET, read the header, check for 200, signal `on_open_`,
  // then read the body piece by piece until the parser reports the end.
  asio::awaitable<void> read_stream(std::uint16_t port, std::string token) {
    co_await stream_.async_connect(loopback(port), asio::use_awaitable);
    stream_.socket().set_option(tcp::no_delay(true));
    http::request<http::empty_body> req{http::verb::get, "/api/v1/events", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::accept, "text/event-stream");
    co_await http::async_write(stream_, req, asio::use_awaitable);

    beast::flat_buffer buffer;
    // A buffer_body parser writes body bytes into memory the caller points it at, rather than
    // keeping them. Lifting the body limit stops an endless event stream from tripping Beast's
    // default limit.
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream_, buffer, parser, asio::use_awaitable);
    if (parser.get().result_int() != 200) {
      throw std::runtime_error("event stream answered " +
                               std::to_string(parser.get().result_int()));
    }
    // `on_open_` fires only after a 200 header, so a caller counting opens knows the stream is
    // really established.
    on_open_();

    std::string pending;
    // One 64 KiB chunk is reused for every read, and its bytes are copied into `pending` before
    // the next read.
    std::vector<char> chunk(1 << 16);
    while (!parser.is_done()) {
      // Each pass points the body at the whole chunk again. After the read, `size` holds the space
      // left unused, so the bytes received are chunk.size() minus it: 65536 - 65436 = 100 bytes.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      beast::error_code ec;
      // read_some: hand over what has come, not wait for a full buffer.
      co_await http::async_read_some(stream_, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
      // need_buffer only means the parser filled the chunk and wants a fresh one, and the loop
      // gives it one. Any other error is either the expected result of close() or a real failure.
      if (ec && ec != http::error::need_buffer) {
        if (closed_) co_return;
        throw beast::system_error(ec);
      }
      // Both clocks are read once per read, so every line that arrived in the same read shares one
      // arrival time.
      const auto arrived = Clock::now();
      const auto arrived_wall = std::chrono::system_clock::now();
      // `pending` keeps a line cut off at the end of the previous read, so a line split across
      // reads is joined before it is parsed.
      pending.append(chunk.data(), chunk.size() - parser.get().body().size);
      std::size_t start = 0;
      for (auto end = pending.find('\n'); end != std::string::npos;
           end = pending.find('\n', start)) {
        std::string_view line(pending.data() + start, end - start);
        // The view points into `pending` and is valid only during the callback, because `pending`
        // is erased and appended afterwards. The 6 skips the "data: " prefix.
        if (line.starts_with("data: ")) on_data_(line.substr(6), arrived, arrived_wall);
        start = end + 1;
      }
      // Drops every complete line and keeps only the unfinished tail after the last newline.
      pending.erase(0, start);
    }
  }

  beast::tcp_stream stream_;
  OnData on_data_;
  std::function<void()> on_open_;
  std::function<void(std::string)> on_error_;
  // Atomic because close() sets it on the caller's thread while the coroutine reads it on an io
  // thread.
  std::atomic<bool> closed_ = false;
};

}  // namespace

// make_shared is required before begin(), which calls shared_from_this. The function returns at
// once; the connection is only attempted once the io_context runs the coroutine.
std::shared_ptr<SseSubscriber> SseSubscriber::start(asio::io_context& io, std::uint16_t port,
                                                    std::string token, OnData on_data,
                                                    std::function<void()> on_open,
                                                    std::function<void(std::string)> on_error) {
  auto sub =
      std::make_shared<BeastSse>(io, std::move(on_data), std::move(on_open), std::move(on_error));
  sub->begin(port, std::move(token));
  return sub;
}

}  // namespace kelvarin_bench
