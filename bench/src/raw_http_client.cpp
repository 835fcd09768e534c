/*
 * Runs one HTTP/1.1 request and response at a time over a loopback TCP connection that the
 * constructor opens and the destructor closes. exchange sends the stored request in full, gathers
 * bytes until the blank line that ends the head, parses the head with
 * reference_protocol::parse_http_head, then reads exactly Content-Length more bytes. The socket
 * and the receive buffer chunk_ are reused by every call, so calls must not overlap.
 */
#include "kelvarin_bench/raw_http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kelvarin_bench/reference_protocol.h"

namespace kelvarin_bench {

RawHttpClient::RawHttpClient(std::uint16_t port, std::string request)
    : request_(std::move(request)), chunk_(1 << 18) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno is copied before close, which could overwrite it.
    const std::string why = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " + why);
  }
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

unsigned RawHttpClient::exchange(std::string* raw) {
  // send may take only part of the request, so the loop resends from offset done until every byte
  // is out.
  for (std::size_t done = 0; done < request_.size();) {
    const auto n = ::send(fd_, request_.data() + done, request_.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  std::string head;
  std::size_t body_left = 0;
  unsigned status = 0;
  bool in_body = false;
  if (raw) raw->clear();
  while (!in_body || body_left > 0) {
    const auto n = ::recv(fd_, chunk_.data(), chunk_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the server closed the connection");
    const auto got = static_cast<std::size_t>(n);
    if (in_body) {
      // Bytes past the announced body would be misread as the start of the next response, so they
      // are rejected.
      if (got > body_left) throw std::runtime_error("more bytes than the response announced");
      body_left -= got;
      if (raw) raw->append(chunk_.data(), got);
      continue;
    }
    head.append(chunk_.data(), got);
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head.size() > 65536) throw std::runtime_error("response head too long");
      continue;
    }
    const auto parsed = reference_protocol::parse_http_head(std::string_view(head).substr(0, end));
    if (!parsed || !parsed->content_length) {
      throw std::runtime_error("a response without a Content-Length: " + head.substr(0, end));
    }
    status = parsed->status;
    // Body bytes that came in the same reads as the head: with a 300-byte head buffer and end at
    // 100, have is 196.
    const std::size_t have = head.size() - end - 4;
    if (have > *parsed->content_length) {
      throw std::runtime_error("more bytes than the response announced");
    }
    body_left = *parsed->content_length - have;
    in_body = true;
    // raw starts with the head plus those early body bytes, and later chunks are appended to it.
    if (raw) *raw = head;
  }
  return status;
}

std::string rpc_request(const std::string& method, const std::string& token) {
  const std::string body = "{\"method\":\"" + method + "\"}";
  // For method "ping" the body {"method":"ping"} is 17 bytes, so Content-Length is 17.
  return "POST /api/v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace kelvarin_bench
