// The HTTP reference of the ratio benchmark: the least an HTTP/1.1 server
// on Boost.Beast can do to answer like the daemon. One thread, keep-alive
// connections; every request, whatever it asks, is read whole and answered
// with one prepared response (the daemon's own bytes, status line, headers
// and body, read from a file at start).
//
// Usage: kelvarin_bench_http_reference PORT RESPONSE-FILE
// Listens on 127.0.0.1:PORT until killed.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The response the file holds, as Beast parses it.
Response load_response(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  std::size_t used = 0;
  beast::error_code ec;
  while (!parser.is_done()) {
    const auto n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec && ec != http::error::need_more) throw beast::system_error(ec);
    if (n == 0) throw std::runtime_error("the response in " + path + " is cut short");
    used += n;
  }
  return parser.release();
}

asio::awaitable<void> serve(tcp::socket socket, const Response& response) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, kTuple);
    if (read_error) break;
    auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
    if (write_error || !request.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, const Response& response) {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    if (error) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), response), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " PORT RESPONSE-FILE\n";
    return 2;
  }
  try {
    const Response response = load_response(argv[2]);
    asio::io_context io(1);
    tcp::acceptor acceptor(
        io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
    asio::co_spawn(io, accept(acceptor, response), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
