/*
 * Turns the Bluetooth daemon's bus signals into typed events, fans each event out to every open
 * queue, and wraps property reads as coroutines. BluezEvents::subscribe registers a callback on
 * the link. The callback decodes InterfacesAdded, InterfacesRemoved and PropertiesChanged and
 * passes each result to deliver, which pushes a copy into each live EventQueue. Consumers call
 * open to get a queue and then co_await next on it. Closing the BluezEvents closes every queue, so
 * readers that have drained their items get nullopt instead of waiting.
 */
#include "kelvarin_ble/bus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>

namespace kelvarin_ble::bus {

namespace asio = boost::asio;

// Only ASCII a–z are changed and every other byte passes through, so "aa:bb:0c" becomes
// "AA:BB:0C".
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

template <typename T>
std::optional<T> property(const Properties& properties, const std::string& name) {
  auto it = properties.find(name);
  // An absent key and a value of another type both give nullopt, so a wrongly typed property reads
  // the same as a missing one.
  if (it == properties.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

// The template body lives only in this file, so these four instantiations are emitted here for
// callers that see just the declaration.
template std::optional<std::string> property(const Properties&, const std::string&);
template std::optional<bool> property(const Properties&, const std::string&);
template std::optional<sdbus::ObjectPath> property(const Properties&, const std::string&);
template std::optional<std::uint16_t> property(const Properties&, const std::string&);

// ---- announcements ----

asio::awaitable<std::optional<BluezEvent>> EventQueue::next() {
  while (items_.empty() && !closed_) co_await ready_.wait();
  // The queue can be empty here only after close. Items pushed before close are still returned
  // first, so readers drain the backlog before they see nullopt. The loop above rechecks after
  // every wake because notify_all wakes all waiters, and another waiter may have taken the item.
  if (items_.empty()) co_return std::nullopt;
  BluezEvent event = std::move(items_.front());
  items_.pop_front();
  co_return event;
}

void EventQueue::push(const BluezEvent& event) {
  // Events pushed after close are dropped silently, so a closed queue never grows again.
  if (closed_) return;
  items_.push_back(event);
  ready_.notify_all();
}

void EventQueue::close() {
  closed_ = true;
  ready_.notify_all();
}

std::shared_ptr<BluezEvents> BluezEvents::subscribe(
    std::shared_ptr<BusLink> link) {
  std::shared_ptr<BluezEvents> events(new BluezEvents());
  events->loop_ = link->executor();
  // The callback holds only a weak reference, so the subscription does not keep the object alive.
  // A signal arriving after the last owner is gone fails the lock and is ignored.
  std::weak_ptr<BluezEvents> weak = events;
  // The link added the rule for every signal of the Bluetooth daemon when it opened:
  // subscribing asks the bus nothing.
  events->subscription_ = link->subscribe(
      kelvarin_devices::system_bus::Signals::Bluez, [weak](sdbus::Message& message) {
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
          // PropertiesChanged takes its object path from the message header, while the two
          // ObjectManager signals carry it as their first argument. Any other signal falls through
          // every branch and is ignored.
          self->deliver(PropertiesChanged{message.getPath(), std::move(changed_interface),
                                          std::move(changed)});
        }
      });
  return events;
}

BluezEvents::~BluezEvents() { close(); }

std::shared_ptr<EventQueue> BluezEvents::open() {
  auto queue = std::make_shared<EventQueue>(loop_);
  // A queue opened after close is returned already closed, so its next yields nullopt at once
  // rather than waiting forever.
  if (closed_) {
    queue->close();
  } else {
    queues_.push_back(queue);
  }
  return queue;
}

void BluezEvents::deliver(const BluezEvent& event) {
  // Queues are held weakly, and queues dropped by their readers are pruned here on each delivery
  // rather than at the moment they go away.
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
  // A failed call is passed through with its error unchanged; only a successful reply is unpacked
  // into a variant.
  if (!reply) co_return std::unexpected(reply.error());
  sdbus::Variant value;
  *reply >> value;
  co_return value;
}

asio::awaitable<std::string> device_address(BusLink& link, const std::string& path) {
  // An empty path, a failed call and a non-string Address all give an empty string, so callers
  // cannot tell them apart.
  if (path.empty()) co_return std::string();
  auto value = co_await get_property(link, path, kDeviceInterface, "Address");
  if (!value || !value->containsValueOfType<std::string>()) co_return std::string();
  co_return upper(value->get<std::string>());
}

void BluezEvents::close() {
  // Repeated calls do nothing. Resetting the subscription after the queues are closed stops
  // further callbacks into deliver.
  if (closed_) return;
  closed_ = true;
  for (const auto& weak : queues_)
    if (auto queue = weak.lock()) queue->close();
  queues_.clear();
  subscription_.reset();
}

}  // namespace kelvarin_ble::bus
