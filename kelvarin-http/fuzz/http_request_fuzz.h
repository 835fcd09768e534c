#pragma once
// The harness behind the HTTP request fuzz target (http_request_fuzz.cpp):
// one real HttpServer, started on first use on its own loop thread and a
// free loopback port, with the static token kToken and a recording
// management service behind it. The fuzz target and the corpus replay test
// both drive it through `exchange`.
//
// Threading: `exchange` and `stop_server` are called from one thread (the
// fuzzer's or the test's), never from the server's loop thread.

#include <optional>
#include <string>
#include <string_view>

namespace kelvarin_http::fuzz {

// The token the harness's server accepts.
inline constexpr std::string_view kToken = "fuzz-Token";

struct Exchange {
  std::string answer;  // every byte the server sent back
  // Why the server failed the exchange: no connection, no end of the
  // answer within the deadline, a connection task that failed, a loop that
  // no longer answers, or a server task that ended. None when all was well.
  std::optional<std::string> failure;
};

// Sends `input` as it is over a new connection, closes the sending side and
// reads the answer until the server closes the connection; then checks that
// the server is still alive and logged no failed connection task.
Exchange exchange(std::string_view input);

// The port the server listens on (starting it when needed).
int server_port();

// Shuts the server down and waits for its task; false when it did not end
// cleanly within the deadline. The harness cannot be used afterwards.
bool stop_server();

}  // namespace kelvarin_http::fuzz
