// GET /api/v1/events: every event of the system as a server-sent event
// stream (text/event-stream, no-cache).
//
// Each event is one message "data: {event JSON}\n\n", the JSON being the
// compact one-line form of the Event. After 15 s without any message a
// keep-alive comment ":\n\n" goes out; the count restarts after every
// message. A stream that fell behind the event bus skips what it missed
// without telling the client. The stream ends when the bus closes or a
// write fails (the client went away); the receiver is dropped with it.
//
// Threading: loop thread only (the event bus lives there).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "kelvarin_api/channels.h"
#include "kelvarin_http/message.h"
#include "kelvarin_management/service.h"

namespace kelvarin_http::handlers::sse {

using EventReceiver = kelvarin_management::service::EventReceiver;

inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr std::string_view kKeepAlive = ":\n\n";

// "data: " + the event's compact JSON + "\n\n". The JSON is the published
// event's shared text: every stream sends the same bytes, written once.
std::string event_message(const kelvarin_api::channels::PublishedEvent& event);

// Status 200 with "Content-Type: text/event-stream" and
// "Cache-Control: no-cache"; the body is streamed separately.
Response stream_head();

// Sends one message; false when the client can no longer be written to.
using Writer = std::function<boost::asio::awaitable<bool>(std::string message)>;

// Streams events from `events` through `write` until the bus closes or a
// write fails. `keep_alive` is the silence after which ":\n\n" is sent.
boost::asio::awaitable<void> stream_events(
    EventReceiver events, Writer write,
    std::chrono::steady_clock::duration keep_alive = kKeepAliveInterval);

}  // namespace kelvarin_http::handlers::sse
