#pragma once
// Reading a host's events in a test that drives the host's io_context itself.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <variant>

#include "kelvarin_host_api/traits.h"
#include "kelvarin_testsupport/asio.h"

namespace kelvarin_testsupport {

// The next event of `events`, driving `io` until one arrives; nothing after `limit`.
inline std::optional<kelvarin_host_api::traits::HostEvent> next_host_event(
    boost::asio::io_context& io, kelvarin_host_api::traits::HostEventReceiver& events,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  run_until(
      io, [&] { return events.size() > 0; }, limit);
  return events.try_receive();
}

// The next event of `events` if it is an exit; nothing when none came within `limit` or the
// next one is of another kind (that event is used up).
inline std::optional<kelvarin_host_api::traits::host_event::Exited> next_host_exit(
    boost::asio::io_context& io, kelvarin_host_api::traits::HostEventReceiver& events,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto event = next_host_event(io, events, limit);
  if (!event) return std::nullopt;
  auto* exited = std::get_if<kelvarin_host_api::traits::host_event::Exited>(&*event);
  if (exited == nullptr) return std::nullopt;
  return *exited;
}

}  // namespace kelvarin_testsupport
