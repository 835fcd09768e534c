// The daemon's Unix stream socket for local clients.
//
// IpcServer accepts connections, reads one JSON request per line and hands
// each line to the daemon's main loop as a ServerMessage (the main loop
// reads it as a request when it gets to it, request_rules.h); the main loop
// answers through send_response (or a subscription reply), and every event
// passed to broadcast_event is written to the clients that subscribed.
// What requests mean is not the server's business.
//
// Threading contract: the server and all its tasks run on one executor, the
// loop thread. Every member function, the destructor included, must be
// called on that thread; there are no locks inside (the client table is only
// touched between awaits). Work on other threads posts to the loop first.
//
// Connections: each has a reader task and a writer task. The writer writes
// whole lines only, so responses and events never interleave within a line.
// A reply to a client that is not subscribed, while its writer has nothing
// queued and waits, is written at once by send_response as far as the
// socket takes it without waiting (the writer writes the rest): the answer
// costs no turn of the writer, and its order is the same.
// Subscription changes take effect right after the reply line was written:
// an event broadcast before the subscribe reply was written is not sent to
// that client, an event broadcast before an unsubscribe reply was written
// still is. A subscriber that does not read falls behind; once it is more
// than kEventCapacity events behind it loses the oldest ones (logged, not
// reported to the client) and never slows other clients or the loop.
//
// A connection becomes a client of the main loop when it first speaks:
// ClientConnected (and the line "Client connected") comes right before its
// first request line. One that never sends a whole line (it only connects
// and closes, or waits silently and gives way at a cap) costs the main
// loop, the log and the audit trail nothing.
//
// A departure is always noticed: when the reader meets the end of input, a
// read error, invalid UTF-8, a line longer than kMaxLineBytes or a long line
// not finished in time, the responses to every request read before are
// still written, then the connection is closed, the client leaves the table
// and, for a client that was announced, ClientDisconnected reaches the main
// loop. A failed write ends the connection at once.
//
// What clients can make the server hold is bounded (ServerLimits). Each
// bound per user counts a peer group (limits::PeerGroup): a peer user id,
// except that root's and the daemon's own user's connections from the
// daemon's descendants (its launched programs, and peers whose ancestry
// cannot be told) are counted apart from that user's administrators, so a
// program never takes or spends its user's administrators' room:
// - connections: at most max_clients_per_uid per peer group, and
//   max_clients in all from peers other than administrators (root and the
//   daemon's own user outside its tree have their group's cap only, so
//   other users filling the server never lock them out). A new connection
//   over a cap takes the place of the oldest connection under that cap
//   that has never been answered and has nothing in flight (one that only connected, or sent only
//   lines that were not requests): that one is closed. Clients that have
//   been answered, subscribers among them, keep their place; when every
//   place is theirs, the new connection is closed at once. Either is a
//   warning, at most one per warning_interval with the count held back.
//   Below the caps a connection may stay silent as long as it likes;
// - new connections: each peer group may have connection_burst accepted
//   at once and connections_per_second after that (every user, root and
//   the daemon's own included). One beyond that is closed right after its
//   accept: it is not a client, nothing is announced, and it costs only a
//   warning, at most one per warning_interval with the count held back, and
//   its share of one ConnectionsRefused message to the main loop per
//   stretch of refusals of that user (a stretch ends after refusal_quiet
//   without one, or once it has lasted longest_refusal_stretch). A new
//   connection refused at a cap uses none of this budget;
// - request text: each connection may hold free_line_bytes of it (its
//   unfinished line and its lines not yet handled by the main loop); beyond
//   that it needs a share of one budget of line_budget_bytes: room for two
//   longest lines (2 MiB, eight shares in the daemon's budget), handed out
//   whole, in the order asked for, and given back once the connection holds
//   no more than its own allowance. A connection waiting for a share stops
//   reading (the client's writes block). A line that needs a share must end
//   within long_line_deadline of the moment it first did, or the connection
//   is closed, so idle half lines cannot keep the budget from everybody for
//   ever;
// - lines in flight: a connection stops reading while max_pending_lines of
//   its lines wait for the main loop or for their reply to be written (a
//   client that does not read its replies stops being read);
// - log lines: warnings a client can repeat are written at most once per
//   warning_interval per connection (those many connections can cause at
//   once: per server) with the count held back ("suppressed=N"), and client
//   text in a log line is cut to a few hundred bytes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvarin_api/channels.h"
#include "kelvarin_api/commands.h"
#include "kelvarin_api/events.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/kind_error.h"
#include "kelvarin_util/runtime/queue.h"

namespace kelvarin_ipc::server {

using kelvarin_api::commands::ClientInfo;
using kelvarin_api::commands::ClientRole;
using kelvarin_api::commands::Request;
using kelvarin_api::commands::Response;
using kelvarin_util::ids::ClientId;

// Events the server holds for a subscriber that falls behind.
inline constexpr std::size_t kEventCapacity = 100;
// The longest request line accepted, without its "\n".
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// The daemon's bounds (see the top of this file).
inline constexpr std::size_t kMaxClients = 1024;
inline constexpr std::size_t kMaxClientsPerUid = 64;
inline constexpr std::size_t kFreeLineBytes = 8 * 1024;
inline constexpr std::size_t kLineBudgetBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kLongLineDeadline{5000};
// A shell that reconnects now and then, or a script that runs a few dozen
// commands in a row, never meets the budget of new connections.
inline constexpr std::size_t kConnectionBurst = 64;
inline constexpr double kConnectionsPerSecond = 16;
inline constexpr std::chrono::milliseconds kRefusalQuiet{2000};
inline constexpr std::chrono::milliseconds kLongestRefusalStretch{60000};
inline constexpr std::size_t kMaxPendingLines = 32;
inline constexpr std::chrono::milliseconds kWarningInterval{10000};

struct ServerLimits {
  std::size_t max_clients = kMaxClients;
  std::size_t max_clients_per_uid = kMaxClientsPerUid;
  std::size_t free_line_bytes = kFreeLineBytes;
  std::size_t line_budget_bytes = kLineBudgetBytes;
  std::chrono::milliseconds long_line_deadline = kLongLineDeadline;
  std::size_t connection_burst = kConnectionBurst;
  double connections_per_second = kConnectionsPerSecond;
  std::chrono::milliseconds refusal_quiet = kRefusalQuiet;
  std::chrono::milliseconds longest_refusal_stretch = kLongestRefusalStretch;
  std::size_t max_pending_lines = kMaxPendingLines;
  std::chrono::milliseconds warning_interval = kWarningInterval;
};

enum class IpcErrorKind : std::uint8_t { Io, Json, ConnectionClosed, ServerError };
inline constexpr std::string_view kIpcErrorMessages[] = {"IO error: {}", "JSON error: {}",
                                                         "Connection closed", "Server error: {}"};

// detail() is the carried text (empty for ConnectionClosed); message() the
// display text, e.g. "IO error: cannot listen on /run/k.sock: …".
class IpcError : public kelvarin_util::kind_error::KindError<IpcErrorKind, kIpcErrorMessages> {
 public:
  using Kind = IpcErrorKind;

  static IpcError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static IpcError json(std::string detail) { return {Kind::Json, std::move(detail)}; }
  static IpcError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static IpcError server(std::string detail) { return {Kind::ServerError, std::move(detail)}; }

 private:
  using KindError::KindError;
};

struct ClientConnected {
  ClientId client_id;
  ClientInfo info;
};
struct ClientDisconnected {
  ClientId client_id;
};
// One stretch of new connections of one user closed over the budget of new
// connections: `count` of them, from the first to the last in `lasted`.
// None of them was a client. A stretch still open when the server goes away
// is not reported.
struct ConnectionsRefused {
  std::optional<std::uint32_t> uid;
  std::uint64_t count = 0;
  std::chrono::milliseconds lasted{0};
};

namespace detail {
struct LineHold;
}  // namespace detail

// One request line as the reader passes it on: the text between its "\n"s
// without the white space around it; valid UTF-8, never empty, not yet read
// as a request (request_rules::handle_request does that when the main loop
// gets to it, so that at most one parsed request exists at a time). Until it
// is released or destroyed, its bytes count as held by its connection.
// Move-only; loop thread only.
class RequestLine {
 public:
  explicit RequestLine(std::string text, std::shared_ptr<detail::LineHold> hold = {});
  RequestLine(RequestLine&&) noexcept = default;
  RequestLine& operator=(RequestLine&&) noexcept = default;
  RequestLine(const RequestLine&) = delete;
  RequestLine& operator=(const RequestLine&) = delete;
  ~RequestLine() = default;

  const std::string& text() const { return text_; }
  // Lets go of the text: the connection may read further.
  void release();

 private:
  std::string text_;
  std::shared_ptr<detail::LineHold> hold_;
};

struct ClientRequest {
  ClientId client_id;
  RequestLine request;
};

// From the server to the main loop. For one client: ClientConnected first,
// then its request lines in the order read, then ClientDisconnected once.
// ConnectionsRefused stands for no client.
using ServerMessage =
    std::variant<ClientConnected, ClientDisconnected, ClientRequest, ConnectionsRefused>;

namespace detail {
struct ServerState;
struct InputEnded {
  ClientId client_id;
};
using Inbound = std::variant<ServerMessage, InputEnded>;
}  // namespace detail

// The main loop's end of the message queue. Taken once from the server.
// Loop thread only.
class MessageReceiver {
 public:
  MessageReceiver(kelvarin_util::runtime::QueueReceiver<detail::Inbound> queue,
                  std::weak_ptr<detail::ServerState> server);

  // The next message; nullopt once the server is gone and all is taken.
  boost::asio::awaitable<std::optional<ServerMessage>> receive();
  // Returns when something may be waiting (consumes nothing; safe inside an
  // awaitable `||`). `try_receive` may still give nothing afterwards.
  boost::asio::awaitable<void> wait_ready();
  std::optional<ServerMessage> try_receive();
  // The server is gone and nothing is left.
  bool is_finished() const;
  // Something is queued (try_receive may still give nothing: a notice the
  // receiver handles itself).
  bool has_pending() const;
  // `ring` is called on the loop thread right after each message is queued
  // from now on (an empty function: no more), so that the main loop can be
  // woken without a task waiting in wait_ready. Nothing when the server is
  // gone.
  void set_doorbell(std::function<void()> ring);

 private:
  kelvarin_util::runtime::QueueReceiver<detail::Inbound> queue_;
  std::weak_ptr<detail::ServerState> server_;
};

class IpcServer {
 public:
  // Touches nothing on disk and listens to nothing yet.
  IpcServer(boost::asio::any_io_executor loop, std::filesystem::path socket_path,
            ServerLimits limits = {});
  // Stops accepting, closes every connection and removes the socket file if
  // it is still the one this server bound.
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  const std::filesystem::path& socket_path() const;

  // Prepares the path and listens:
  // - an existing socket with a live listener is refused ("another instance
  //   is listening on …"); a stale socket (connect refused) is removed; any
  //   other file there is refused;
  // - missing directories are created with mode 0750; the socket's directory
  //   must belong to this user or root and must not be writable by others;
  // - the socket gets mode 0660 (a failure is an error).
  std::expected<void, IpcError> start();

  // The accept loop; returns only with an error ("Server error: Server not
  // started" at once without a successful start). Run it as a task.
  boost::asio::awaitable<IpcError> run();

  // The main loop's receiver on the first call, nullopt afterwards.
  std::optional<MessageReceiver> take_message_receiver();

  // Queues the response line for the client's writer. A client no longer
  // connected is not an error (the response is dropped); a client whose
  // writer has ended gives ConnectionClosed; an unencodable response Json.
  std::expected<void, IpcError> send_response(const ClientId& client, const Response& response);
  // The same for the answer {"ok": text} to request `request_id`, `text`
  // being one compact JSON value in valid UTF-8: the shared text is written
  // as it is, with the envelope around it, never copied.
  std::expected<void, IpcError> send_ok_text(const ClientId& client, std::uint64_t request_id,
                                             std::shared_ptr<const std::string> text);
  // The same, and the client is subscribed to events once the line is written.
  std::expected<void, IpcError> send_response_and_subscribe(const ClientId& client,
                                                            const Response& response);
  // The same, and the client is unsubscribed once the line is written.
  std::expected<void, IpcError> send_response_and_unsubscribe(const ClientId& client,
                                                              const Response& response);

  // Sends the event to every subscriber: its shared text (written at most
  // once, and only here if no other reader asked for it first) goes to all
  // of them. No subscriber is not an error.
  void broadcast_event(const kelvarin_api::channels::PublishedEvent& event);
  // The same for an event already written as compact JSON text.
  void broadcast_event_text(std::string event_json);

  // Logs the warning "Invalid request" for a line of the client that is not
  // a request, with `error` (the reader's message) cut short: the first of
  // the connection, then at most one per warning interval with the number
  // held back meanwhile ("suppressed=N"); what is still held back when the
  // client leaves is logged then.
  void report_invalid_request(const ClientId& client, std::string_view error);

  // What the server knows of a connected client; nullopt once it is gone.
  std::optional<ClientInfo> client_info(const ClientId& client) const;
  std::size_t client_count() const;
  // Bytes of request text held beyond the connections' own allowances.
  std::size_t line_budget_used() const;

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace kelvarin_ipc::server
