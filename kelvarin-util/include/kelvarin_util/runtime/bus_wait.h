#pragma once
// Driving a D-Bus connection from the loop: before each wait, the connection says through its
// poll data which readiness of its descriptor it needs and until when it wants to be called
// again. A template, so this header needs no D-Bus library: `PollData` is the connection's
// event-loop poll data (its `events` bits and `getRelativeTimeout()`).

#include <poll.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kelvarin_util::runtime {

// Sets `timer` to the connection's own timeout (never, when it has none) and answers the
// readiness of its descriptor to wait for.
template <typename PollData>
boost::asio::posix::stream_descriptor::wait_type arm_bus_wait(const PollData& poll,
                                                              boost::asio::steady_timer& timer) {
  if (auto relative = poll.getRelativeTimeout()) {
    timer.expires_after(*relative);
  } else {
    timer.expires_at(boost::asio::steady_timer::time_point::max());
  }
  return (poll.events & POLLOUT) != 0 ? boost::asio::posix::stream_descriptor::wait_write
                                      : boost::asio::posix::stream_descriptor::wait_read;
}

}  // namespace kelvarin_util::runtime
