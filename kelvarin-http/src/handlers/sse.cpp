#include "kelvarin_http/handlers/sse.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <variant>

namespace kelvarin_http::handlers::sse {

namespace asio = boost::asio;
namespace rt = kelvarin_util::runtime;
using kelvarin_api::channels::PublishedEvent;

std::string event_message(const PublishedEvent& event) {
  constexpr std::string_view kHead = "data: ";
  constexpr std::string_view kTail = "\n\n";
  const std::string& json = event.json();
  std::string out;
  out.reserve(kHead.size() + json.size() + kTail.size());
  out.append(kHead).append(json).append(kTail);
  return out;
}

Response stream_head() {
  return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, {}};
}

asio::awaitable<void> stream_events(EventReceiver events, Writer write,
                                    std::chrono::steady_clock::duration keep_alive) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto next = events.try_receive();
    if (!next) {
      timer.expires_after(keep_alive);
      // The wait that loses is cancelled: after nearly every event the
      // timer's, after every keep-alive the receiver's. Both report that as
      // a value, since a thrown cancellation per event costs more than the
      // event; only a cancellation of this task (both cancelled) is thrown.
      boost::system::error_code timer_error;
      auto woke =
          co_await (events.wait_ready_unless_cancelled() ||
                    timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
      if (woke.index() == 0 && !std::get<0>(woke)) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (woke.index() == 1) {
        if (timer_error) throw boost::system::system_error(timer_error);
        if (!co_await write(std::string(kKeepAlive))) co_return;
      }
      continue;
    }
    if (std::holds_alternative<rt::Closed>(*next)) co_return;
    // A lag notice is skipped: the oldest event still held comes next.
    if (auto* event = std::get_if<PublishedEvent>(&*next)) {
      if (!co_await write(event_message(*event))) co_return;
    }
  }
}

}  // namespace kelvarin_http::handlers::sse
