// The one translation unit that uses the HTTP stack (Boost.Beast): keep it
// that way, it is costly to compile.
#include "kelvarin_http/server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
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
// At most one line per this interval for connections closed over their
// peer's share.
constexpr std::chrono::seconds kShareLogInterval{60};
// Connections taken from the listen backlog before the accept loop lets
// the other tasks run.
constexpr std::size_t kAcceptBatch = 64;
// Connections of one peer over its share kept until their first request
// head is complete (it came in more than one piece), to see whether it
// brings a valid token.
constexpr std::size_t kProbationPerPeer = 2;
// A response to an unauthorised request that the socket does not take at
// once is checked again when its next this many bytes are due: the slack of
// its least rate, so that a client reading at that rate is not looked at
// for every byte.
constexpr std::size_t kPublicSendPiece = 16 * 1024;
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

// The least rate of a response to a request without a valid token, as
// ConnectionLimits states it: its n-th byte is due `grace` + n / `rate`
// after it began.
struct LeastRate {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration grace{};
  std::size_t rate = 1;
  std::chrono::steady_clock::time_point due(std::size_t bytes) const {
    const double seconds =
        static_cast<double>(bytes) / static_cast<double>(std::max<std::size_t>(rate, 1));
    return start + grace +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
  }
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, PeerKey p)
      : socket(std::move(s)),
        peer(p),
        accepted_at(std::chrono::steady_clock::now()),
        deadline(socket.get_executor()),
        pace_timer(socket.get_executor()) {}
  tcp::socket socket;
  const PeerKey peer;
  const std::chrono::steady_clock::time_point accepted_at;
  asio::cancellation_signal cancel;
  bool idle = true;  // waiting for the next request head
  // It has sent a request with a valid token: it never gives its place to
  // a new connection.
  bool authorised = false;
  // Over its peer's share when it was accepted, before its first request
  // head was complete: that head decides whether it stays.
  bool on_probation = false;
  // A response is being written: a close drops what the system still
  // holds of it, rather than keeping it for a client that may never read.
  bool sending = false;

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
    if (sending) {
      socket.set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
    socket.close(ec);
  }

  // The least rate of the response to a request without a valid token
  // being written (`sent` bytes of it taken by the system so far), or of
  // the last one written (`sent` is all of it): the connection is closed
  // when a piece of it is not taken by the time its end is due, or when
  // the client has not acknowledged all of it by the time its last byte is
  // due. Nothing is watched while the socket takes every byte at once and
  // the client acknowledges them before the response ends: a check is set
  // only for what stays queued, and one check serves every response of the
  // connection.
  void begin_paced(const LeastRate& rate) { pace = Pace{rate, 0, true, true}; }
  void paced_progress(std::size_t bytes) { pace.sent += bytes; }
  // The response is written (taken by the system), or a response with a
  // valid token follows: then nothing of the earlier one is checked any more.
  void end_paced(bool check_queue) {
    pace.writing = false;
    pace.active = check_queue;
    if (check_queue) check_pace();
  }

  // Cuts the connection when its paced response is behind now; else makes
  // sure that a check comes when it would next be.
  void check_pace() {
    if (!pace.active || !socket.is_open()) return;
    std::chrono::steady_clock::time_point next;
    if (pace.writing) {
      // The socket holds what it can take: the next piece must be taken by
      // the time its last byte is due.
      next = pace.rate.due(pace.sent + kPublicSendPiece);
    } else {
      // All of it went to the system: it must all be acknowledged by the
      // time its last byte is due. A check set for before then looks at
      // the queue itself.
      next = pace.rate.due(pace.sent);
      if (pace_check_at && *pace_check_at <= next) return;
      int queued = 0;
      if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) {
        pace.active = false;
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= next) {
      // What the system holds for the client is dropped.
      sending = true;
      close();
      return;
    }
    check_pace_at(next);
  }

 private:
  struct Pace {
    LeastRate rate;
    std::size_t sent = 0;
    bool writing = false;
    bool active = false;  // something of it may still be queued
  };

  // One check at `when` at the latest: a check set for earlier stays (it
  // looks again and sets the next), a later one is moved.
  void check_pace_at(std::chrono::steady_clock::time_point when) {
    if (pace_check_at && *pace_check_at <= when) return;
    pace_check_at = when;
    const std::uint64_t id = ++pace_check_id;
    pace_timer.expires_at(when);
    pace_timer.async_wait([weak = weak_from_this(), id](const error_code& ec) {
      auto self = weak.lock();
      // A check that was moved arrives with an error, or late: the id
      // tells.
      if (!self || self->pace_check_id != id) return;
      self->pace_check_at.reset();
      if (!ec) self->check_pace();
    });
  }

  asio::steady_timer deadline;
  std::uint64_t deadline_id = 0;
  Pace pace;
  asio::steady_timer pace_timer;
  std::optional<std::chrono::steady_clock::time_point> pace_check_at;  // the check set, if any
  std::uint64_t pace_check_id = 0;
};

struct ServerCore {
  using Connections = std::map<std::uint64_t, std::shared_ptr<Connection>>;

  ServerCore(handlers::Router r, ConnectionLimits l, asio::any_io_executor ex)
      : router(std::move(r)), limits(l), changed(ex) {}

  void add(std::shared_ptr<Connection> conn, std::uint64_t id) {
    ++peers[conn->peer];
    connections.emplace(id, std::move(conn));
  }
  void forget(Connections::iterator it) {
    auto peer = peers.find(it->second->peer);
    if (--peer->second == 0) peers.erase(peer);
    connections.erase(it);
  }
  std::size_t held_by(const PeerKey& peer) const {
    auto it = peers.find(peer);
    return it == peers.end() ? 0 : it->second;
  }

  handlers::Router router;
  ConnectionLimits limits;  // max_connections and peer_share resolved (never 0)
  // By id, which is also the order of their accepts: the oldest first.
  Connections connections;
  std::map<PeerKey, std::size_t> peers;  // connections held by each peer
  std::uint64_t next_id = 0;
  bool draining = false;
  rt::Notifier changed;  // a connection ended
  kelvarin_util::log_throttle::LogThrottle failure_log{kFailureLogInterval};
  kelvarin_util::log_throttle::LogThrottle share_log{kShareLogInterval};
};

// How a request ended for its connection.
enum class After : std::uint8_t {
  KeepAlive,  // read the next request
  Close,      // close now
  Linger,     // close, but drain what the client still sends first
};

// Writes what `serializer` holds as the socket takes it: to an authorised
// connection within the send deadline, to any other at the least rate
// after the grace.
template <class Serializer>
awaitable<bool> send_paced(Connection& conn, const ConnectionLimits& limits,
                           Serializer& serializer) {
  error_code ec;
  if (conn.authorised) {
    conn.end_paced(false);
    conn.arm(limits.send_timeout);
    conn.sending = true;
    while (!ec && !serializer.is_done()) {
      co_await http::async_write_some(conn.socket, serializer, with_ec(ec));
    }
    conn.disarm();
    conn.sending = false;
    co_return !ec;
  }
  conn.begin_paced(LeastRate{std::chrono::steady_clock::now(), limits.public_send_grace,
                             limits.public_send_rate});
  conn.sending = true;
  while (!ec && !serializer.is_done()) {
    conn.paced_progress(co_await http::async_write_some(conn.socket, serializer, with_ec(ec)));
    // The socket's buffers are full: the rest must follow in time.
    if (!ec && !serializer.is_done()) conn.check_pace();
  }
  conn.sending = false;
  // What the system took into its buffers must reach the client in time
  // too: a client that never reads would otherwise leave it there.
  conn.end_paced(!ec);
  co_return !ec;
}

// Sends one response within its send deadline.
awaitable<bool> write_response(Connection& conn, const ConnectionLimits& limits, const Response& r,
                               unsigned version, bool keep_alive, bool head_only) {
  if (head_only) {
    http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
    for (const auto& h : r.headers) res.insert(h.name, h.value);
    res.content_length(r.body_text().size());
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{res};
    co_return co_await send_paced(conn, limits, serializer);
  }
  // The body is written from where it is (a kept answer is shared by
  // every response that carries it), never copied into the message.
  http::response<http::span_body<const char>> res{static_cast<http::status>(r.status), version};
  for (const auto& h : r.headers) res.insert(h.name, h.value);
  const std::string_view body = r.body_text();
  res.body() = http::span_body<const char>::value_type(body.data(), body.size());
  res.keep_alive(keep_alive);
  res.prepare_payload();
  http::response_serializer<http::span_body<const char>> serializer{res};
  co_return co_await send_paced(conn, limits, serializer);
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

// The head the router judges, from the parsed request and the bytes it was
// parsed from.
RequestHead request_head(const http::request<http::empty_body>& req, std::string_view raw_head) {
  auto authorization = raw_field_value(raw_head, "Authorization");
  if (!authorization) authorization = first_field(req, http::field::authorization);
  return RequestHead{std::string(req.method_string()), std::string(req.target()),
                     std::move(authorization), first_field(req, http::field::content_type),
                     joined_fields(req, http::field::accept_encoding)};
}

awaitable<After> handle_request(ServerCore& core, Connection& conn, beast::flat_buffer& buffer,
                                http::request_parser<http::empty_body>& parser,
                                std::string_view raw_head) {
  const auto& req = parser.get();
  RequestHead head = request_head(req, raw_head);
  if (!conn.authorised) conn.authorised = core.router.authorised(head);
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
      ec = co_await read_body(conn.socket, buffer, sink);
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
  if (!co_await write_response(conn, core.limits, response, version, open_after, head_only)) {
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
awaitable<void> answer_bad_head(Connection& conn, const ConnectionLimits& limits,
                                const error_code& ec) {
  Response r = ec == http::error::header_limit ? Response{431, {}, {}} : Response{400, {}, {}};
  co_await write_response(conn, limits, r, 11, false, false);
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
    if (auto it = core_->connections.find(id_); it != core_->connections.end()) core_->forget(it);
    core_->changed.notify_all();
  }

 private:
  std::shared_ptr<ServerCore> core_;
  std::uint64_t id_;
};

bool judged_over_share(ServerCore& core, Connection& conn, const RequestHead& head);
void log_over_share(ServerCore& core, const PeerKey& peer);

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
      // One on probation is closed unheard, as it would have been at its
      // accept.
      if (conn->on_probation) log_over_share(*core, conn->peer);
      if (client_gone(ec) || conn->on_probation) {
        after = After::Close;
      } else {
        co_await answer_bad_head(*conn, limits, ec);
        after = After::Linger;
      }
      break;
    }
    if (conn->on_probation &&
        !judged_over_share(*core, *conn, request_head(parser.get(), raw_head))) {
      after = After::Close;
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

void start_connection(const std::shared_ptr<ServerCore>& core, tcp::socket socket, PeerKey peer,
                      bool on_probation) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Connection>(std::move(socket), peer);
  conn->on_probation = on_probation;
  auto id = core->next_id++;
  core->add(conn, id);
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

// The oldest connection that is not authorised, of `peer` when given;
// end() when there is none.
ServerCore::Connections::iterator oldest_unauthorised(ServerCore& core,
                                                      const std::optional<PeerKey>& peer) {
  for (auto it = core.connections.begin(); it != core.connections.end(); ++it) {
    if (it->second->authorised) continue;
    if (peer && it->second->peer != *peer) continue;
    return it;
  }
  return core.connections.end();
}

// Closes the oldest connection that is not authorised (of `peer` when
// given) and frees its place at once. False when there is none.
bool make_room(ServerCore& core, const std::optional<PeerKey>& peer) {
  auto oldest = oldest_unauthorised(core, peer);
  if (oldest == core.connections.end()) return false;
  oldest->second->on_probation = false;  // its task closes it as any other
  // Its task sees the closed socket and ends; its registration is gone
  // already.
  oldest->second->close();
  core.forget(oldest);
  return true;
}

// The number of connections at which a time at the cap is over: a quarter
// below it, so that peers who keep the server at the cap (a connection
// ending, the next taking its place) make one episode and one warning, not
// one per connection.
std::size_t below_limit(std::size_t cap) {
  return cap - std::max<std::size_t>(1, cap / 4);
}

// A connection taken from the listen backlog: its descriptor and its peer.
struct Accepted {
  int fd = -1;
  tcp::endpoint remote;
};

// Takes the next connection from the backlog without waiting: its error
// when there is none (would_block) or the accept failed.
std::expected<Accepted, error_code> accept_now(tcp::acceptor& acceptor) {
  Accepted accepted;
  socklen_t length = static_cast<socklen_t>(accepted.remote.capacity());
  accepted.fd = ::accept4(acceptor.native_handle(), accepted.remote.data(), &length, SOCK_CLOEXEC);
  if (accepted.fd < 0) return std::unexpected(error_code(errno, boost::system::system_category()));
  accepted.remote.resize(length);
  return accepted;
}

// The accept loop's memory of a time at the cap, for its log lines.
struct CapEpisode {
  std::uint64_t refused = 0;   // connections refused since the cap was reached
  std::uint64_t gave_way = 0;  // connections closed for new ones since then
};

// What a connection just accepted has sent so far, looked at where it
// waits without taking it. The one read this costs finds nothing on a
// silent connection.
enum class FirstBytes : std::uint8_t {
  kNothing,     // nothing yet
  kPartHead,    // the start of a request head
  kTokenless,   // a whole request head without a valid token, or no request at all
  kValidToken,  // a whole request head with a valid token
};

FirstBytes first_bytes(const ServerCore& core, int fd) {
  std::array<char, kHeaderLimit> bytes{};
  const auto n = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return FirstBytes::kNothing;
  const std::string_view sent(bytes.data(), static_cast<std::size_t>(n));
  const auto end = sent.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // The rest of the head may still come, unless it is over the limit.
    return sent.size() < kHeaderLimit ? FirstBytes::kPartHead : FirstBytes::kTokenless;
  }
  const std::string_view raw = sent.substr(0, end + 4);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.eager(false);
  error_code ec;
  parser.put(asio::buffer(raw.data(), raw.size()), ec);
  if (ec || !parser.is_header_done()) return FirstBytes::kTokenless;
  return core.router.authorised(request_head(parser.get(), raw)) ? FirstBytes::kValidToken
                                                                 : FirstBytes::kTokenless;
}

// One line per interval for all the connections closed over their peer's
// share.
void log_over_share(ServerCore& core, const PeerKey& peer) {
  if (auto held_back = core.share_log.admit(std::chrono::steady_clock::now())) {
    server_log().warn(
        "HTTP peer holds its share of connections; closing its new ones peer={} share={} "
        "closed_before={}",
        peer_text(peer), core.limits.peer_share, *held_back);
  }
}

// Closes a connection over its peer's share as it is accepted: no answer.
void shed_over_share(ServerCore& core, int fd, const PeerKey& peer) {
  ::close(fd);
  log_over_share(core, peer);
}

// Makes room for one more connection of `peer` on probation (over its
// share, its head not yet complete): each peer has at most
// kProbationPerPeer, the newest taking the place of the oldest. None while
// the server is at its cap: a connection that has proven nothing does not
// push another peer's out.
bool room_on_probation(ServerCore& core, const PeerKey& peer) {
  if (core.connections.size() >= core.limits.max_connections) return false;
  std::size_t held = 0;
  auto oldest = core.connections.end();
  for (auto it = core.connections.begin(); it != core.connections.end(); ++it) {
    if (it->second->peer != peer || !it->second->on_probation) continue;
    if (held++ == 0) oldest = it;
  }
  if (held >= kProbationPerPeer) {
    oldest->second->on_probation = false;  // counted here, not again by its task
    oldest->second->close();
    core.forget(oldest);
    log_over_share(core, peer);
  }
  return true;
}

// Judges a connection on probation by its first request head: it stays
// when it brings a valid token and takes the place of its peer's oldest
// connection without one, or when its peer's share has room again; else
// it is closed without an answer, as it would have been at its accept.
bool judged_over_share(ServerCore& core, Connection& conn, const RequestHead& head) {
  conn.on_probation = false;
  if (core.held_by(conn.peer) <= core.limits.peer_share) return true;  // this one counted
  if (core.router.authorised(head)) {
    conn.authorised = true;  // never the one to give way
    if (make_room(core, conn.peer)) return true;
  }
  log_over_share(core, conn.peer);
  return false;
}

// What to do with a connection accepted at the cap: it takes the place of
// the oldest unauthorised one, or, when every place is authorised, it is
// refused. False when it was refused.
bool at_the_cap(ServerCore& core, CapEpisode& episode) {
  if (make_room(core, std::nullopt)) {
    if (episode.gave_way++ == 0 && episode.refused == 0) {
      server_log().warn(
          "HTTP connection limit reached; closing the oldest connection without a valid token "
          "limit={}",
          core.limits.max_connections);
    }
    return true;
  }
  if (episode.refused++ == 0) {
    server_log().warn("HTTP connection limit reached; refusing new connections limit={}",
                      core.limits.max_connections);
  }
  return false;
}

// Accepts connections as fast as the backlog gives them, never waiting in
// the accept call; a batch at a time, so that the connections' own tasks
// run between batches however deep the backlog is.
awaitable<void> accept_loop(std::shared_ptr<ServerCore> core, tcp::acceptor& acceptor) {
  std::uint64_t failures = 0;  // failed accepts in a row: an outage
  CapEpisode episode;
  std::size_t batch = 0;
  error_code ec;
  for (;;) {
    if (++batch == kAcceptBatch) {
      batch = 0;
      co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
      // A backlog that never empties must not keep the server from stopping.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
    auto accepted = accept_now(acceptor);
    if (!accepted) {
      ec = accepted.error();
      if (ec == asio::error::connection_aborted || ec.value() == EPROTO ||
          ec == asio::error::interrupted) {
        continue;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        batch = 0;
        co_await acceptor.async_wait(tcp::acceptor::wait_read, with_ec(ec));
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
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
    const PeerKey peer = peer_key(accepted->remote.address());
    // Over its peer's share a connection is closed, unless it comes with a
    // valid token: then it takes the place of the peer's oldest one without.
    // One whose head is not all there yet is kept on probation until it is.
    bool on_probation = false;
    if (core->limits.peer_share < core->limits.max_connections &&
        core->held_by(peer) >= core->limits.peer_share) {
      const FirstBytes sent = first_bytes(*core, accepted->fd);
      const bool kept =
          (sent == FirstBytes::kValidToken && make_room(*core, peer)) ||
          (sent == FirstBytes::kPartHead && (on_probation = room_on_probation(*core, peer)));
      if (!kept) {
        shed_over_share(*core, accepted->fd, peer);
        continue;
      }
    }
    tcp::socket socket(acceptor.get_executor());
    socket.assign(accepted->remote.protocol(), accepted->fd, ec);
    if (ec) {
      ::close(accepted->fd);
      continue;
    }
    if (core->connections.size() >= core->limits.max_connections) {
      if (!at_the_cap(*core, episode)) {
        refuse_connection(std::move(socket));
        continue;
      }
    } else if ((episode.refused > 0 || episode.gave_way > 0) &&
               core->connections.size() <= below_limit(core->limits.max_connections)) {
      server_log().info("HTTP connections below the limit again refused={} closed_unauthorised={}",
                        episode.refused, episode.gave_way);
      episode = {};
    }
    start_connection(core, std::move(socket), peer, on_probation);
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

std::size_t peer_share_for(std::size_t cap) {
  constexpr std::size_t kLeast = 8;
  return std::min(cap, std::max(cap / 4, kLeast));
}

PeerKey peer_key(const asio::ip::address& address) {
  if (address.is_v4()) return PeerKey{false, address.to_v4().to_uint()};
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return PeerKey{false, asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint()};
  }
  const auto bytes = v6.to_bytes();
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
  return PeerKey{true, bits};
}

std::string peer_text(const PeerKey& peer) {
  if (!peer.v6) return asio::ip::address_v4(static_cast<std::uint32_t>(peer.bits)).to_string();
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(peer.bits >> (8 * (7 - i)));
  }
  return asio::ip::address_v6(bytes).to_string() + "/64";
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
  if (limits.peer_share == 0) limits.peer_share = peer_share_for(limits.max_connections);
  auto core = std::make_shared<ServerCore>(
      handlers::router(service_, auth::AuthSources{static_token_, authority_, authority_changes_}),
      limits, executor);

  auto acceptor = co_await bind_with_retry(bind_, bind_retry_limit_);
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
  error_code ec;
  // The accept loop takes connections without waiting in the accept call
  // (it waits for readiness first, and passes over a connection that died
  // in the backlog).
  acceptor->non_blocking(true, ec);
  if (!ec && limits.wait_for_data) {
    // A connection reaches the backlog once its first bytes are in (or
    // after a second without any): a request is there to be judged when
    // it is accepted, and silent sockets wait in the system, not in line.
    const int seconds = 1;
    if (::setsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                     sizeof(seconds)) != 0) {
      ec = error_code(errno, boost::system::system_category());
    }
  }
  if (ec) {
    co_return std::unexpected(
        HttpError{"Failed to prepare the management API's listening socket: " + ec.message()});
  }
  auto local = acceptor->local_endpoint(ec);
  server_log().info("Management HTTP API listening addr={}", endpoint_text(ec ? bind_ : local));
  server_log().debug(
      "HTTP connection limits max_connections={} peer_share={} first_byte_timeout_ms={} "
      "head_timeout_ms={} body_timeout_ms={} idle_timeout_ms={} send_timeout_ms={} "
      "public_send_grace_ms={} public_send_rate={}",
      limits.max_connections, limits.peer_share, limits.first_byte_timeout.count(),
      limits.head_timeout.count(), limits.body_timeout.count(), limits.idle_timeout.count(),
      limits.send_timeout.count(), limits.public_send_grace.count(), limits.public_send_rate);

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
