#include "kelvarin_ipc/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kelvarin_ipc/limits.h"
#include "kelvarin_ipc/peer_role.h"
#include "kelvarin_util/log.h"
#include "kelvarin_util/os_error.h"
#include "kelvarin_util/runtime/broadcast.h"
#include "kelvarin_util/runtime/task.h"
#include "kelvarin_util/text.h"

namespace kelvarin_ipc::server {

namespace asio = boost::asio;
namespace os_error = kelvarin_util::os_error;
namespace rt = kelvarin_util::runtime;
using asio::awaitable;
using asio::local::stream_protocol;

namespace {

const kelvarin_util::log::Target& server_log() {
  static const kelvarin_util::log::Target target("kelvarin_ipc::server");
  return target;
}

// Asio's errors carry the system's categories through to std::error_code, so
// they read the same as errno values; any other category is its message.
std::string error_text(const boost::system::error_code& ec) {
  return os_error::text(std::error_code(ec));
}

std::string uid_debug(std::optional<std::uint32_t> uid) {
  return uid ? "Some(" + std::to_string(*uid) + ")" : "None";
}

// The uid of a peer group, and whether it stands for the user's launched
// programs: "Some(1000) launched=true".
std::string group_debug(const kelvarin_ipc::limits::PeerGroup& group) {
  return uid_debug(group.uid) + (group.launched ? " launched=true" : "");
}

// The field " suppressed=N" of a warning, N being the number of warnings of
// its kind held back since the last one written; nothing when none was.
std::string suppressed_field(std::uint64_t held_back) {
  return held_back ? " suppressed=" + std::to_string(held_back) : "";
}

}  // namespace

namespace detail {

namespace limits = kelvarin_ipc::limits;
using std::chrono::steady_clock;

// The share of the budget a connection takes when its own allowance is not
// enough: room for a longest line being read while another one waits for
// the main loop. The default budget has room for eight.
constexpr std::size_t kSharePerClient = 2 * kMaxLineBytes;
// The most bytes one read takes from a socket.
constexpr std::size_t kReadChunk = 64 * 1024;

struct WriterMessage {
  enum class Kind : std::uint8_t {
    Send,
    SendAndSubscribe,
    SendAndUnsubscribe,
    Close,  // everything queued before was written: end the connection
  };
  Kind kind;
  // The line is `line`, then the shared text and `tail` when there is one,
  // then "\n"; its first `written` bytes are on their way already.
  std::string line;
  std::shared_ptr<const std::string> shared = nullptr;
  std::string_view tail = {};
  std::size_t written = 0;
};

using EventText = std::shared_ptr<const std::string>;

struct Connection {
  Connection(stream_protocol::socket s, ClientId client, limits::PeerGroup peer_group,
             bool admin_peer, std::uint64_t accept_serial, const ServerLimits& limits,
             std::weak_ptr<ServerState> owner)
      : socket(std::move(s)),
        id(client),
        group(peer_group),
        admin(admin_peer),
        serial(accept_serial),
        wake(socket.get_executor()),
        account(limits.free_line_bytes, std::min(kSharePerClient, limits.line_budget_bytes)),
        invalid_log(limits.warning_interval),
        lag_log(limits.warning_interval),
        server(std::move(owner)) {}
  ~Connection();

  stream_protocol::socket socket;
  ClientId id;
  limits::PeerGroup group;  // whose connections it is counted with
  bool admin;               // root or the daemon's own user: not held to the cap in all
  std::uint64_t serial;     // the order of the accepts: lower is older
  // Counted in the server's connection caps; false once the connection has
  // given its place to a newer one (or ended).
  bool holds_place = true;
  bool announced = false;  // the main loop knows it: it has sent a request line
  bool answered = false;   // a reply has been handed to the writer
  // The reader waits here while it may not read: for its lines to be
  // handled, its replies to be written, or its share of the budget.
  rt::Notifier wake;
  // The request text this connection holds: its unfinished line and its
  // lines that the main loop has not let go of yet.
  limits::InputAccount account;
  std::size_t queued_lines = 0;
  std::size_t queued_bytes = 0;
  std::size_t unwritten_replies = 0;  // queued for the writer, not yet written
  std::size_t writer_queued = 0;      // messages of any kind in the writer's queue
  // The writer waits for its queue or an event with nothing left to write:
  // a reply may then be written at once by the one who sends it.
  bool writer_parked = false;
  bool subscribed = false;        // set by the writer once the subscribe reply is written
  bool waits_for_budget = false;  // in the server's budget queue

  // Never answered and nothing in flight: the connection gives way when a
  // newer one needs its place.
  bool may_give_way() const {
    return holds_place && !answered && !subscribed && queued_lines == 0 && unwritten_replies == 0;
  }
  limits::LogThrottle invalid_log;
  limits::LogThrottle lag_log;
  std::uint64_t events_missed = 0;  // lost events not yet reported in a log line
  std::weak_ptr<ServerState> server;

  void close() {
    boost::system::error_code ec;
    socket.shutdown(stream_protocol::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

// A line handed to the main loop; when it is let go, its connection may read
// further.
struct LineHold {
  LineHold(std::weak_ptr<ServerState> s, std::weak_ptr<Connection> c, std::size_t n)
      : server(std::move(s)), connection(std::move(c)), bytes(n) {}
  LineHold(const LineHold&) = delete;
  LineHold& operator=(const LineHold&) = delete;
  ~LineHold();

  std::weak_ptr<ServerState> server;
  std::weak_ptr<Connection> connection;
  std::size_t bytes;
};

struct ClientHandle {
  ClientInfo info;
  rt::QueueSender<WriterMessage> writer;
  std::shared_ptr<Connection> connection;
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(asio::any_io_executor ex, std::filesystem::path p, ServerLimits l)
      : executor(ex),
        path(std::move(p)),
        bounds(l),
        budget(l.line_budget_bytes),
        new_connections(l.connection_burst, l.connections_per_second),
        refusals(l.refusal_quiet, l.longest_refusal_stretch),
        refusal_timer(ex),
        refused_log(l.warning_interval),
        over_budget_log(l.warning_interval),
        too_long_log(l.warning_interval),
        too_slow_log(l.warning_interval),
        events(ex, kEventCapacity),
        inbound([&] {
          auto [tx, rx] = rt::make_queue<Inbound>(ex);
          receiver_slot.emplace(std::move(rx));
          return std::move(tx);
        }()) {}

  asio::any_io_executor executor;
  std::filesystem::path path;
  std::optional<stream_protocol::acceptor> acceptor;
  std::optional<std::pair<dev_t, ino_t>> bound_file;  // the socket file this server made
  bool closing = false;

  ServerLimits bounds;
  limits::LineBudget budget;
  // Connections waiting for a share of the budget, first come first
  // served; each is handed its share as soon as the budget has it.
  std::deque<std::weak_ptr<Connection>> budget_queue;
  limits::PeerCounts peers;
  // The lineages of root's and the daemon user's peers found so far.
  peer_role::LineageCache lineages;
  std::size_t others = 0;  // connections holding a place, root's and the daemon user's aside
  std::uint64_t accepted = 0;
  limits::ConnectionBudget new_connections;
  // Connections closed over the budget, reported to the main loop once per
  // stretch by report_refusals, which runs while a stretch is open.
  limits::RefusalStretches refusals;
  asio::steady_timer refusal_timer;
  bool reporting_refusals = false;
  // Warnings that many connections can cause at once: each at most once per
  // interval for the whole server, with the count held back.
  limits::LogThrottle refused_log;
  limits::LogThrottle over_budget_log;
  limits::LogThrottle too_long_log;
  limits::LogThrottle too_slow_log;
  // Every read goes through here; a reader uses it only between a read and
  // its next await, so one buffer serves every connection.
  std::array<char, kReadChunk> read_buffer{};

  std::unordered_map<ClientId, ClientHandle> clients;
  rt::BroadcastSender<EventText> events;
  std::optional<rt::QueueReceiver<Inbound>> receiver_slot;
  rt::QueueSender<Inbound> inbound;
  // Rung after every message queued for the main loop (see
  // MessageReceiver::set_doorbell); may be empty.
  std::function<void()> doorbell;

  // Queues `item` for the main loop and rings its doorbell; false when the
  // receiver is gone.
  template <class Item>
  bool to_loop(Item&& item) {
    if (!inbound.send(Inbound(std::forward<Item>(item)))) return false;
    if (doorbell) doorbell();
    return true;
  }

  void handle_client(stream_protocol::socket socket);
  void refuse(const limits::PeerGroup& group, bool per_user);
  // `group` as far as it is known (the uid alone when the refusal came
  // before the peer's lineage was looked at).
  void refuse_over_budget(const limits::PeerGroup& group, steady_clock::time_point now);
  awaitable<void> report_refusals();
  // The oldest connection that may give way and for which `under` holds;
  // null when there is none.
  std::shared_ptr<Connection> oldest_giving_way(
      const std::function<bool(const Connection&)>& under) const;
  // Closes `conn` for a new connection of `group` over a cap, and frees its place.
  void give_way(Connection& conn, const limits::PeerGroup& group, bool per_user);
  void give_up_place(Connection& conn);
  // Tells the main loop of the client, right before its first request line.
  void announce(Connection& conn);
  awaitable<void> read_loop(std::shared_ptr<Connection> conn);
  awaitable<bool> within(std::optional<steady_clock::time_point> deadline, awaitable<void> op);
  bool take_bytes(const std::shared_ptr<Connection>& conn, std::string& partial,
                  std::string_view data, bool& line_ended);
  void add_to_partial(Connection& conn, std::string& partial, std::string_view bytes);
  // A line has ended: `raw` is its text without the "\n", `held_bytes` what
  // it held. False when the reading must end (not UTF-8, the client gone).
  bool end_line(const std::shared_ptr<Connection>& conn, std::string_view raw,
                std::size_t held_bytes);
  // The same for the unfinished line, whose buffer is taken over.
  bool end_partial_line(const std::shared_ptr<Connection>& conn, std::string& partial,
                        std::size_t held_bytes);
  bool line_may_go_on(const Connection& conn, std::string_view raw);
  void queue_text(const std::shared_ptr<Connection>& conn, std::string text);
  void let_go(Connection& conn, std::size_t bytes);
  // Gives shares of the budget to the connections waiting for one, in
  // their order, as far as the budget has them.
  void hand_out_budget();
  void line_released(Connection& conn, std::size_t bytes);
  awaitable<void> write_loop(std::shared_ptr<Connection> conn,
                             rt::QueueReceiver<WriterMessage> queue,
                             rt::BroadcastReceiver<EventText> events_rx);
  void input_ended(const Connection& conn);
  void close_after_pending(const ClientId& id);
  std::expected<void, IpcError> queue_line(const ClientId& id, const Response& response,
                                           WriterMessage::Kind kind);
  // Hands the message to the client's writer; a plain reply to a client
  // whose writer is parked and that is not subscribed is written at once
  // (as far as the socket takes it without waiting; the writer writes the
  // rest).
  std::expected<void, IpcError> deliver(const ClientId& id, WriterMessage message);
};

Connection::~Connection() {
  if (auto st = server.lock()) {
    if (account.close(st->budget)) st->hand_out_budget();
  }
}

LineHold::~LineHold() {
  auto st = server.lock();
  auto conn = connection.lock();
  if (st && conn) st->line_released(*conn, bytes);
}

void ServerState::refuse(const limits::PeerGroup& group, bool per_user) {
  auto held_back = refused_log.admit(steady_clock::now());
  if (!held_back) return;
  if (per_user) {
    server_log().warn("Too many connections from one user, connection refused uid={} limit={}{}",
                      group_debug(group), bounds.max_clients_per_uid, suppressed_field(*held_back));
  } else {
    server_log().warn("Too many connections, connection refused uid={} limit={}{}",
                      group_debug(group), bounds.max_clients, suppressed_field(*held_back));
  }
}

void ServerState::refuse_over_budget(const limits::PeerGroup& group, steady_clock::time_point now) {
  if (auto held_back = over_budget_log.admit(now)) {
    server_log().warn(
        "Too many new connections from one user, connection refused uid={} burst={} "
        "per_second={}{}",
        group_debug(group), bounds.connection_burst, bounds.connections_per_second,
        suppressed_field(*held_back));
  }
  refusals.add(group.uid, now);
  if (!reporting_refusals) {
    reporting_refusals = true;
    rt::spawn(executor, "ipc refusal report", shared_from_this()->report_refusals());
  }
}

awaitable<void> ServerState::report_refusals() {
  auto self = shared_from_this();
  while (!closing) {
    auto next = refusals.next_end();
    if (!next) break;
    refusal_timer.expires_at(*next);
    boost::system::error_code ec;
    co_await refusal_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closing) break;
    for (const auto& s : refusals.take_ended(steady_clock::now())) {
      to_loop(ServerMessage(ConnectionsRefused{
          s.uid, s.count,
          std::chrono::duration_cast<std::chrono::milliseconds>(s.last - s.first)}));
    }
  }
  reporting_refusals = false;
}

void ServerState::give_up_place(Connection& conn) {
  if (!conn.holds_place) return;
  conn.holds_place = false;
  peers.release(conn.group);
  if (!conn.admin) --others;
}

std::shared_ptr<Connection> ServerState::oldest_giving_way(
    const std::function<bool(const Connection&)>& under) const {
  // At most a cap's worth of connections to look through, once per
  // connection over the cap within the budget of new connections.
  std::shared_ptr<Connection> oldest;
  for (const auto& [id, handle] : clients) {
    const auto& c = handle.connection;
    if (c->may_give_way() && under(*c) && (!oldest || c->serial < oldest->serial)) oldest = c;
  }
  return oldest;
}

void ServerState::give_way(Connection& conn, const limits::PeerGroup& group, bool per_user) {
  if (auto held_back = refused_log.admit(steady_clock::now())) {
    server_log().warn(
        "{}, oldest connection that never made a request closed uid={} limit={} closed={}{}",
        per_user ? "Too many connections from one user" : "Too many connections",
        group_debug(group), per_user ? bounds.max_clients_per_uid : bounds.max_clients,
        conn.id.to_string(), suppressed_field(*held_back));
  }
  give_up_place(conn);
  // Its reader sees the closed socket and ends, and the connection leaves
  // as any other (announced to nobody if it never spoke).
  conn.close();
  conn.wake.notify_all();
}

void ServerState::handle_client(stream_protocol::socket socket) {
  peer_role::Peer peer = peer_role::read_peer(socket.native_handle());
  const auto uid = peer.uid;
  const auto now = steady_clock::now();
  // Root's and the daemon's own user's connections are counted in two
  // groups: the daemon's descendants (its launched programs, which run as
  // that user) and the rest (the user's administrators), so that neither a
  // program's connections nor its connect-and-close loop keep the
  // administrators out. Which group a peer is in takes a walk of its
  // ancestry; when neither group of the user has a new connection left (and
  // the cap in all is not reached) the peer is refused before it, and a
  // program's flood otherwise costs a poll of the pidfd of the last peer
  // (peer_role::LineageCache). Every other user is one group, never walked.
  const bool grouped = peer_role::lineage_matters(uid, ::getuid());
  if (grouped && others < bounds.max_clients && !new_connections.left({uid, false}, now) &&
      !new_connections.left({uid, true}, now))
    return refuse_over_budget(uid, now);
  const peer_role::Lineage lineage =
      grouped ? peer_role::peer_lineage(peer, lineages) : peer_role::Lineage::outside;
  // A launched program runs as the daemon's user but is never an administrator.
  const ClientRole role = peer_role::role_for(uid, ::getuid(), lineage);
  const bool admin = role == ClientRole::Admin;
  // A peer whose lineage is unknown counts with the launched programs: a
  // program cannot hide its ancestry (end before its connection is
  // accepted, start a tree deeper than the walk) to spend the
  // administrators' places.
  const limits::PeerGroup group{uid, grouped && lineage != peer_role::Lineage::outside};

  // Over a cap the oldest connection under it that never made a request
  // gives way; when there is none, the new connection is closed at once (as
  // `socket` goes). Administrators have their group's cap only: other users
  // cannot fill their room.
  std::shared_ptr<Connection> user_gives_way;
  if (peers.count(group) >= bounds.max_clients_per_uid) {
    user_gives_way = oldest_giving_way([&](const Connection& c) { return c.group == group; });
    if (!user_gives_way) return refuse(group, true);
  }
  // The group's own connection that gives way frees a place in all only
  // when it held one there (root's launched group may hold an
  // administrator's: root whose lineage is unknown).
  const std::size_t freed = user_gives_way && !user_gives_way->admin ? 1 : 0;
  const bool all_taken = others - freed >= bounds.max_clients;
  // A group with no new connection left is refused here when the cap in
  // all is not reached (a connection refused at a cap uses no budget).
  if (!all_taken && !new_connections.left(group, now)) return refuse_over_budget(group, now);
  std::shared_ptr<Connection> other_gives_way;
  if (!admin && all_taken) {
    other_gives_way = oldest_giving_way(
        [&](const Connection& c) { return !c.admin && &c != user_gives_way.get(); });
    if (!other_gives_way) return refuse(group, false);
  }
  // A place is to be had: the group's budget of new connections decides.
  if (!new_connections.take(group, now)) return refuse_over_budget(group, now);
  if (user_gives_way) give_way(*user_gives_way, group, true);
  if (other_gives_way) give_way(*other_gives_way, group, false);
  if (!peers.admit(group, bounds.max_clients_per_uid)) return refuse(group, true);
  if (!admin) ++others;

  ClientId id = ClientId::generate();
  auto conn = std::make_shared<Connection>(std::move(socket), id, group, admin, accepted++, bounds,
                                           weak_from_this());
  auto [writer_tx, writer_rx] = rt::make_queue<WriterMessage>(executor);
  clients.emplace(id, ClientHandle{ClientInfo{uid, role}, writer_tx, conn});

  auto self = shared_from_this();
  rt::spawn(executor, "ipc reader", self->read_loop(conn));
  rt::spawn(executor, "ipc writer",
            self->write_loop(conn, std::move(writer_rx), events.subscribe()));
}

void ServerState::announce(Connection& conn) {
  if (conn.announced) return;
  conn.announced = true;
  const ClientInfo& info = clients.at(conn.id).info;
  server_log().info("Client connected client_id={} uid={} role={}", conn.id.to_string(),
                    uid_debug(info.uid), kelvarin_api::commands::client_role_name(info.role));
  to_loop(ServerMessage(ClientConnected{conn.id, info}));
}

void ServerState::let_go(Connection& conn, std::size_t bytes) {
  if (conn.account.release(bytes, budget)) hand_out_budget();
}

void ServerState::hand_out_budget() {
  while (!budget_queue.empty()) {
    auto conn = budget_queue.front().lock();
    // (One whose own lines have made room meanwhile reads without a share.)
    if (conn && conn->waits_for_budget && conn->account.room() == 0) {
      if (!conn->account.grow(budget)) return;  // the first in line waits for more
      conn->wake.notify_all();
    }
    if (conn) conn->waits_for_budget = false;
    budget_queue.pop_front();
  }
}

void ServerState::line_released(Connection& conn, std::size_t bytes) {
  --conn.queued_lines;
  conn.queued_bytes -= bytes;
  let_go(conn, bytes);
  conn.wake.notify_all();
}

void ServerState::add_to_partial(Connection& conn, std::string& partial, std::string_view bytes) {
  const std::size_t needed = partial.size() + bytes.size();
  if (needed > partial.capacity()) {
    // Within the own allowance the line grows as usual; beyond it (a share
    // is held) straight to what the connection may hold, so that a long
    // line is not copied again at every doubling. What is reserved but not
    // written is never touched, so it takes no memory.
    const std::size_t most = std::max(needed, conn.account.allowance() - conn.queued_bytes);
    const std::size_t own = conn.account.own();
    std::string bigger;
    bigger.reserve(needed <= own
                       ? std::min(std::max({needed, 2 * partial.capacity(), std::size_t{256}}), own)
                       : most);
    bigger += partial;
    partial.swap(bigger);
  }
  partial += bytes;
}

bool ServerState::line_may_go_on(const Connection& conn, std::string_view raw) {
  if (!kelvarin_util::text::is_valid_utf8(raw)) {
    server_log().debug("Read error client_id={} error={}", conn.id.to_string(),
                       "stream did not contain valid UTF-8");
    return false;
  }
  // A client whose writer has ended is gone: nothing it sends is handled.
  return clients.contains(conn.id);
}

void ServerState::queue_text(const std::shared_ptr<Connection>& conn, std::string text) {
  // The text is held as a line of its own before the raw bytes are let go,
  // so that the share of the budget is not given back only to be taken
  // again.
  announce(*conn);  // its lines are checked first: it is still in the table
  conn->account.hold(text.size());
  ++conn->queued_lines;
  conn->queued_bytes += text.size();
  auto hold = std::make_shared<LineHold>(weak_from_this(), conn, text.size());
  to_loop(ServerMessage(ClientRequest{conn->id, RequestLine(std::move(text), hold)}));
}

bool ServerState::end_line(const std::shared_ptr<Connection>& conn, std::string_view raw,
                           std::size_t held_bytes) {
  if (!line_may_go_on(*conn, raw)) return false;
  if (auto text = kelvarin_util::text::trim(raw); !text.empty())
    queue_text(conn, std::string(text));
  let_go(*conn, held_bytes);
  return true;
}

bool ServerState::end_partial_line(const std::shared_ptr<Connection>& conn, std::string& partial,
                                   std::size_t held_bytes) {
  if (!line_may_go_on(*conn, partial)) return false;
  if (auto text = kelvarin_util::text::trim(partial); !text.empty()) {
    // The line's own buffer becomes the request text: no copy of a long line.
    const auto start = static_cast<std::size_t>(text.data() - partial.data());
    partial.resize(start + text.size());
    partial.erase(0, start);
    queue_text(conn, std::move(partial));
  }
  std::string().swap(partial);
  let_go(*conn, held_bytes);
  return true;
}

bool ServerState::take_bytes(const std::shared_ptr<Connection>& conn, std::string& partial,
                             std::string_view data, bool& line_ended) {
  while (!data.empty()) {
    const auto* newline = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
    const std::size_t length =
        newline ? static_cast<std::size_t>(newline - data.data()) : data.size();
    if (partial.size() + length > kMaxLineBytes) {
      if (auto held_back = too_long_log.admit(steady_clock::now())) {
        server_log().warn("Request line too long, closing connection client_id={} limit={}{}",
                          conn->id.to_string(), kMaxLineBytes, suppressed_field(*held_back));
      }
      return false;
    }
    if (!newline) {
      add_to_partial(*conn, partial, data);
      return true;
    }
    line_ended = true;
    bool go = false;
    if (partial.empty()) {
      go = end_line(conn, data.substr(0, length), length + 1);
    } else {
      add_to_partial(*conn, partial, data.substr(0, length));
      go = end_partial_line(conn, partial, partial.size() + 1);
    }
    data.remove_prefix(length + 1);
    if (!go) return false;
  }
  return true;
}

awaitable<bool> ServerState::within(std::optional<steady_clock::time_point> deadline,
                                    awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  if (!deadline) {
    co_await std::move(op);
    co_return true;
  }
  if (steady_clock::now() >= *deadline) co_return false;
  asio::steady_timer timer(executor, *deadline);
  boost::system::error_code ec;
  auto first =
      co_await (std::move(op) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  co_return first.index() == 0;
}

awaitable<void> ServerState::read_loop(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  const std::string id_text = conn->id.to_string();
  boost::system::error_code ec;
  conn->socket.non_blocking(true, ec);
  std::string partial;  // the line begun and not yet ended
  // Set while the unfinished line draws on the shared budget: by then it
  // must have ended.
  std::optional<steady_clock::time_point> deadline;
  auto start_deadline = [&] {
    if (!deadline) deadline = steady_clock::now() + bounds.long_line_deadline;
  };
  bool in_time = true;

  for (;;) {
    // A client whose writer has ended is gone; one that gave its place to
    // a newer connection is closed.
    if (closing || !clients.contains(conn->id) || !conn->socket.is_open()) break;
    if (partial.size() > bounds.free_line_bytes) start_deadline();
    if (conn->queued_lines + conn->unwritten_replies >= bounds.max_pending_lines) {
      in_time = co_await within(deadline, conn->wake.wait());
      if (!in_time) break;
      continue;
    }
    if (conn->account.room() == 0) {
      // A share of the budget: at once when nobody waits for one, else in
      // turn. One that holds its share already waits for its own lines.
      const bool turn = budget_queue.empty() && conn->account.share() == 0;
      if (!turn || !conn->account.grow(budget)) {
        if (conn->account.share() == 0 && !conn->waits_for_budget) {
          conn->waits_for_budget = true;
          budget_queue.push_back(conn);
        }
        if (!partial.empty()) start_deadline();
        in_time = co_await within(deadline, conn->wake.wait());
        if (!in_time) break;
        continue;
      }
    }
    conn->waits_for_budget = false;  // it may read again without a share
    in_time = co_await within(
        deadline, conn->socket.async_wait(stream_protocol::socket::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec)));
    if (!in_time) break;
    if (closing || !conn->socket.is_open()) break;
    std::size_t n = 0;
    if (!ec) {
      n = conn->socket.read_some(
          asio::buffer(read_buffer.data(), std::min(read_buffer.size(), conn->account.room())), ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) {
      // A last line without "\n" first; one that is not UTF-8 is a read
      // error, not the end of input.
      bool clean = true;
      if (!partial.empty()) clean = end_partial_line(conn, partial, partial.size());
      if (clean) server_log().debug("Client disconnected (EOF) client_id={}", id_text);
      break;
    }
    if (ec) {
      server_log().debug("Read error client_id={} error={}", id_text, error_text(ec));
      break;
    }
    conn->account.hold(n);
    bool line_ended = false;
    const bool go = take_bytes(conn, partial, std::string_view(read_buffer.data(), n), line_ended);
    if (line_ended) deadline.reset();  // a new line has begun
    if (!go) break;
  }
  if (!in_time) {
    if (auto held_back = too_slow_log.admit(steady_clock::now())) {
      server_log().warn(
          "Request line not finished in time, closing connection client_id={} deadline_ms={}{}",
          id_text, bounds.long_line_deadline.count(), suppressed_field(*held_back));
    }
  }
  conn->waits_for_budget = false;
  let_go(*conn, conn->account.held() - conn->queued_bytes);  // the unfinished line
  input_ended(*conn);
}

void ServerState::input_ended(const Connection& conn) {
  if (!clients.contains(conn.id)) return;
  // A client's notice goes through the main loop's queue: once the main
  // loop takes it, it has answered every request read before, so the writer
  // can finish them and then close. One that never spoke has nothing there.
  if (!conn.announced || !to_loop(InputEnded{conn.id})) close_after_pending(conn.id);
}

void ServerState::close_after_pending(const ClientId& id) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  if (it->second.writer.send(WriterMessage{WriterMessage::Kind::Close, {}})) {
    ++it->second.connection->writer_queued;
  }
}

namespace {

constexpr char kNewline = '\n';

// The text and its "\n" in one gathered write: an event's shared text is
// written to every subscriber as it is, without a copy per client.
awaitable<boost::system::error_code> write_line(stream_protocol::socket& socket,
                                                const std::string& text) {
  const std::array<asio::const_buffer, 2> parts{asio::buffer(text), asio::buffer(&kNewline, 1)};
  boost::system::error_code ec;
  co_await asio::async_write(socket, parts, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The parts of a message's line not written yet, in order: a shared text
// is written from where it is, never copied.
struct LineParts {
  std::array<asio::const_buffer, 4> parts;
  std::size_t count = 0;
};

LineParts unwritten_parts(const WriterMessage& message) {
  std::array<asio::const_buffer, 4> all{
      asio::buffer(message.line),
      message.shared ? asio::buffer(*message.shared) : asio::const_buffer(),
      asio::buffer(message.tail.data(), message.tail.size()), asio::buffer(&kNewline, 1)};
  LineParts out;
  std::size_t skip = message.written;
  for (const auto& part : all) {
    if (part.size() <= skip) {
      skip -= part.size();
      continue;
    }
    out.parts[out.count++] = part + skip;
    skip = 0;
  }
  return out;
}

std::size_t line_size(const WriterMessage& message) {
  return message.line.size() + (message.shared ? message.shared->size() : 0) + message.tail.size() +
         1;
}

awaitable<boost::system::error_code> write_message(stream_protocol::socket& socket,
                                                   const WriterMessage& message) {
  const LineParts rest = unwritten_parts(message);
  boost::system::error_code ec;
  co_await asio::async_write(socket, std::span(rest.parts.data(), rest.count),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

awaitable<void> ServerState::write_loop(std::shared_ptr<Connection> conn,
                                        rt::QueueReceiver<WriterMessage> queue,
                                        rt::BroadcastReceiver<EventText> events_rx) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  const ClientId id = conn->id;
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
          conn->events_missed += std::get<rt::Lagged>(*r).missed;
          if (auto held_back = conn->lag_log.admit(steady_clock::now())) {
            server_log().warn("Client fell behind, events dropped client_id={} missed={}{}",
                              id.to_string(), std::exchange(conn->events_missed, 0),
                              suppressed_field(*held_back));
          }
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
      --conn->writer_queued;
      if (item->kind == WriterMessage::Kind::Close) break;
      // Events broadcast before the subscribe reply goes out are not for
      // this client; those broadcast while it is being written are (the
      // client may already hold the reply).
      if (item->kind == WriterMessage::Kind::SendAndSubscribe && !subscribed) {
        events_rx.skip_to_latest();
      }
      auto ec = co_await write_message(conn->socket, *item);
      if (ec) {
        server_log().debug("Write error client_id={} error={}", id.to_string(), error_text(ec));
        break;
      }
      --conn->unwritten_replies;
      conn->wake.notify_all();
      if (item->kind == WriterMessage::Kind::SendAndSubscribe) {
        subscribed = true;
      } else if (item->kind == WriterMessage::Kind::SendAndUnsubscribe) {
        subscribed = false;
      }
      conn->subscribed = subscribed;
      continue;
    }
    if (queue.is_finished()) break;  // the server is going away

    conn->writer_parked = true;
    try {
      if (events_open) {
        // The branch that loses is cancelled on nearly every request; it
        // reports that as a value, since a thrown cancellation per request
        // costs more than the request. Only a cancellation of this task
        // itself (both branches cancelled) is still thrown.
        auto woke = co_await (queue.wait_ready_unless_cancelled() ||
                              events_rx.wait_ready_unless_cancelled());
        if (!std::visit([](bool ready) { return ready; }, woke)) {
          throw boost::system::system_error(asio::error::operation_aborted);
        }
      } else {
        co_await queue.wait_ready();
      }
    } catch (...) {
      conn->writer_parked = false;
      throw;
    }
    conn->writer_parked = false;
  }
  conn->writer_parked = false;

  if (conn->announced) to_loop(ServerMessage(ClientDisconnected{id}));
  if (clients.erase(id) > 0) give_up_place(*conn);
  conn->close();
  conn->wake.notify_all();  // a reader that waits to read notices the end
  if (auto held_back = conn->invalid_log.take_held_back()) {
    server_log().warn("Invalid request warnings suppressed client_id={} suppressed={}",
                      id.to_string(), held_back);
  }
  if (auto missed = std::exchange(conn->events_missed, 0)) {
    server_log().warn("Client fell behind, events dropped client_id={} missed={}{}", id.to_string(),
                      missed, suppressed_field(conn->lag_log.take_held_back()));
  }
}

std::expected<void, IpcError> ServerState::queue_line(const ClientId& id, const Response& response,
                                                      WriterMessage::Kind kind) {
  auto text = kelvarin_api::commands::write_response(response);
  if (!text) return std::unexpected(IpcError::json(text.error()));
  return deliver(id, WriterMessage{kind, std::move(*text)});
}

std::expected<void, IpcError> ServerState::deliver(const ClientId& id, WriterMessage message) {
  auto it = clients.find(id);
  if (it == clients.end()) return {};
  Connection& conn = *it->second.connection;
  conn.answered = true;
  // Nothing is queued before it, the writer is not writing, and no event
  // can be owed to this client before it: the reply goes out now, without
  // a turn of the writer. (The socket does not block: see read_loop.)
  if (message.kind == WriterMessage::Kind::Send && conn.writer_parked && conn.writer_queued == 0 &&
      !conn.subscribed && conn.socket.is_open() && conn.socket.non_blocking()) {
    const LineParts rest = unwritten_parts(message);
    boost::system::error_code ec;
    message.written += conn.socket.write_some(std::span(rest.parts.data(), rest.count), ec);
    // An error is met again, and handled, by the writer's write.
    if (message.written == line_size(message)) return {};
  }
  if (!it->second.writer.send(std::move(message))) {
    return std::unexpected(IpcError::connection_closed());
  }
  ++conn.writer_queued;
  ++conn.unwritten_replies;
  return {};
}

namespace {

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

}  // namespace

}  // namespace detail

// ---- RequestLine ----

RequestLine::RequestLine(std::string text, std::shared_ptr<detail::LineHold> hold)
    : text_(std::move(text)), hold_(std::move(hold)) {}

void RequestLine::release() {
  std::string().swap(text_);
  hold_.reset();
}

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

bool MessageReceiver::has_pending() const {
  return queue_.size() > 0;
}

void MessageReceiver::set_doorbell(std::function<void()> ring) {
  if (auto server = server_.lock()) server->doorbell = std::move(ring);
}

// ---- IpcServer ----

IpcServer::IpcServer(asio::any_io_executor loop, std::filesystem::path socket_path,
                     ServerLimits limits)
    : state_(std::make_shared<detail::ServerState>(loop, std::move(socket_path), limits)) {}

IpcServer::~IpcServer() {
  auto& st = *state_;
  st.closing = true;
  st.refusal_timer.cancel();
  if (st.acceptor) {
    boost::system::error_code ec;
    st.acceptor->close(ec);
  }
  for (auto& [id, handle] : st.clients) {
    handle.connection->close();
    handle.connection->wake.notify_all();  // a reader waiting to read ends
  }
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
  if (fd < 0) return IpcError::io(os_error::text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  ::close(fd);
  if (rc == 0) return IpcError::server("another instance is listening on " + path.string());
  if (err == ECONNREFUSED || err == ENOENT) return std::nullopt;
  return IpcError::io("cannot check the existing socket " + path.string() + ": " +
                      os_error::text(err));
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
          IpcError::io("cannot create directory " + it->string() + ": " + os_error::text(errno)));
    }
    ::chmod(it->c_str(), 0750);  // the umask may have taken the group's bits
  }
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) {
    return std::unexpected(
        IpcError::io("cannot inspect " + dir.string() + ": " + os_error::text(errno)));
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
        IpcError::io("cannot listen on " + path.string() + ": " + os_error::text(ENAMETOOLONG)));
  }

  struct stat sb {};
  if (::lstat(path.c_str(), &sb) == 0) {
    if (!S_ISSOCK(sb.st_mode)) {
      return std::unexpected(
          IpcError::server(path.string() + " exists and is not a socket; not removing it"));
    }
    if (auto err = check_existing_socket(path)) return std::unexpected(*err);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(IpcError::io("cannot remove stale socket " + path.string() + ": " +
                                          os_error::text(errno)));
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
        IpcError::io("cannot set mode 0660 on " + path.string() + ": " + os_error::text(err)));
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

std::expected<void, IpcError> IpcServer::send_ok_text(const ClientId& client,
                                                      std::uint64_t request_id,
                                                      std::shared_ptr<const std::string> text) {
  // The envelope of write_response around the text as it is.
  std::string head = "{\"request_id\":";
  head += std::to_string(request_id);
  head += ",\"api_version\":";
  head += std::to_string(kelvarin_api::commands::kApiVersion);
  head += ",\"result\":{\"ok\":";
  return state_->deliver(client, detail::WriterMessage{detail::WriterMessage::Kind::Send,
                                                       std::move(head), std::move(text), "}}"});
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

void IpcServer::report_invalid_request(const ClientId& client, std::string_view error) {
  auto it = state_->clients.find(client);
  if (it == state_->clients.end()) return;  // gone: its lines are not handled
  auto held_back = it->second.connection->invalid_log.admit(std::chrono::steady_clock::now());
  if (!held_back) return;
  server_log().warn("Invalid request client_id={} error={}{}", client.to_string(),
                    kelvarin_util::text::cut_for_log(error), suppressed_field(*held_back));
}

std::size_t IpcServer::line_budget_used() const {
  return state_->budget.used();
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
