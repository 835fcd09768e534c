// The one translation unit that uses the HTTP stack (Boost.Beast): keep it
// that way, it is costly to compile.
#include "kelvarin_http/server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>
#include <map>
#include <variant>

#include "kelvarin_http/handlers/router.h"
#include "kelvarin_http/handlers/rpc.h"
#include "kelvarin_util/log.h"
#include "kelvarin_util/log_throttle.h"
#include "kelvarin_util/runtime/notifier.h"
#include "kelvarin_util/text.h"

namespace kelvarin_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace rt = kelvarin_util::runtime;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

const kelvarin_util::log::Target& server_log() {
  static const kelvarin_util::log::Target target("kelvarin_http");
  return target;
}

// The longest request head (request line and header fields) read.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// The most bytes a connection holds received but not yet parsed: a request
// head with room to spare, or the size line of a chunk. Body bytes never
// stay here: a body parser takes all it is given.
constexpr std::size_t kReadBufferLimit = 64 * 1024;
// The most bytes read from the socket at once.
constexpr std::size_t kReadSize = 16 * 1024;
// How long a connection that is closed with request bytes still unread
// waits for the client to stop sending, so that the answer is not lost to a
// reset.
constexpr std::chrono::seconds kLingerTime{2};
// How long the accept loop waits after a failed accept (no free
// descriptors, say) before it tries again.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// At most one "connection task failed" line per this interval.
constexpr std::chrono::seconds kFailureLogInterval{10};
// The answer to a connection over the cap, sent as it is accepted.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

auto with_ec(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// The client closed or reset the connection: nobody is left to answer.
bool client_gone(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}

// A request body that is read past and dropped as it arrives: a body the
// answer does not need is never kept.
struct discard_body {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      return beast::buffer_bytes(buffers);
    }

    void finish(error_code& ec) { ec = {}; }
  };
};

std::optional<std::string> first_field(const http::fields& fields, http::field name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

// Every value of a list field, joined by ", " as one value; none when the
// field is absent.
std::optional<std::string> joined_fields(const http::fields& fields, http::field name) {
  std::optional<std::string> out;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    if (out) out->append(", ");
    else out.emplace();
    out->append(it->value());
  }
  return out;
}

// Programs the daemon starts must not inherit the server's sockets (a
// child holding the listening socket would keep the port open after the
// server closed it).
void close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

error_code try_bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

bool address_not_available(const error_code& ec) {
  return ec.category() == boost::system::system_category() && ec.value() == EADDRNOTAVAIL;
}

// ---- connections ----

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket s)
      : socket(std::move(s)),
        accepted_at(std::chrono::steady_clock::now()),
        waiting_since(accepted_at),
        deadline(socket.get_executor()) {}
  tcp::socket socket;
  asio::cancellation_signal cancel;
  std::chrono::steady_clock::time_point accepted_at;
  bool idle = true;         // waiting for the next request head
  bool discarding = false;  // reading past a body the answer does not need
  // Since when the connection has been waiting for a request head, or
  // reading past a body nobody needs.
  std::chrono::steady_clock::time_point waiting_since;

  // Nothing it sent is being acted on: the connection may give its place
  // to a new one.
  bool may_give_way() const { return idle || discarding; }

  // Closes the connection when `limit` passes before the next arm or
  // disarm: a read or write still waiting then fails, and the task ends
  // the connection. Armed only around the connection's own reads and
  // writes, never while a request is being handled.
  void arm(std::chrono::steady_clock::duration limit) {
    const std::uint64_t id = ++deadline_id;
    deadline.expires_after(limit);
    deadline.async_wait([weak = weak_from_this(), id](const error_code& ec) {
      auto self = weak.lock();
      // A wait that had already completed when the deadline moved still
      // arrives without an error: the id tells it is stale.
      if (ec || !self || self->deadline_id != id) return;
      self->close();
    });
  }
  void disarm() {
    ++deadline_id;
    deadline.cancel();
  }

  void close() {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

 private:
  asio::steady_timer deadline;
  std::uint64_t deadline_id = 0;
};

struct ServerCore {
  ServerCore(handlers::Router r, ConnectionLimits l, asio::any_io_executor ex)
      : router(std::move(r)), limits(l), changed(ex) {}

  handlers::Router router;
  ConnectionLimits limits;  // max_connections resolved (never 0)
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_id = 0;
  bool draining = false;
  rt::Notifier changed;  // a connection ended
  kelvarin_util::log_throttle::LogThrottle failure_log{kFailureLogInterval};
};

// How a request ended for its connection.
enum class After : std::uint8_t {
  KeepAlive,  // read the next request
  Close,      // close now
  Linger,     // close, but drain what the client still sends first
};

// Sends one response within the send deadline.
awaitable<bool> write_response(Connection& conn, std::chrono::milliseconds send_timeout,
                               const Response& r, unsigned version, bool keep_alive,
                               bool head_only) {
  tcp::socket& socket = conn.socket;
  conn.arm(send_timeout);
  error_code ec;
  if (head_only) {
    http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
    for (const auto& h : r.headers) res.insert(h.name, h.value);
    res.content_length(r.body_text().size());
    res.keep_alive(keep_alive);
    co_await http::async_write(socket, res, with_ec(ec));
  } else {
    // The body is written from where it is (a kept answer is shared by
    // every response that carries it), never copied into the message.
    http::response<http::span_body<const char>> res{static_cast<http::status>(r.status), version};
    for (const auto& h : r.headers) res.insert(h.name, h.value);
    const std::string_view body = r.body_text();
    res.body() = http::span_body<const char>::value_type(body.data(), body.size());
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_await http::async_write(socket, res, with_ec(ec));
  }
  conn.disarm();
  co_return !ec;
}

// Returns once the client has closed its side or the connection failed.
// Whatever it sends meanwhile is dropped.
awaitable<void> until_client_leaves(tcp::socket& socket) {
  std::array<char, 1024> sink{};
  error_code ec;
  while (!ec) co_await socket.async_read_some(asio::buffer(sink), with_ec(ec));
}

// Streams the event stream's body (chunked on HTTP/1.1, until the close on
// HTTP/1.0) until the bus closes, the token it was opened with is refused
// (a factory reset revoked it), a write fails or the client leaves. The
// connection is closed afterwards: bytes the client sent during the stream
// were dropped, so no further request can be read from it. Only the writes
// have a deadline: waiting for events, the stream stays open for as long
// as the client keeps it.
awaitable<void> write_event_stream(Connection& conn, std::chrono::milliseconds send_timeout,
                                   handlers::sse::EventReceiver events, unsigned version,
                                   awaitable<void> until_refused) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket& socket = conn.socket;
  const bool chunked = version >= 11;
  auto head = handlers::sse::stream_head();
  http::response<http::empty_body> res{http::status::ok, version};
  for (const auto& h : head.headers) res.insert(h.name, h.value);
  res.keep_alive(false);
  if (chunked) res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  error_code ec;
  conn.arm(send_timeout);
  co_await http::async_write_header(socket, serializer, with_ec(ec));
  conn.disarm();
  if (ec) co_return;

  bool failed = false;
  auto write = [&](std::string message) -> awaitable<bool> {
    error_code wec;
    conn.arm(send_timeout);
    if (chunked) {
      co_await asio::async_write(socket, http::make_chunk(asio::buffer(message)), with_ec(wec));
    } else {
      co_await asio::async_write(socket, asio::buffer(message), with_ec(wec));
    }
    conn.disarm();
    if (wec) failed = true;
    co_return !wec;
  };
  auto ended = co_await (handlers::sse::stream_events(std::move(events), write) ||
                         until_client_leaves(socket) || std::move(until_refused));
  if (ended.index() == 1 || failed || !chunked) co_return;
  // The bus closed or the token was revoked: end the body properly.
  conn.arm(send_timeout);
  co_await asio::async_write(socket, http::make_chunk_last(), with_ec(ec));
  conn.disarm();
}

// Appends the next bytes the client sends to `buffer`. A full buffer is an
// error (buffer_overflow): the parser asked for more than a head or a chunk
// line may take.
awaitable<error_code> read_more(tcp::socket& socket, beast::flat_buffer& buffer) {
  if (buffer.size() >= kReadBufferLimit) co_return http::error::buffer_overflow;
  const std::size_t room = std::min(kReadSize, kReadBufferLimit - buffer.size());
  error_code ec;
  const std::size_t n = co_await socket.async_read_some(buffer.prepare(room), with_ec(ec));
  buffer.commit(n);
  co_return ec;
}

// Reads a request head into `parser`, as http::async_read_header does, and
// keeps the bytes the head was parsed from in `raw`: the parser trims the
// blanks at the end of a field value, but a bearer token counts as sent.
// The parsing runs here, in the connection's task, rather than inside a
// library operation: whatever it throws ends this task only.
// The head deadline armed once the first byte of a head is in: `limit`
// counted from `from`, or from that first byte when `from` is absent.
struct HeadDeadline {
  std::chrono::milliseconds limit;
  std::optional<std::chrono::steady_clock::time_point> from;
};

// `head_deadline`: when set (the connection is waiting for the first byte
// of a request), the head deadline armed as soon as the first byte is in.
awaitable<error_code> read_head(Connection& conn, beast::flat_buffer& buffer,
                                http::request_parser<http::empty_body>& parser, std::string& raw,
                                std::optional<HeadDeadline> head_deadline) {
  tcp::socket& socket = conn.socket;
  raw.clear();
  for (;;) {
    if (head_deadline && buffer.size() > 0) {
      std::chrono::steady_clock::duration left = head_deadline->limit;
      if (head_deadline->from) left -= std::chrono::steady_clock::now() - *head_deadline->from;
      conn.arm(std::max(left, std::chrono::steady_clock::duration::zero()));
      head_deadline.reset();
    }
    error_code ec;
    if (buffer.size() > 0) {
      // The parser takes whole lines; the rest waits for more bytes.
      const auto data = buffer.data();
      const std::size_t used = parser.put(data, ec);
      raw.append(static_cast<const char*>(data.data()), used);
      buffer.consume(used);
      if (parser.is_header_done()) co_return error_code{};
      if (ec && ec != http::error::need_more) co_return ec;
    }
    ec = co_await read_more(socket, buffer);
    if (ec == asio::error::eof) {
      co_return parser.got_some() ? error_code(http::error::partial_message)
                                  : error_code(http::error::end_of_stream);
    }
    if (ec) co_return ec;
  }
}

// Reads the rest of a request whose head `parser` holds: the body, decoded
// from its chunks when chunked, within the parser's body limit. Like
// read_head, the parsing runs in the connection's task.
template <class Body>
awaitable<error_code> read_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                http::request_parser<Body>& parser) {
  for (;;) {
    if (parser.is_done()) co_return error_code{};
    error_code ec = http::error::need_more;
    std::size_t used = 0;
    if (buffer.size() > 0) {
      used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (parser.is_done()) co_return error_code{};
    }
    if (ec && ec != http::error::need_more) co_return ec;
    // Progress: parse what is left before reading more.
    if (!ec && used > 0 && buffer.size() > 0) continue;
    ec = co_await read_more(socket, buffer);
    // The client stopped sending before the body was complete.
    if (ec == asio::error::eof) co_return http::error::partial_message;
    if (ec) co_return ec;
  }
}

awaitable<After> handle_request(ServerCore& core, Connection& conn, beast::flat_buffer& buffer,
                                http::request_parser<http::empty_body>& parser,
                                std::string_view raw_head) {
  const auto& req = parser.get();
  auto authorization = raw_field_value(raw_head, "Authorization");
  if (!authorization) authorization = first_field(req, http::field::authorization);
  RequestHead head{std::string(req.method_string()), std::string(req.target()),
                   std::move(authorization), first_field(req, http::field::content_type),
                   joined_fields(req, http::field::accept_encoding)};
  const unsigned version = req.version();
  bool keep_alive = req.keep_alive();
  const bool head_only = req.method() == http::verb::head;
  const bool expects_continue =
      version >= 11 && equal_ignoring_case(req[http::field::expect], "100-continue");

  handlers::Plan plan = core.router.route(head);
  if (auto* stream = std::get_if<handlers::StreamEvents>(&plan)) {
    // The connection is closed after a stream in any case, and the stream
    // drops whatever the client sends meanwhile: a body is never read.
    co_await write_event_stream(
        conn, core.limits.send_timeout, std::move(stream->events), version,
        auth::until_token_refused(core.router.auth_sources(), std::move(stream->token)));
    co_return After::Close;
  }
  const bool wants_body = std::holds_alternative<handlers::ReadRpcBody>(plan);

  std::string body;
  After after = keep_alive ? After::KeepAlive : After::Close;
  std::optional<Response> refused;  // a body the RPC handler cannot take

  if (!parser.is_done()) {
    // The whole body, and the go-ahead before it, within one deadline.
    conn.arm(core.limits.body_timeout);
    // Judged from the declared length before anything is read or set
    // aside; a chunked body (no declared length) is held to the same limit
    // as it is decoded.
    const auto length = parser.content_length();
    const bool declared_too_long = length && *length > handlers::rpc::kBodyLimit;
    error_code ec;
    if (wants_body && declared_too_long) {
      refused = handlers::rpc::body_too_large();
      after = After::Linger;
    } else if (wants_body) {
      if (expects_continue) {
        http::response<http::empty_body> go_on{http::status::continue_, version};
        co_await http::async_write(conn.socket, go_on, with_ec(ec));
        if (ec) co_return After::Close;
      }
      http::request_parser<http::string_body> body_parser{std::move(parser)};
      body_parser.body_limit(handlers::rpc::kBodyLimit);
      ec = co_await read_body(conn.socket, buffer, body_parser);
      if (ec == http::error::body_limit) {
        refused = handlers::rpc::body_too_large();
        after = After::Linger;
      } else if (ec && client_gone(ec)) {
        co_return After::Close;
      } else if (ec) {
        refused = handlers::rpc::body_unreadable(ec.message());
        after = After::Linger;
      } else {
        body = std::move(body_parser.get().body());
      }
    } else if (declared_too_long || expects_continue) {
      // The answer does not need the body. Too long to read past, or the
      // client waits for a go-ahead it will not get: answer and close.
      after = After::Linger;
    } else {
      // Read past a body within the limit, keeping nothing, so that the
      // connection can take the next request.
      http::request_parser<discard_body> sink{std::move(parser)};
      sink.body_limit(handlers::rpc::kBodyLimit);
      conn.discarding = true;
      conn.waiting_since = std::chrono::steady_clock::now();
      ec = co_await read_body(conn.socket, buffer, sink);
      conn.discarding = false;
      if (ec && client_gone(ec)) co_return After::Close;
      if (ec) after = After::Linger;
    }
    conn.disarm();
  }
  const bool open_after = after == After::KeepAlive;

  Response response;
  if (refused) {
    response = std::move(*refused);
  } else if (auto* respond = std::get_if<handlers::Respond>(&plan)) {
    response = std::move(respond->response);
  } else {
    response = co_await core.router.rpc(std::move(body));
  }
  if (!co_await write_response(conn, core.limits.send_timeout, response, version, open_after,
                               head_only)) {
    co_return After::Close;
  }
  co_return after;
}

awaitable<void> linger_close(Connection& conn) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  auto discard = [&]() -> awaitable<void> {
    std::array<char, 16 * 1024> sink{};
    error_code rec;
    while (!rec) co_await conn.socket.async_read_some(asio::buffer(sink), with_ec(rec));
  };
  asio::steady_timer timer(conn.socket.get_executor(), kLingerTime);
  co_await (discard() || timer.async_wait(with_ec(ec)));
  conn.close();
}

// Answers a request head that could not be read, when the client is still
// there to hear it.
awaitable<void> answer_bad_head(Connection& conn, std::chrono::milliseconds send_timeout,
                                const error_code& ec) {
  Response r = ec == http::error::header_limit ? Response{431, {}, {}} : Response{400, {}, {}};
  co_await write_response(conn, send_timeout, r, 11, false, false);
}

// A connection's place in the server's list, given up when the connection's
// task ends in any way: finished, failed, or dropped unfinished (its frame
// destroyed because an exception left the loop from inside a library
// operation, or the loop itself went away).
class Registration {
 public:
  Registration(std::shared_ptr<ServerCore> core, std::uint64_t id)
      : core_(std::move(core)), id_(id) {}
  Registration(Registration&& other) noexcept : core_(std::move(other.core_)), id_(other.id_) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (!core_) return;
    core_->connections.erase(id_);
    core_->changed.notify_all();
  }

 private:
  std::shared_ptr<ServerCore> core_;
  std::uint64_t id_;
};

awaitable<void> serve_connection(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> conn,
                                 [[maybe_unused]] Registration registration) {
  beast::flat_buffer buffer(kReadBufferLimit);
  std::string raw_head;
  After after = After::Close;
  const ConnectionLimits& limits = core->limits;
  bool first = true;
  for (;;) {
    if (core->draining) {
      after = After::Close;
      break;
    }
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the body is read, with its limit, by handle_request
    conn->idle = true;
    conn->waiting_since = std::chrono::steady_clock::now();
    // A new connection must send its first byte within a short time and
    // its whole head within the head deadline from the accept; a
    // kept-alive one may wait idle for its next request, whose head then
    // has the deadline from its first byte (at once when it is already in).
    std::optional<HeadDeadline> head_deadline;
    if (first) {
      conn->arm(std::min(limits.first_byte_timeout, limits.head_timeout));
      head_deadline = HeadDeadline{limits.head_timeout, conn->accepted_at};
    } else if (buffer.size() > 0) {
      conn->arm(limits.head_timeout);
    } else {
      conn->arm(limits.idle_timeout);
      head_deadline = HeadDeadline{limits.head_timeout, std::nullopt};
    }
    first = false;
    const error_code ec = co_await read_head(*conn, buffer, parser, raw_head, head_deadline);
    conn->disarm();
    conn->idle = false;
    if (ec) {
      if (client_gone(ec)) {
        after = After::Close;
      } else {
        co_await answer_bad_head(*conn, limits.send_timeout, ec);
        after = After::Linger;
      }
      break;
    }
    after = co_await handle_request(*core, *conn, buffer, parser, raw_head);
    if (after != After::KeepAlive) break;
  }
  if (after == After::Linger) {
    co_await linger_close(*conn);
  } else {
    conn->close();
  }
}

void start_connection(const std::shared_ptr<ServerCore>& core, tcp::socket socket) {
  close_on_exec(socket.native_handle());
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Connection>(std::move(socket));
  auto id = core->next_id++;
  core->connections.emplace(id, conn);
  auto executor = conn->socket.get_executor();
  // The text of a failure may carry what the client sent: cut short. Many
  // connections failing alike give one line per interval.
  auto report = [weak = std::weak_ptr<ServerCore>(core)](std::string_view what) {
    auto held_back = std::optional<std::uint64_t>(0);
    if (auto c = weak.lock()) held_back = c->failure_log.admit(std::chrono::steady_clock::now());
    if (!held_back) return;
    if (*held_back == 0) {
      server_log().warn("HTTP connection task failed error={}", kelvarin_util::text::cut_for_log(what));
    } else {
      server_log().warn("HTTP connection task failed error={} suppressed={}",
                        kelvarin_util::text::cut_for_log(what), *held_back);
    }
  };
  asio::co_spawn(executor, serve_connection(core, conn, Registration(core, id)),
                 asio::bind_cancellation_slot(conn->cancel.slot(), [report](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& err) {
                       if (err.code() != asio::error::operation_aborted) report(err.what());
                     } catch (const std::exception& err) {
                       report(err.what());
                     } catch (...) {
                       report("unknown");
                     }
                   }
                 }));
}

// Answers a connection over the cap with 503 and closes it, without waiting
// for anything: the answer fits in an empty send buffer. What the client
// already sent is read first, so that the close is not a reset that could
// take the answer with it.
void refuse_connection(tcp::socket socket) {
  close_on_exec(socket.native_handle());
  error_code ec;
  socket.non_blocking(true, ec);
  std::array<char, 4096> sink{};
  for (int i = 0; i < 4 && !ec; ++i) {
    if (socket.receive(asio::buffer(sink), 0, ec) == 0) break;
  }
  socket.send(asio::buffer(kBusyAnswer), 0, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// A connection may give its place to a newcomer: nothing it sent is being
// acted on, and it has held its place for the least hold since its accept.
bool may_give_way_now(const ServerCore& core, const Connection& conn,
                      std::chrono::steady_clock::time_point now) {
  return conn.may_give_way() && now - conn.accepted_at >= core.limits.least_hold;
}

// At the cap: when a connection may next give way to a newcomer. Now when
// one may, or when none ever will (every connection is being served: the
// newcomer is refused); later when each one that could is still within its
// least hold.
std::chrono::steady_clock::time_point when_room(const ServerCore& core,
                                                std::chrono::steady_clock::time_point now) {
  auto soonest = std::chrono::steady_clock::time_point::max();
  for (const auto& [id, conn] : core.connections) {
    if (!conn->may_give_way()) continue;
    soonest = std::min(soonest, conn->accepted_at + core.limits.least_hold);
    if (soonest <= now) return now;
  }
  return soonest == std::chrono::steady_clock::time_point::max() ? now : soonest;
}

// At the cap: closes the connection that has waited longest for a request
// (or read past an unneeded body longest) among those that may give way,
// and frees its place at once. False when none may.
bool make_room(ServerCore& core) {
  const auto now = std::chrono::steady_clock::now();
  auto oldest = core.connections.end();
  for (auto it = core.connections.begin(); it != core.connections.end(); ++it) {
    if (!may_give_way_now(core, *it->second, now)) continue;
    if (oldest == core.connections.end() ||
        it->second->waiting_since < oldest->second->waiting_since) {
      oldest = it;
    }
  }
  if (oldest == core.connections.end()) return false;
  // Its task sees the closed socket and ends; its registration is gone
  // already.
  oldest->second->close();
  core.connections.erase(oldest);
  return true;
}

// Waits until `until`, or until a connection ends. False when the server is
// being stopped. (A connection that turns idle meanwhile gives way at
// `until` at the latest: within one least hold.)
awaitable<bool> wait_for_room(ServerCore& core, std::chrono::steady_clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  co_await (core.changed.wait_unless_cancelled() ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

// The number of connections at which a time at the cap is over: a quarter
// below it, so that peers who keep the server at the cap (a connection
// ending, the next taking its place) make one episode and one warning, not
// one per connection.
std::size_t below_limit(std::size_t cap) {
  return cap - std::max<std::size_t>(1, cap / 4);
}

// Accepts connections. At the cap a newcomer is taken from the listen
// backlog only once a connection may give way to it (or, when every one is
// being served, to be refused): the check and the accept run without a
// suspension between them, so the connection chosen is still one that may.
awaitable<void> accept_loop(std::shared_ptr<ServerCore> core, tcp::acceptor& acceptor) {
  std::uint64_t failures = 0;  // failed accepts in a row: an outage
  std::uint64_t refused = 0;   // connections refused since the cap was reached
  std::uint64_t gave_way = 0;  // connections closed for new ones since then
  error_code ec;
  for (;;) {
    if (core->connections.size() >= core->limits.max_connections) {
      const auto now = std::chrono::steady_clock::now();
      const auto until = when_room(*core, now);
      if (until > now) {
        if (!co_await wait_for_room(*core, until)) co_return;
        continue;
      }
    }
    // The acceptor is non-blocking and reports aborted connections (set in
    // `run`): this accept never waits, whatever the backlog holds.
    auto socket = acceptor.accept(ec);
    if (ec == asio::error::connection_aborted || ec.value() == EPROTO) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await acceptor.async_wait(tcp::acceptor::wait_read, with_ec(ec));
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    if (ec) {
      if (failures++ == 0) server_log().error("Failed to accept connection error={}", ec.message());
      // A short pause so that a lasting failure (no free descriptors) does
      // not spin; the connection waits in the backlog meanwhile.
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(with_ec(ec));
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    if (failures > 0) {
      server_log().info("Accepting connections again failures={}", failures);
      failures = 0;
    }
    if (core->connections.size() >= core->limits.max_connections) {
      if (make_room(*core)) {
        if (gave_way++ == 0 && refused == 0) {
          server_log().warn(
              "HTTP connection limit reached; closing the connection waiting longest for a "
              "request limit={}",
              core->limits.max_connections);
        }
      } else {
        if (refused++ == 0) {
          server_log().warn("HTTP connection limit reached; refusing new connections limit={}",
                            core->limits.max_connections);
        }
        refuse_connection(std::move(socket));
        continue;
      }
    } else if ((refused > 0 || gave_way > 0) &&
               core->connections.size() <= below_limit(core->limits.max_connections)) {
      server_log().info("HTTP connections below the limit again refused={} closed_waiting={}",
                        refused, gave_way);
      refused = 0;
      gave_way = 0;
    }
    start_connection(core, std::move(socket));
  }
}

awaitable<void> wait_shutdown(kelvarin_api::channels::ShutdownReceiver& shutdown) {
  co_await shutdown.wait_for([](bool stop) { return stop; });
}

// Ends every connection at once: the server task is being cancelled.
void cut_all(ServerCore& core) {
  core.draining = true;
  auto connections = core.connections;
  for (auto& [id, conn] : connections) {
    conn->cancel.emit(asio::cancellation_type::terminal);
    conn->close();
  }
}

}  // namespace

std::size_t connection_cap_for(std::uint64_t open_file_limit) {
  constexpr std::uint64_t kMost = 256;
  constexpr std::uint64_t kLeast = 8;
  return static_cast<std::size_t>(std::clamp(open_file_limit / 4, kLeast, kMost));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

awaitable<std::expected<tcp::acceptor, HttpError>> bind_with_retry(
    tcp::endpoint endpoint, std::optional<std::chrono::seconds> retry_limit) {
  auto executor = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  const auto addr = endpoint_text(endpoint);
  bool warned = false;
  for (;;) {
    tcp::acceptor acceptor(executor);
    auto ec = try_bind(acceptor, endpoint);
    if (!ec) co_return std::move(acceptor);
    if (!address_not_available(ec)) {
      co_return std::unexpected(
          HttpError{"Failed to bind management API to " + addr + ": " + ec.message()});
    }
    if (!warned) {
      server_log().warn(
          "Management API address not yet available; will retry until it appears addr={} "
          "error={}",
          addr, ec.message());
      warned = true;
    }
    if (retry_limit && std::chrono::steady_clock::now() - start >= *retry_limit) {
      co_return std::unexpected(HttpError{"Failed to bind management API to " + addr + " within " +
                                          std::to_string(retry_limit->count()) +
                                          "s: " + ec.message()});
    }
    asio::steady_timer pause(executor, kBindRetryInterval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

HttpServer::HttpServer(std::optional<std::string> static_token, tcp::endpoint bind,
                       std::optional<std::chrono::seconds> bind_retry_limit,
                       std::shared_ptr<kelvarin_management::service::ManagementService> service)
    : static_token_(std::move(static_token)),
      bind_(std::move(bind)),
      bind_retry_limit_(bind_retry_limit),
      service_(std::move(service)) {}

HttpServer HttpServer::from_config(
    const kelvarin_config::policy::ManagementApiConfig& config,
    std::shared_ptr<kelvarin_management::service::ManagementService> service) {
  error_code ec;
  auto address = asio::ip::make_address(config.bind, ec);
  if (ec) address = asio::ip::address_v4::loopback();
  std::optional<std::chrono::seconds> limit;
  if (config.bind_retry) limit = std::chrono::seconds(config.bind_retry->secs);
  return HttpServer(config.auth_token, tcp::endpoint(address, config.port), limit,
                    std::move(service));
}

HttpServer HttpServer::with_limits(ConnectionLimits limits) && {
  limits_ = limits;
  return std::move(*this);
}

HttpServer HttpServer::with_authority_changes(std::shared_ptr<auth::AuthorityChanges> changes) && {
  authority_changes_ = std::move(changes);
  return std::move(*this);
}

HttpServer HttpServer::with_admin_authority(
    std::shared_ptr<const kelvarin_management::auth::AdminAuthority> authority) && {
  authority_ = std::move(authority);
  return std::move(*this);
}

awaitable<std::expected<void, HttpError>> HttpServer::run(
    kelvarin_api::channels::ShutdownReceiver shutdown) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  ConnectionLimits limits = limits_;
  if (limits.max_connections == 0) {
    rlimit files{};
    limits.max_connections =
        connection_cap_for(::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024);
  }
  auto core = std::make_shared<ServerCore>(
      handlers::router(service_,
                       auth::AuthSources{static_token_, authority_, authority_changes_}),
      limits, executor);

  auto acceptor = co_await bind_with_retry(bind_, bind_retry_limit_);
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
  error_code ec;
  // The accept loop takes connections without waiting in the accept call
  // (it waits for readiness first); a connection that died in the backlog
  // is reported rather than waited past.
  acceptor->non_blocking(true, ec);
  if (!ec) acceptor->set_option(asio::socket_base::enable_connection_aborted(true), ec);
  if (ec) {
    co_return std::unexpected(
        HttpError{"Failed to prepare the management API's listening socket: " + ec.message()});
  }
  auto local = acceptor->local_endpoint(ec);
  server_log().info("Management HTTP API listening addr={}", endpoint_text(ec ? bind_ : local));
  server_log().debug(
      "HTTP connection limits max_connections={} first_byte_timeout_ms={} head_timeout_ms={} "
      "body_timeout_ms={} idle_timeout_ms={} send_timeout_ms={} least_hold_ms={}",
      limits.max_connections, limits.first_byte_timeout.count(), limits.head_timeout.count(),
      limits.body_timeout.count(), limits.idle_timeout.count(), limits.send_timeout.count(),
      limits.least_hold.count());

  try {
    co_await (accept_loop(core, *acceptor) || wait_shutdown(shutdown));
    acceptor->close(ec);
    core->draining = true;
    for (auto& [id, conn] : core->connections) {
      if (conn->idle) conn->close();
    }
    while (!core->connections.empty()) co_await core->changed.wait();
  } catch (...) {
    cut_all(*core);
    throw;
  }
  co_return std::expected<void, HttpError>();
}

}  // namespace kelvarin_http
