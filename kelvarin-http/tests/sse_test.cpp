/*
 * Tests the event-stream handler: how `event_message` frames an event, the head from
 * `stream_head`, and how `stream_events` moves events from an event-bus receiver to a `Writer`
 * coroutine. Each test builds its own `io_context` and bus, subscribes before sending, and drives
 * everything through `run_coroutine`. The `Writer` stands in for the client connection: each call
 * records a message and returns whether the write worked, and `false` ends the stream. The bus
 * closing, a failed write or cancellation of the task ends `stream_events`, and the tests pin
 * which of these has which effect.
 */
#include "kelvarin_http/handlers/sse.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "kelvarin_api/channels.h"
#include "kelvarin_testsupport/asio.h"

namespace kelvarin_http::handlers::sse {
namespace {

namespace asio = boost::asio;
using kelvarin_api::events::Event;
using kelvarin_api::events::payload::PolicyReloaded;
using kelvarin_api::events::payload::VolumeChanged;
using Clock = std::chrono::steady_clock;

// The number makes each event distinct, so a test can tell exactly which of the sent events came
// out.
Event reloaded(std::uint64_t n) {
  return Event::create(PolicyReloaded{n});
}

TEST(EventMessage, OneDataLineAndAnEmptyLine) {
  auto event = Event::create(VolumeChanged{40, true});
  auto message = event_message(event);
  EXPECT_EQ(message, "data: " + event.serialize() + "\n\n");
  EXPECT_TRUE(message.starts_with("data: {\"api_version\":1,\"timestamp\":\""));
  EXPECT_NE(message.find(R"("payload":{"type":"volume_changed","percent":40,"muted":true})"),
            std::string::npos);
  // Exactly one line feed inside: the JSON itself has none.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 2);
  // The head takes no event, so it is checked once here: a 200 with the content type and cache
  // rule of a server-sent event stream.
  auto head = stream_head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Cache-Control"), "no-cache");
}

TEST(StreamEvents, LaggingStreamGetsWhatTheBusStillHoldsWithoutANotice) {
  asio::io_context io;
  auto bus = kelvarin_api::channels::make_event_bus(io.get_executor());
  auto rx = bus.subscribe();
  std::vector<Event> sent;
  // All 300 events go out before the stream reads any, so the receiver falls behind the bus
  // capacity.
  for (std::uint64_t i = 0; i < 300; ++i) {
    sent.push_back(reloaded(i));
    bus.send(sent.back());
  }
  // Closing the bus lets `stream_events` return once it has drained what is held; without it the
  // run would not end.
  bus.close();
  std::vector<std::string> written;
  // This writer never fails, so only the closed bus ends the stream.
  Writer write = [&](std::string m) -> asio::awaitable<bool> {
    written.push_back(std::move(m));
    co_return true;
  };
  kelvarin_testsupport::run_coroutine(io,
                                      stream_events(std::move(rx), write, std::chrono::hours(1)));
  ASSERT_EQ(written.size(), kelvarin_api::channels::kEventBusCapacity);
  for (std::size_t i = 0; i < written.size(); ++i) {
    // With 300 sent and 256 held, the first 44 are lost: `written[0]` is `sent[44]` and the last
    // is `sent[299]`, with no message about the gap.
    EXPECT_EQ(written[i], event_message(sent[300 - 256 + i]));
  }
}

TEST(StreamEvents, KeepAliveAfterEverySilenceOfTheInterval) {
  asio::io_context io;
  auto bus = kelvarin_api::channels::make_event_bus(io.get_executor());
  auto rx = bus.subscribe();
  constexpr auto kInterval = std::chrono::milliseconds(150);
  struct Written {
    Clock::time_point at;
    std::string message;
  };
  std::vector<Written> written;
  Writer write = [&](std::string m) -> asio::awaitable<bool> {
    written.push_back({Clock::now(), std::move(m)});
    co_return true;
  };
  auto event = reloaded(1);
  auto publisher = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io);
    // At 150 ms the publisher waits 375 ms, which is more than two intervals, so keep-alives fall
    // due before the event and again before the close.
    t.expires_after(kInterval * 2 + kInterval / 2);
    co_await t.async_wait(asio::use_awaitable);
    bus.send(event);
    t.expires_after(kInterval * 2 + kInterval / 2);
    co_await t.async_wait(asio::use_awaitable);
    bus.close();
  };
  auto start = Clock::now();
  auto both = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The `&&` waits for both coroutines; the stream side finishes because the publisher closes
    // the bus.
    co_await (stream_events(std::move(rx), write, kInterval) && publisher());
  };
  kelvarin_testsupport::run_coroutine(io, both());

  auto event_at = std::find_if(written.begin(), written.end(),
                               [&](const Written& w) { return w.message == event_message(event); });
  ASSERT_NE(event_at, written.end());
  EXPECT_GE(std::count_if(written.begin(), event_at,
                          [](const Written& w) { return w.message == kKeepAlive; }),
            1);
  EXPECT_GE(std::count_if(event_at + 1, written.end(),
                          [](const Written& w) { return w.message == kKeepAlive; }),
            1);
  // Never sooner than the interval after the previous message, the event
  // included: the count restarts after every message.
  auto previous = start;
  // `previous` starts at the start of the run, so even the first keep-alive must wait a full
  // interval.
  for (const auto& w : written) {
    EXPECT_TRUE(w.message == kKeepAlive || w.message == event_message(event)) << w.message;
    if (w.message == kKeepAlive) {
      EXPECT_GE(w.at - previous, kInterval);
    }
    previous = w.at;
  }
}

// A stream whose task is cancelled (the server stops) ends at once, also
// while it waits for an event or the next keep-alive, and writes nothing
// more: neither branch of its wait takes the cancellation for a wake-up.
TEST(StreamEvents, CancelledStreamEndsWithoutWritingMore) {
  // Keep-alives due all the time, and none due before the end.
  for (const auto keep_alive : {std::chrono::milliseconds(1), std::chrono::milliseconds(3600000)}) {
    // The label names the interval in milliseconds, so a failure shows which of the two runs it
    // came from.
    SCOPED_TRACE(keep_alive.count());
    asio::io_context io;
    auto bus = kelvarin_api::channels::make_event_bus(io.get_executor());
    auto rx = bus.subscribe();
    auto event = reloaded(1);
    // The event is already on the bus before the stream starts, so the first write happens at once
    // in both runs.
    bus.send(event);
    std::vector<std::string> written;
    Writer write = [&](std::string m) -> asio::awaitable<bool> {
      written.push_back(std::move(m));
      co_return true;
    };
    bool stream_ended = false;
    auto stream = [&]() -> asio::awaitable<void> {
      // The flag is set only when the stream leaves by an exception, which is how cancellation
      // shows here; the rethrow lets `||` finish normally.
      try {
        co_await stream_events(std::move(rx), write, keep_alive);
      } catch (...) {
        stream_ended = true;
        throw;
      }
    };
    // After 100 ms this side wins the `||`, which cancels the stream that is still waiting.
    auto stop_later = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(io, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    };
    auto both = [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (stream() || stop_later());
    };
    const auto start = Clock::now();
    kelvarin_testsupport::run_coroutine(io, both());
    EXPECT_TRUE(stream_ended);
    // With the one-hour interval, this bound shows the wait for the next keep-alive did not hold
    // the stream.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front(), event_message(event));
    const std::size_t written_then = written.size();
    // `restart` is needed because the finished run left the context stopped; `poll` runs whatever
    // is ready without blocking.
    io.restart();
    io.poll();  // anything the stream left behind runs now
    EXPECT_EQ(written.size(), written_then) << "nothing written after the cancellation";
  }
}

TEST(StreamEvents, EndsWhenTheClientCannotBeWritten) {
  asio::io_context io;
  auto bus = kelvarin_api::channels::make_event_bus(io.get_executor());
  auto rx = bus.subscribe();
  bus.send(reloaded(1));
  bus.send(reloaded(2));
  int writes = 0;
  Writer write = [&](std::string) -> asio::awaitable<bool> {
    ++writes;
    co_return false;
  };
  // The bus stays open: only the failed write ends the stream.
  kelvarin_testsupport::run_coroutine(
      io, stream_events(std::move(rx), write, std::chrono::hours(1)), std::chrono::seconds(5));
  // Two events wait on the bus, yet only one write is tried: the first `false` ends the stream
  // before the second event is taken.
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace kelvarin_http::handlers::sse
