// A lean HTTP/1.1 client for throughput figures: one keep-alive connection
// to 127.0.0.1 that sends one prepared request again and again and reads
// each response by its Content-Length without keeping the body, so that the
// client costs as little as it can next to the server it loads.
//
// Blocking; one thread per client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvarin_bench {

class RawHttpClient {
 public:
  // Connects; throws when it cannot. `request` is the whole request, head
  // and body.
  RawHttpClient(std::uint16_t port, std::string request);
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // Sends the request and reads the response; answers its status. With
  // `raw`, the whole response as it came is stored there. Throws when the
  // connection fails or the response has no Content-Length.
  unsigned exchange(std::string* raw = nullptr);

 private:
  int fd_ = -1;
  std::string request_;
  std::vector<char> chunk_;
};

// POST /api/v1/rpc of `method` (no params) with the bearer `token`, the
// head written as the daemon's other clients write it.
std::string rpc_request(const std::string& method, const std::string& token);

}  // namespace kelvarin_bench
