#include "kelvarin_ipc/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/broadcast.h"
#include "kelvarin_util/runtime/task.h"
#include "kelvarin_util/text.h"

namespace kelvarin_ipc::server {

namespace asio = boost::asio;
namespace rt = kelvarin_util::runtime;
using asio::awaitable;
using asio::local::stream_protocol;

namespace {

const kelvarin_util::log::Target& server_log() {
  static const kelvarin_util::log::Target target("kelvarin_ipc::server");
  return target;
}

// An operating-system error as its description and number: "Permission
// denied (os error 13)".
std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return errno_text(ec.value());
  }
  return ec.message();
}

std::string uid_debug(std::optional<std::uint32_t> uid) {
  return uid ? "Some(" + std::to_string(*uid) + ")" : "None";
}

}  // namespace

std::string IpcError::message() const {
  switch (kind) {
    case Kind::Io:
      return "IO error: " + detail;
    case Kind::Json:
      return "JSON error: " + detail;
    case Kind::ConnectionClosed:
      return "Connection closed";
    case Kind::ServerError:
      return "Server error: " + detail;
  }
  return detail;
}

std::optional<std::uint32_t> get_peer_uid(int socket_fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(cred.uid);
}

ClientRole role_for_uid(std::optional<std::uint32_t> peer_uid, uid_t daemon_uid) {
  if (peer_uid && (*peer_uid == 0 || *peer_uid == daemon_uid)) return ClientRole::Admin;
  return ClientRole::Shell;
}

namespace detail {

struct WriterMessage {
  enum class Kind : std::uint8_t {
    Send,
    SendAndSubscribe,
    SendAndUnsubscribe,
    Close,  // everything queued before was written: end the connection
  };
  Kind kind;
  std::string line;  // without "\n"
};

using EventText = std::shared_ptr<const std::string>;

struct Connection {
  explicit Connection(stream_protocol::socket s) : socket(std::move(s)) {}
  stream_protocol::socket socket;

  void close() {
    boost::system::error_code ec;
    socket.shutdown(stream_protocol::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

struct ClientHandle {
  ClientInfo info;
  rt::QueueSender<WriterMessage> writer;
  std::shared_ptr<Connection> connection;
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(asio::any_io_executor ex, std::filesystem::path p)
      : executor(ex), path(std::move(p)), events(ex, kEventCapacity), inbound([&] {
          auto [tx, rx] = rt::make_queue<Inbound>(ex);
          receiver_slot.emplace(std::move(rx));
          return std::move(tx);
        }()) {}

  asio::any_io_executor executor;
  std::filesystem::path path;
  std::optional<stream_protocol::acceptor> acceptor;
  std::optional<std::pair<dev_t, ino_t>> bound_file;  // the socket file this server made
  bool closing = false;

  std::unordered_map<ClientId, ClientHandle> clients;
  rt::BroadcastSender<EventText> events;
  std::optional<rt::QueueReceiver<Inbound>> receiver_slot;
  rt::QueueSender<Inbound> inbound;

  void handle_client(stream_protocol::socket socket);
  awaitable<void> read_loop(std::shared_ptr<Connection> conn, ClientId id);
  awaitable<void> write_loop(std::shared_ptr<Connection> conn, ClientId id,
                             rt::QueueReceiver<WriterMessage> queue,
                             rt::BroadcastReceiver<EventText> events_rx);
  bool forward_line(std::string_view raw, const ClientId& id);
  void input_ended(const ClientId& id);
  void close_after_pending(const ClientId& id);
  std::expected<void, IpcError> queue_line(const ClientId& id, const Response& response,
                                           WriterMessage::Kind kind);
};

void ServerState::handle_client(stream_protocol::socket socket) {
  ClientId id = ClientId::generate();
  auto uid = get_peer_uid(socket.native_handle());
  ClientInfo info{uid, role_for_uid(uid, ::getuid())};
  server_log().info("Client connected client_id={} uid={} role={}", id.to_string(), uid_debug(uid),
                    kelvarin_api::commands::client_role_name(info.role));

  auto conn = std::make_shared<Connection>(std::move(socket));
  auto [writer_tx, writer_rx] = rt::make_queue<WriterMessage>(executor);
  clients.emplace(id, ClientHandle{info, writer_tx, conn});
  inbound.send(ServerMessage(ClientConnected{id, info}));

  auto self = shared_from_this();
  rt::spawn(executor, "ipc reader", self->read_loop(conn, id));
  rt::spawn(executor, "ipc writer",
            self->write_loop(conn, id, std::move(writer_rx), events.subscribe()));
}

bool ServerState::forward_line(std::string_view raw, const ClientId& id) {
  if (!kelvarin_util::text::is_valid_utf8(raw)) {
    server_log().debug("Read error client_id={} error={}", id.to_string(),
                       "stream did not contain valid UTF-8");
    return false;
  }
  auto line = kelvarin_util::text::trim(raw);
  if (line.empty()) return true;
  auto request = kelvarin_api::commands::read_request(line);
  if (!request) {
    server_log().warn("Invalid request client_id={} error={}", id.to_string(), request.error());
    return true;
  }
  // A client whose writer has ended is gone: nothing it sends is handled.
  if (!clients.contains(id)) return false;
  inbound.send(ServerMessage(ClientRequest{id, std::move(*request)}));
  return true;
}

awaitable<void> ServerState::read_loop(std::shared_ptr<Connection> conn, ClientId id) {
  auto self = shared_from_this();
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(
        conn->socket, asio::dynamic_buffer(buffer, kMaxLineBytes + 1), '\n',
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      // A last line without "\n" first; one that is not UTF-8 is a read
      // error, not the end of input.
      if (buffer.empty() || forward_line(buffer, id)) {
        server_log().debug("Client disconnected (EOF) client_id={}", id.to_string());
      }
      break;
    }
    if (ec == asio::error::not_found) {
      server_log().warn("Request line too long, closing connection client_id={} limit={}",
                        id.to_string(), kMaxLineBytes);
      break;
    }
    if (ec) {
      server_log().debug("Read error client_id={} error={}", id.to_string(), error_text(ec));
      break;
    }
    std::string line = buffer.substr(0, n);
    buffer.erase(0, n);
    if (!forward_line(line, id)) break;
  }
  input_ended(id);
}

void ServerState::input_ended(const ClientId& id) {
  if (!clients.contains(id)) return;
  // Through the main loop's queue: once the main loop takes this notice it
  // has answered every request read before, so the writer can finish them
  // and then close.
  if (!inbound.send(InputEnded{id})) close_after_pending(id);
}

void ServerState::close_after_pending(const ClientId& id) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  it->second.writer.send(WriterMessage{WriterMessage::Kind::Close, {}});
}

namespace {

// The text and its "\n" in one gathered write: an event's shared text is
// written to every subscriber as it is, without a copy per client.
awaitable<boost::system::error_code> write_line(stream_protocol::socket& socket,
                                                const std::string& text) {
  static constexpr char kNewline = '\n';
  const std::array<asio::const_buffer, 2> parts{asio::buffer(text), asio::buffer(&kNewline, 1)};
  boost::system::error_code ec;
  co_await asio::async_write(socket, parts, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

awaitable<void> ServerState::write_loop(std::shared_ptr<Connection> conn, ClientId id,
                                        rt::QueueReceiver<WriterMessage> queue,
                                        rt::BroadcastReceiver<EventText> events_rx) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  bool subscribed = false;
  bool events_open = true;

  for (;;) {
    // Events first: one broadcast before a reply was written goes out before it.
    EventText next_event;
    while (events_open && !next_event) {
      auto r = events_rx.try_receive();
      if (!r) break;
      if (std::holds_alternative<rt::Closed>(*r)) {
        events_open = false;
      } else if (std::holds_alternative<rt::Lagged>(*r)) {
        if (subscribed) {
          server_log().warn("Client fell behind, events dropped client_id={} missed={}",
                            id.to_string(), std::get<rt::Lagged>(*r).missed);
        }
      } else if (subscribed) {
        next_event = std::get<EventText>(std::move(*r));
      }
    }
    if (next_event) {
      auto ec = co_await write_line(conn->socket, *next_event);
      if (ec) {
        server_log().debug("Event write error client_id={} error={}", id.to_string(),
                           error_text(ec));
        break;
      }
      continue;
    }

    auto item = queue.try_receive();
    if (item) {
      if (item->kind == WriterMessage::Kind::Close) break;
      // Events broadcast before the subscribe reply goes out are not for
      // this client; those broadcast while it is being written are (the
      // client may already hold the reply).
      if (item->kind == WriterMessage::Kind::SendAndSubscribe && !subscribed) {
        events_rx.skip_to_latest();
      }
      auto ec = co_await write_line(conn->socket, item->line);
      if (ec) {
        server_log().debug("Write error client_id={} error={}", id.to_string(), error_text(ec));
        break;
      }
      if (item->kind == WriterMessage::Kind::SendAndSubscribe) {
        subscribed = true;
      } else if (item->kind == WriterMessage::Kind::SendAndUnsubscribe) {
        subscribed = false;
      }
      continue;
    }
    if (queue.is_finished()) break;  // the server is going away

    if (events_open) {
      co_await (queue.wait_ready() || events_rx.wait_ready());
    } else {
      co_await queue.wait_ready();
    }
  }

  inbound.send(ServerMessage(ClientDisconnected{id}));
  clients.erase(id);
  conn->close();
}

std::expected<void, IpcError> ServerState::queue_line(const ClientId& id, const Response& response,
                                                      WriterMessage::Kind kind) {
  auto text = kelvarin_api::commands::write_response(response);
  if (!text) return std::unexpected(IpcError::json(text.error()));
  auto it = clients.find(id);
  if (it == clients.end()) return {};
  if (!it->second.writer.send(WriterMessage{kind, std::move(*text)})) {
    return std::unexpected(IpcError::connection_closed());
  }
  return {};
}

awaitable<IpcError> accept_loop(std::shared_ptr<ServerState> st) {
  if (!st->acceptor) co_return IpcError::server("Server not started");
  for (;;) {
    boost::system::error_code ec;
    auto socket =
        co_await st->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (st->closing) co_return IpcError::server("Server stopped");
    if (ec) {
      server_log().error("Failed to accept connection error={}", error_text(ec));
      // A short pause so that a lasting failure (no free descriptors) does
      // not spin.
      asio::steady_timer pause(st->executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    st->handle_client(std::move(socket));
  }
}

}  // namespace detail

// ---- MessageReceiver ----

MessageReceiver::MessageReceiver(rt::QueueReceiver<detail::Inbound> queue,
                                 std::weak_ptr<detail::ServerState> server)
    : queue_(std::move(queue)), server_(std::move(server)) {}

std::optional<ServerMessage> MessageReceiver::try_receive() {
  while (auto item = queue_.try_receive()) {
    if (auto* msg = std::get_if<ServerMessage>(&*item)) return std::move(*msg);
    if (auto server = server_.lock()) {
      server->close_after_pending(std::get<detail::InputEnded>(*item).client_id);
    }
  }
  return std::nullopt;
}

awaitable<std::optional<ServerMessage>> MessageReceiver::receive() {
  for (;;) {
    if (auto msg = try_receive()) co_return msg;
    if (queue_.is_finished()) co_return std::nullopt;
    co_await queue_.wait_ready();
  }
}

awaitable<void> MessageReceiver::wait_ready() {
  return queue_.wait_ready();
}

bool MessageReceiver::is_finished() const {
  return queue_.is_finished();
}

// ---- IpcServer ----

IpcServer::IpcServer(asio::any_io_executor loop, std::filesystem::path socket_path)
    : state_(std::make_shared<detail::ServerState>(loop, std::move(socket_path))) {}

IpcServer::~IpcServer() {
  auto& st = *state_;
  st.closing = true;
  if (st.acceptor) {
    boost::system::error_code ec;
    st.acceptor->close(ec);
  }
  for (auto& [id, handle] : st.clients) handle.connection->close();
  st.clients.clear();  // closes every writer queue
  st.events.close();
  if (st.bound_file) {
    // Only the file this server made: never another instance's socket.
    struct stat sb {};
    if (::lstat(st.path.c_str(), &sb) == 0 && sb.st_dev == st.bound_file->first &&
        sb.st_ino == st.bound_file->second) {
      ::unlink(st.path.c_str());
    }
  }
}

const std::filesystem::path& IpcServer::socket_path() const {
  return state_->path;
}

namespace {

// Is a daemon answering on the socket at `path`? nullopt: connect refused
// (a stale file); otherwise the error to report.
std::optional<IpcError> check_existing_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return IpcError::io(errno_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  ::close(fd);
  if (rc == 0) return IpcError::server("another instance is listening on " + path.string());
  if (err == ECONNREFUSED || err == ENOENT) return std::nullopt;
  return IpcError::io("cannot check the existing socket " + path.string() + ": " + errno_text(err));
}

std::expected<void, IpcError> prepare_directory(const std::filesystem::path& dir) {
  // Create the missing ancestors, top down, with mode 0750.
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat sb {};
    if (::stat(p.c_str(), &sb) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0750) != 0 && errno != EEXIST) {
      return std::unexpected(
          IpcError::io("cannot create directory " + it->string() + ": " + errno_text(errno)));
    }
    ::chmod(it->c_str(), 0750);  // the umask may have taken the group's bits
  }
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) {
    return std::unexpected(
        IpcError::io("cannot inspect " + dir.string() + ": " + errno_text(errno)));
  }
  if (!S_ISDIR(sb.st_mode)) {
    return std::unexpected(
        IpcError::server("socket directory " + dir.string() + " is not a directory"));
  }
  if (sb.st_uid != 0 && sb.st_uid != ::geteuid()) {
    return std::unexpected(IpcError::server("socket directory " + dir.string() +
                                            " belongs to another user (uid " +
                                            std::to_string(sb.st_uid) + ")"));
  }
  if (sb.st_mode & S_IWOTH) {
    return std::unexpected(
        IpcError::server("socket directory " + dir.string() + " is writable by others"));
  }
  return {};
}

}  // namespace

std::expected<void, IpcError> IpcServer::start() {
  auto& st = *state_;
  if (st.acceptor) return std::unexpected(IpcError::server("Server already started"));
  const auto& path = st.path;
  // A socket address holds at most sun_path's bytes with the terminating
  // NUL; a longer path cannot be bound, and cut short it could name another
  // socket.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(
        IpcError::io("cannot listen on " + path.string() + ": " + errno_text(ENAMETOOLONG)));
  }

  struct stat sb {};
  if (::lstat(path.c_str(), &sb) == 0) {
    if (!S_ISSOCK(sb.st_mode)) {
      return std::unexpected(
          IpcError::server(path.string() + " exists and is not a socket; not removing it"));
    }
    if (auto err = check_existing_socket(path)) return std::unexpected(*err);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          IpcError::io("cannot remove stale socket " + path.string() + ": " + errno_text(errno)));
    }
  }

  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto ok = prepare_directory(dir); !ok) return ok;

  boost::system::error_code ec;
  stream_protocol::acceptor acceptor(st.executor);
  stream_protocol::endpoint endpoint(path.string());
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(
        IpcError::io("cannot listen on " + path.string() + ": " + error_text(ec)));
  }
  if (::chmod(path.c_str(), 0660) != 0) {
    int err = errno;
    acceptor.close(ec);
    ::unlink(path.c_str());
    return std::unexpected(
        IpcError::io("cannot set mode 0660 on " + path.string() + ": " + errno_text(err)));
  }
  if (::lstat(path.c_str(), &sb) == 0) st.bound_file.emplace(sb.st_dev, sb.st_ino);
  st.acceptor.emplace(std::move(acceptor));
  server_log().info("IPC server listening path={}", path.string());
  return {};
}

awaitable<IpcError> IpcServer::run() {
  return detail::accept_loop(state_);
}

std::optional<MessageReceiver> IpcServer::take_message_receiver() {
  auto& slot = state_->receiver_slot;
  if (!slot) return std::nullopt;
  MessageReceiver r(std::move(*slot), state_);
  slot.reset();
  return r;
}

std::expected<void, IpcError> IpcServer::send_response(const ClientId& client,
                                                       const Response& response) {
  return state_->queue_line(client, response, detail::WriterMessage::Kind::Send);
}

std::expected<void, IpcError> IpcServer::send_response_and_subscribe(const ClientId& client,
                                                                     const Response& response) {
  return state_->queue_line(client, response, detail::WriterMessage::Kind::SendAndSubscribe);
}

std::expected<void, IpcError> IpcServer::send_response_and_unsubscribe(const ClientId& client,
                                                                       const Response& response) {
  return state_->queue_line(client, response, detail::WriterMessage::Kind::SendAndUnsubscribe);
}

void IpcServer::broadcast_event(const kelvarin_api::channels::PublishedEvent& event) {
  state_->events.send(event.shared_json());
}

void IpcServer::broadcast_event_text(std::string event_json) {
  state_->events.send(std::make_shared<const std::string>(std::move(event_json)));
}

std::optional<ClientInfo> IpcServer::client_info(const ClientId& client) const {
  auto it = state_->clients.find(client);
  if (it == state_->clients.end()) return std::nullopt;
  return it->second.info;
}

std::size_t IpcServer::client_count() const {
  return state_->clients.size();
}

}  // namespace kelvarin_ipc::server
