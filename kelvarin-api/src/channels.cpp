#include "kelvarin_api/channels.h"

#include <utility>

namespace kelvarin_api::channels {

EventBus make_event_bus(boost::asio::any_io_executor loop) {
  return EventBus(std::move(loop), kEventBusCapacity);
}

ShutdownFlag make_shutdown_flag(boost::asio::any_io_executor loop) {
  return ShutdownFlag(std::move(loop), false);
}

void request_shutdown(ShutdownFlag& flag) {
  flag.set(true);
}

EventSink::EventSink(LocalChannel local, EventBus bus)
    : targets_(std::make_shared<const Targets>(Targets{std::move(local), std::move(bus)})) {}

void EventSink::operator()(events::Event event) const {
  if (targets_->local) targets_->local(event);
  targets_->bus.send(std::move(event));
}

EventReceiver EventSink::subscribe() const {
  return targets_->bus.subscribe();
}

}  // namespace kelvarin_api::channels
