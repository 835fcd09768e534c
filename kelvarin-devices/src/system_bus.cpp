#include "kelvarin_devices/system_bus.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <utility>
#include <variant>

#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/runtime/bus_wait.h"

namespace kelvarin_devices::system_bus {

namespace asio = boost::asio;

namespace {

const kelvarin_util::log::Target& bus_log() {
  static const kelvarin_util::log::Target target("kelvarin_devices::system_bus");
  return target;
}

constexpr auto kCallTimeout = std::chrono::seconds(25);

// One reply awaited by one coroutine.
struct PendingReply {
  explicit PendingReply(asio::any_io_executor loop) : ready(std::move(loop)) {}
  kelvarin_util::runtime::Notifier ready;
  std::optional<std::expected<sdbus::MethodReply, CallError>> outcome;
};

std::string error_text(const sdbus::Error& e) {
  return e.getMessage().empty() ? std::string(e.what()) : e.getMessage();
}

}  // namespace

std::string CallError::text() const { return message.empty() ? name : name + ": " + message; }

// ---- signals ----

namespace detail {

// The handlers of each kind of signal, by subscription number. Loop thread only (the match
// callbacks run inside the pump).
struct SignalRouter {
  std::array<std::map<std::uint64_t, SignalHandler>, kSignalKinds> handlers;
  std::uint64_t next_id = 1;

  void deliver(std::size_t kind, sdbus::Message& message) {
    // A handler may drop subscriptions (its own too) or add some: each is looked up afresh,
    // and one added now sees the next signal.
    auto& table = handlers[kind];
    std::vector<std::uint64_t> ids;
    ids.reserve(table.size());
    for (const auto& [id, handler] : table) ids.push_back(id);
    for (std::uint64_t id : ids) {
      auto it = table.find(id);
      if (it == table.end()) continue;
      SignalHandler handler = it->second;  // kept alive while it runs
      try {
        handler(message);
      } catch (const std::exception& e) {
        bus_log().warn("Dropping a system bus signal its handler could not take rule={} error={}",
                       kSignalRules[kind], e.what());
      }
      message.rewind(true);
    }
  }
};

}  // namespace detail

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    router_ = std::move(other.router_);
    kind_ = other.kind_;
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void SignalSubscription::reset() {
  if (auto router = router_.lock(); router && id_ != 0)
    router->handlers[static_cast<std::size_t>(kind_)].erase(id_);
  router_.reset();
  id_ = 0;
}

SignalSubscription BusLink::subscribe(Signals kind, SignalHandler handler) {
  const std::uint64_t id = router_->next_id++;
  router_->handlers[static_cast<std::size_t>(kind)].emplace(id, std::move(handler));
  return SignalSubscription(router_, kind, id);
}

// ---- the link ----

BusLink::BusLink(asio::any_io_executor loop, std::unique_ptr<sdbus::IConnection> connection,
                 std::shared_ptr<detail::SignalRouter> router, std::vector<sdbus::Slot> matches)
    : loop_(loop),
      connection_(std::move(connection)),
      router_(std::move(router)),
      matches_(std::move(matches)),
      wake_(loop),
      closed_(loop) {}

BusLink::~BusLink() {
  proxies_.clear();
  matches_.clear();
  connection_.reset();
}

asio::awaitable<std::expected<std::shared_ptr<BusLink>, std::string>> BusLink::open_system(
    asio::any_io_executor loop, asio::any_io_executor pool) {
  struct Opened {
    std::unique_ptr<sdbus::IConnection> connection;
    std::shared_ptr<detail::SignalRouter> router;
    std::vector<sdbus::Slot> matches;
    std::string error;
  };
  // Adding a rule waits for the bus daemon's answer, and the library has no asynchronous
  // form: it is done here, where waiting stalls nobody, before anything else uses the
  // connection. The loop picks the connection up once this has returned.
  auto opened = co_await kelvarin_util::runtime::run_blocking(std::move(pool), []() -> Opened {
    Opened out;
    try {
      out.connection = sdbus::createSystemBusConnection();
      out.router = std::make_shared<detail::SignalRouter>();
      for (std::size_t kind = 0; kind < kSignalKinds; ++kind) {
        out.matches.push_back(out.connection->addMatch(
            kSignalRules[kind], [router = std::weak_ptr(out.router), kind](sdbus::Message& m) {
              if (auto held = router.lock()) held->deliver(kind, m);
            }));
      }
    } catch (const sdbus::Error& e) {
      out.matches.clear();
      out.connection.reset();
      out.error = error_text(e);
    }
    return out;
  });
  if (!opened.connection) co_return std::unexpected(std::move(opened.error));
  co_return std::shared_ptr<BusLink>(new BusLink(std::move(loop), std::move(opened.connection),
                                                 std::move(opened.router),
                                                 std::move(opened.matches)));
}

void BusLink::close(std::string reason) {
  if (!open_) return;
  open_ = false;
  close_reason_ = std::move(reason);
  closed_.notify_all();
}

asio::awaitable<void> BusLink::wait_closed() {
  // Mostly the losing side of an `||`: a cancelled wait ends without an exception.
  bool waiting = true;
  while (waiting && open_) waiting = co_await closed_.wait_unless_cancelled();
}

asio::awaitable<void> BusLink::pump() {
  using namespace asio::experimental::awaitable_operators;
  // However the pump ends (cancelled, the connection broke, an exception from a callback, its
  // frame destroyed), nothing serves the connection after it: the link closes, so that callers
  // and `wait_closed` do not wait on it for ever.
  struct CloseWhenDone {
    BusLink& link;
    std::string reason = "system bus connection closed";
    ~CloseWhenDone() { link.close(std::move(reason)); }
  } closing{*this};
  const int fd = ::dup(connection_->getEventLoopPollData().fd);
  if (fd < 0) {
    closing.reason = "system bus connection has no descriptor";
    co_return;
  }
  asio::posix::stream_descriptor bus(loop_, fd);
  asio::steady_timer timer(loop_);
  for (;;) {
    try {
      while (connection_->processPendingRequest()) {
      }
    } catch (const sdbus::Error& e) {
      // The bus daemon went away (or broke the connection): nothing more comes on it.
      closing.reason = error_text(e);
      co_return;
    }
    const auto kind =
        kelvarin_util::runtime::arm_bus_wait(connection_->getEventLoopPollData(), timer);
    try {
      // The kick loses this race on almost every turn: it ends quietly when it does.
      const auto woke = co_await (bus.async_wait(kind, asio::use_awaitable) ||
                                  timer.async_wait(asio::use_awaitable) ||
                                  wake_.wait_unless_cancelled());
      // The kick first, yet not kicked: the pump itself was cancelled.
      if (woke.index() == 2 && !std::get<2>(woke)) co_return;
    } catch (const std::exception&) {
      // Cancelled (the owner goes) or the descriptor broke: the pump stops.
      co_return;
    }
  }
}

sdbus::IProxy& BusLink::proxy(const std::string& destination) {
  auto& slot = proxies_[destination];
  if (!slot) slot = sdbus::createProxy(*connection_, destination, "/");
  return *slot;
}

sdbus::MethodCall BusLink::method_call(const std::string& destination, const std::string& path,
                                       const std::string& interface, const std::string& method) {
  // A proxy only builds the message: kept per object, they would pile up
  // with every device a phone brings.
  return sdbus::createProxy(*connection_, destination, path)->createMethodCall(interface, method);
}

asio::awaitable<std::expected<sdbus::MethodReply, CallError>> BusLink::call(
    sdbus::MethodCall message) {
  auto pending = std::make_shared<PendingReply>(loop_);
  try {
    auto& p = proxy(message.getDestination());
    p.callMethod(
        message,
        [pending](sdbus::MethodReply& reply, const sdbus::Error* error) {
          if (error != nullptr) {
            pending->outcome = std::unexpected(CallError{error->getName(), error->getMessage()});
          } else {
            pending->outcome = reply;
          }
          pending->ready.notify_all();
        },
        std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count());
  } catch (const sdbus::Error& e) {
    co_return std::unexpected(CallError{e.getName(), e.getMessage()});
  }
  kick();
  // Once the pump has stopped no reply comes, nor the library's own time-out: a closed link
  // ends the wait too.
  using namespace asio::experimental::awaitable_operators;
  while (!pending->outcome && open_) co_await (pending->ready.wait() || wait_closed());
  if (!pending->outcome)
    co_return std::unexpected(CallError{"org.freedesktop.DBus.Error.Disconnected", close_reason_});
  co_return std::move(*pending->outcome);
}

// ---- the shared link ----

SystemBus::SystemBus(asio::any_io_executor loop, asio::any_io_executor pool)
    : loop_(loop), pool_(std::move(pool)), opening_(loop) {}

SystemBus::~SystemBus() {
  if (pump_) pump_->cancel();
}

asio::awaitable<std::expected<std::shared_ptr<BusLink>, std::string>> SystemBus::link() {
  auto guard = co_await opening_.lock();
  if (current_ && current_->is_open()) co_return current_;
  if (pump_) pump_->cancel();
  current_.reset();
  auto opened = co_await BusLink::open_system(loop_, pool_);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  current_ = *opened;
  bus_log().debug("Connected to the system bus");
  pump_ = kelvarin_util::runtime::spawn(
      loop_, "system bus",
      [](std::shared_ptr<BusLink> link) -> asio::awaitable<void> { co_await link->pump(); }(
          current_));
  co_return current_;
}

}  // namespace kelvarin_devices::system_bus
