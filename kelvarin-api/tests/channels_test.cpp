#include "kelvarin_api/channels.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvarin_api::channels {
namespace {

using events::Event;
namespace payload = events::payload;
using kelvarin_util::runtime::Lagged;

Event reloaded(std::uint64_t n) {
  return Event::create(payload::PolicyReloaded{n});
}

std::uint64_t count_of(const Event& e) {
  return std::get<payload::PolicyReloaded>(e.payload).entry_count;
}

// The events a bus receiver holds right now (lag notices as 0).
std::vector<std::uint64_t> drain(EventReceiver& rx) {
  std::vector<std::uint64_t> out;
  while (auto r = rx.try_receive()) {
    if (auto* e = std::get_if<PublishedEvent>(&*r)) {
      out.push_back(count_of(*e));
    } else if (std::holds_alternative<Lagged>(*r)) {
      out.push_back(0);
    } else {
      break;
    }
  }
  return out;
}

TEST(EventSink, PublishesLocallyFirstThenOnTheBus) {
  boost::asio::io_context io;
  auto bus = make_event_bus(io.get_executor());
  std::vector<std::string> order;
  auto early = bus.subscribe();
  EventSink sink(
      [&](const Event& e) {
        order.push_back("local " + std::to_string(count_of(e)));
        // The bus has not received this event yet while the local copy goes out.
        order.push_back("bus held " + std::to_string(early.pending()));
      },
      bus);

  sink(reloaded(1));
  auto late = sink.subscribe();  // sees only what comes after it
  EventSink copy = sink;
  copy(reloaded(2));

  EXPECT_EQ(order, (std::vector<std::string>{"local 1", "bus held 0", "local 2", "bus held 1"}));
  EXPECT_EQ(drain(early), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(drain(late), (std::vector<std::uint64_t>{2}));
}

TEST(EventSink, WorksWithoutReadersOnEitherSide) {
  boost::asio::io_context io;
  auto bus = make_event_bus(io.get_executor());
  // No bus reader: the local channel still gets every event.
  int local = 0;
  EventSink sink([&](const Event&) { ++local; }, bus);
  sink(reloaded(1));
  EXPECT_EQ(local, 1);
  // No local channel at all: the bus reader still gets it.
  EventSink bus_only(nullptr, bus);
  auto rx = bus.subscribe();
  bus_only(reloaded(7));
  EXPECT_EQ(drain(rx), (std::vector<std::uint64_t>{7}));
}

TEST(EventSink, SlowBusReaderLosesTheOldestBeyondCapacity) {
  boost::asio::io_context io;
  auto bus = make_event_bus(io.get_executor());
  auto rx = bus.subscribe();
  EventSink sink(nullptr, bus);
  for (std::uint64_t i = 1; i <= kEventBusCapacity + 4; ++i) sink(reloaded(i));
  auto got = drain(rx);
  ASSERT_EQ(got.size(), kEventBusCapacity + 1);
  EXPECT_EQ(got.front(), 0u);  // the lag notice
  EXPECT_EQ(got[1], 5u);       // the oldest still held
  EXPECT_EQ(got.back(), kEventBusCapacity + 4);
}

TEST(EventSink, TheLocalChannelAndEveryReaderShareOneEventAndOneText) {
  boost::asio::io_context io;
  auto bus = make_event_bus(io.get_executor());
  std::optional<PublishedEvent> local;
  EventSink sink([&](const PublishedEvent& e) { local = e; }, bus);
  auto first = bus.subscribe();
  auto second = bus.subscribe();
  const Event event = reloaded(3);
  const std::string expected = event.serialize();

  sink(event);
  auto take = [](EventReceiver& rx) {
    auto r = rx.try_receive();
    EXPECT_TRUE(r && std::holds_alternative<PublishedEvent>(*r));
    return std::get<PublishedEvent>(*r);
  };
  const PublishedEvent a = take(first);
  const PublishedEvent b = take(second);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(a.event(), event);
  // One event object and one text for everybody: nothing is copied or
  // written again per reader.
  EXPECT_EQ(&a.event(), &local->event());
  EXPECT_EQ(&b.event(), &local->event());
  EXPECT_EQ(b.json(), expected);
  EXPECT_EQ(&a.json(), &b.json());
  EXPECT_EQ(&local->json(), &a.json());
  EXPECT_EQ(a.shared_json().get(), &a.json());
}

TEST(PublishedEvent, SharedTextOutlivesEveryHandle) {
  const Event event = reloaded(9);
  std::shared_ptr<const std::string> text;
  {
    PublishedEvent published(event);
    text = published.shared_json();
  }
  EXPECT_EQ(*text, event.serialize());
}

TEST(ShutdownFlag, StartsFalseAndStaysTrueOnceRequested) {
  boost::asio::io_context io;
  auto flag = make_shutdown_flag(io.get_executor());
  auto rx = flag.subscribe();
  EXPECT_FALSE(rx.get());
  EXPECT_FALSE(rx.has_changed());
  ShutdownFlag sender_copy = flag;  // the signal task's and logout's copies
  request_shutdown(sender_copy);
  request_shutdown(flag);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.get_and_mark_seen());
  EXPECT_TRUE(flag.get());
}

}  // namespace
}  // namespace kelvarin_api::channels
