/*
 * Wraps each event in one shared body whose JSON text is written at most once, on first request,
 * and then reused by every copy of the wrapper. The factory functions build the bus with
 * kEventBusCapacity and the shutdown flag unset. An EventSink hands each event first to its
 * optional local callback, then sends it on the bus.
 */
#include "kelvarin_api/channels.h"

#include <mutex>
#include <utility>

namespace kelvarin_api::channels {

struct PublishedEvent::Body {
  explicit Body(events::Event e) : event(std::move(e)) {}
  const events::Event event;
  std::once_flag written;
  std::string text;  // set once, under `written`
};

PublishedEvent::PublishedEvent(events::Event event)
    : body_(std::make_shared<Body>(std::move(event))) {}

const events::Event& PublishedEvent::event() const {
  return body_->event;
}

const std::string& PublishedEvent::json() const {
  Body& body = *body_;
  // call_once makes concurrent first callers write the text only once; every later call returns
  // the stored text.
  std::call_once(body.written, [&body] { body.event.write_json(body.text); });
  return body.text;
}

std::shared_ptr<const std::string> PublishedEvent::shared_json() const {
  // Aliasing constructor: the pointer shares ownership of the whole body, so the text lives as
  // long as any holder and is not copied.
  return std::shared_ptr<const std::string>(body_, &json());
}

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
  PublishedEvent published(std::move(event));
  // The local callback sees the event before the bus does, and is skipped when empty.
  if (targets_->local) targets_->local(published);
  targets_->bus.send(std::move(published));
}

EventReceiver EventSink::subscribe() const {
  return targets_->bus.subscribe();
}

}  // namespace kelvarin_api::channels
