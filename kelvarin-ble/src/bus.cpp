#include "kelvarin_ble/bus.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/runtime/bus_wait.h"

namespace kelvarin_ble::bus {

namespace asio = boost::asio;

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(25);

// One reply awaited by one coroutine.
struct PendingReply {
  explicit PendingReply(asio::any_io_executor loop) : ready(std::move(loop)) {}
  kelvarin_util::runtime::Notifier ready;
  std::optional<std::expected<sdbus::MethodReply, CallError>> outcome;
};

}  // namespace

std::string CallError::text() const { return message.empty() ? name : name + ": " + message; }

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

template <typename T>
std::optional<T> property(const Properties& properties, const std::string& name) {
  auto it = properties.find(name);
  if (it == properties.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

template std::optional<std::string> property(const Properties&, const std::string&);
template std::optional<bool> property(const Properties&, const std::string&);
template std::optional<sdbus::ObjectPath> property(const Properties&, const std::string&);
template std::optional<std::uint16_t> property(const Properties&, const std::string&);

BusLink::BusLink(asio::any_io_executor loop, std::unique_ptr<sdbus::IConnection> connection)
    : loop_(loop), connection_(std::move(connection)), wake_(loop) {}

BusLink::~BusLink() {
  proxies_.clear();
  connection_.reset();
}

asio::awaitable<std::expected<std::shared_ptr<BusLink>, std::string>> BusLink::open_system(
    asio::any_io_executor loop, asio::any_io_executor pool) {
  struct Opened {
    std::unique_ptr<sdbus::IConnection> connection;
    std::string error;
  };
  auto opened = co_await kelvarin_util::runtime::run_blocking(std::move(pool), []() -> Opened {
    try {
      return {sdbus::createSystemBusConnection(), {}};
    } catch (const sdbus::Error& e) {
      return {nullptr, e.getMessage().empty() ? std::string(e.what()) : e.getMessage()};
    }
  });
  if (!opened.connection) co_return std::unexpected(std::move(opened.error));
  co_return std::shared_ptr<BusLink>(new BusLink(std::move(loop), std::move(opened.connection)));
}

asio::awaitable<void> BusLink::pump() {
  using namespace asio::experimental::awaitable_operators;
  const int fd = ::dup(connection_->getEventLoopPollData().fd);
  if (fd < 0) co_return;
  asio::posix::stream_descriptor bus(loop_, fd);
  asio::steady_timer timer(loop_);
  for (;;) {
    while (connection_->processPendingRequest()) {
    }
    const auto kind =
        kelvarin_util::runtime::arm_bus_wait(connection_->getEventLoopPollData(), timer);
    try {
      co_await (bus.async_wait(kind, asio::use_awaitable) ||
                timer.async_wait(asio::use_awaitable) || wake_.wait());
    } catch (const std::exception&) {
      // Cancelled (the run ends) or the descriptor broke: the pump stops.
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
  while (!pending->outcome) co_await pending->ready.wait();
  co_return std::move(*pending->outcome);
}

// ---- announcements ----

asio::awaitable<std::optional<BluezEvent>> EventQueue::next() {
  while (items_.empty() && !closed_) co_await ready_.wait();
  if (items_.empty()) co_return std::nullopt;
  BluezEvent event = std::move(items_.front());
  items_.pop_front();
  co_return event;
}

void EventQueue::push(const BluezEvent& event) {
  if (closed_) return;
  items_.push_back(event);
  ready_.notify_all();
}

void EventQueue::close() {
  closed_ = true;
  ready_.notify_all();
}

std::expected<std::shared_ptr<BluezEvents>, std::string> BluezEvents::subscribe(
    std::shared_ptr<BusLink> link) {
  std::shared_ptr<BluezEvents> events(new BluezEvents());
  events->loop_ = link->executor();
  std::weak_ptr<BluezEvents> weak = events;
  try {
    // One rule for every signal of the Bluetooth daemon, told apart here:
    // adding a rule waits for the bus daemon's answer on the loop thread, so
    // it is done once. The library has no asynchronous form, and the pool is
    // no way out: the library holds the connection's lock through that wait,
    // and the pump takes the same lock.
    auto slot = link->connection().addMatch(
        "type='signal',sender='org.bluez'", [weak](sdbus::Message& message) {
          auto self = weak.lock();
          if (!self) return;
          const std::string interface = message.getInterfaceName();
          const std::string member = message.getMemberName();
          sdbus::ObjectPath path;
          if (interface == "org.freedesktop.DBus.ObjectManager" && member == "InterfacesAdded") {
            Interfaces interfaces;
            message >> path >> interfaces;
            self->deliver(InterfacesAdded{path, std::move(interfaces)});
          } else if (interface == "org.freedesktop.DBus.ObjectManager" &&
                     member == "InterfacesRemoved") {
            std::vector<std::string> interfaces;
            message >> path >> interfaces;
            self->deliver(InterfacesRemoved{path, std::move(interfaces)});
          } else if (interface == "org.freedesktop.DBus.Properties" &&
                     member == "PropertiesChanged") {
            std::string changed_interface;
            Properties changed;
            message >> changed_interface >> changed;
            self->deliver(PropertiesChanged{message.getPath(), std::move(changed_interface),
                                            std::move(changed)});
          }
        });
    events->slot_ = std::move(slot);
  } catch (const sdbus::Error& e) {
    return std::unexpected(e.getMessage().empty() ? std::string(e.what()) : e.getMessage());
  }
  // Signals read while the rule was added wait in the connection.
  link->kick();
  return events;
}

BluezEvents::~BluezEvents() { close(); }

std::shared_ptr<EventQueue> BluezEvents::open() {
  auto queue = std::make_shared<EventQueue>(loop_);
  if (closed_) {
    queue->close();
  } else {
    queues_.push_back(queue);
  }
  return queue;
}

void BluezEvents::deliver(const BluezEvent& event) {
  std::erase_if(queues_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : queues_)
    if (auto queue = weak.lock()) queue->push(event);
}

asio::awaitable<std::expected<sdbus::Variant, CallError>> get_property(
    BusLink& link, const std::string& path, const std::string& interface, const std::string& name) {
  auto message =
      link.method_call(kBluezService, path, "org.freedesktop.DBus.Properties", "Get");
  message << interface << name;
  auto reply = co_await link.call(std::move(message));
  if (!reply) co_return std::unexpected(reply.error());
  sdbus::Variant value;
  *reply >> value;
  co_return value;
}

asio::awaitable<std::string> device_address(BusLink& link, const std::string& path) {
  if (path.empty()) co_return std::string();
  auto value = co_await get_property(link, path, kDeviceInterface, "Address");
  if (!value || !value->containsValueOfType<std::string>()) co_return std::string();
  co_return upper(value->get<std::string>());
}

void BluezEvents::close() {
  if (closed_) return;
  closed_ = true;
  for (const auto& weak : queues_)
    if (auto queue = weak.lock()) queue->close();
  queues_.clear();
  slot_.reset();
}

}  // namespace kelvarin_ble::bus
