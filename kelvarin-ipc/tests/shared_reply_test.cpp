// Replies written from a shared text (a kept answer): the same line as the
// value would give, whole even when the socket takes it in parts, and in
// the order the requests came.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <thread>

#include "kelvarin_ipc/request_rules.h"
#include "kelvarin_ipc/server.h"
#include "kelvarin_testsupport/line_client.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_util/runtime/task.h"

namespace kelvarin_ipc::request_rules {
namespace {

namespace asio = boost::asio;
namespace ipc = kelvarin_ipc::server;
using kelvarin_api::commands::ResultValue;

// A server whose main loop answers "big" with one shared text of `size`
// bytes (a JSON string), "small" with the value {"n":1}, "ping" with null.
class SharedReplyServer {
 public:
  SharedReplyServer(const std::filesystem::path& path, std::size_t size)
      : big_(std::make_shared<const std::string>("\"" + std::string(size, 'x') + "\"")) {
    thread_ = std::thread([this] {
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
    started_ =
        asio::post(io_, asio::use_future([this, path] {
                     server_ = std::make_unique<ipc::IpcServer>(io_.get_executor(), path);
                     if (!server_->start()) return false;
                     kelvarin_util::runtime::spawn(io_.get_executor(), "accept", accept(*server_));
                     kelvarin_util::runtime::spawn(
                         io_.get_executor(), "main loop",
                         main_loop(*server_, *server_->take_message_receiver(), big_));
                     return true;
                   }))
            .get();
  }
  ~SharedReplyServer() {
    asio::post(io_, asio::use_future([this] { server_.reset(); })).get();
    io_.stop();
    thread_.join();
  }
  bool started() const { return started_; }
  const std::string& big() const { return *big_; }

 private:
  static asio::awaitable<void> accept(ipc::IpcServer& server) { (void)co_await server.run(); }

  static asio::awaitable<void> main_loop(ipc::IpcServer& server, ipc::MessageReceiver rx,
                                         std::shared_ptr<const std::string> big) {
    kelvarin_util::rate_limit::RateLimiter limiter(1000, kelvarin_util::time::Duration{1, 0});
    const SharedDispatcher dispatch =
        [big](std::string method, nlohmann::json) -> asio::awaitable<SharedDispatchResult> {
      using Value = SharedDispatchResult::value_type;
      if (method == "big") co_return Value(std::in_place_type<SharedText>, big);
      if (method == "small") co_return Value(ResultValue(nlohmann::json{{"n", 1}}));
      co_return Value(ResultValue());
    };
    while (auto msg = co_await rx.receive()) {
      if (auto* r = std::get_if<ipc::ClientRequest>(&*msg)) {
        co_await handle_request_shared(server, limiter, r->client_id, std::move(r->request),
                                       dispatch);
      }
    }
  }

  asio::io_context io_;
  std::thread thread_;
  std::shared_ptr<const std::string> big_;
  std::unique_ptr<ipc::IpcServer> server_;
  bool started_ = false;
};

std::string request(int id, const std::string& method) {
  return R"({"request_id":)" + std::to_string(id) + R"(,"api_version":1,"method":")" + method +
         R"("})";
}

std::string ok_line(int id, const std::string& value) {
  return R"({"request_id":)" + std::to_string(id) + R"(,"api_version":1,"result":{"ok":)" + value +
         "}}";
}

TEST(SharedReply, TheLineIsTheValuesLineAndKeepsItsPlace) {
  kelvarin_testsupport::TempDir dir;
  const auto path = dir.path() / "s.sock";
  struct Case {
    const char* name;
    std::size_t size;
  };
  // Small enough for one write, and far beyond what the socket holds (the
  // client reads only once everything was asked): the rest is written by
  // the connection's writer.
  for (const Case c : {Case{"small", 100}, Case{"larger than the socket", 4 * 1024 * 1024}}) {
    SharedReplyServer server(path, c.size);
    ASSERT_TRUE(server.started());
    kelvarin_testsupport::LineClient client(path);
    client.send(request(1, "big") + "\n" + request(2, "small") + "\n" + request(3, "big") + "\n" +
                request(4, "ping") + "\n");
    EXPECT_EQ(client.read_line(), ok_line(1, server.big())) << c.name;
    EXPECT_EQ(client.read_line(), ok_line(2, R"({"n":1})")) << c.name;
    EXPECT_EQ(client.read_line(), ok_line(3, server.big())) << c.name;
    EXPECT_EQ(client.read_line(), ok_line(4, "null")) << c.name;
  }
}

}  // namespace
}  // namespace kelvarin_ipc::request_rules
