// The HTTP management API server: plain HTTP/1.x on one TCP address, without
// TLS, cross-origin headers or compression. See handlers/router.h for the
// routes, auth.h for authentication.
//
//   auto server = HttpServer(token, endpoint, std::chrono::seconds(300), service)
//                     .with_admin_authority(claim_machine_or_null);
//   auto result = co_await server.run(shutdown_flag.subscribe());
//
// run() binds (retrying while the address is not yet available on the
// machine), logs "Management HTTP API listening" and serves every connection
// as its own task until the shutdown flag turns true. It then stops
// accepting, closes idle connections, lets requests in progress finish and
// returns. Event streams keep it waiting: the daemon gives it a few seconds
// and then cancels the task, which cuts every connection still open.
//
// Request bodies: only an authorised RPC call's body is kept, at most 2 MiB
// (a longer one gets 413, judged from the declared length before anything
// is read, or from the decoded chunks). Any other body (console files, 401,
// 405, 415) is read past without being kept when it is within that limit,
// and the connection goes on; a longer one is not read: the answer is sent
// and the connection closed. A connection holds at most 64 KiB of received
// bytes not yet parsed (a request head is limited to 16 KiB).
//
// Time and connections (ConnectionLimits): a request head must be complete
// within a deadline counted from its first byte (from the accept on a new
// connection), a body within one counted from the end of its head, and a
// response must be taken by the client within a third; a keep-alive
// connection waits a limited time for its next request. A connection that
// misses a deadline is closed without an answer; a new connection must
// also send its first byte within a short time. An event stream has no
// deadline while it waits for events (only its writes have one), so it
// stays open as long as the client keeps it. A response to a request
// without a valid token (a console file, a 401) must go out at a least
// rate: a client that does not read is cut within seconds. Such a
// response is written as the socket takes it, as any other; only what the
// socket does not take at once, or the client has not acknowledged when
// the response is written, is watched against that rate.
//
// A connection is taken from the listen backlog once its first bytes are
// in (or a second after its connect without any), so that its request can
// be judged as it is accepted. A connection is authorised once it has sent
// a request with a valid token, and stays so. One peer (an IPv4 address,
// an IPv6 /64) holds at most its share of the connection cap: a new
// connection over its peer's share is closed as it is accepted, without an
// answer or a log line of its own (one warning per minute for all of
// them), unless its first bytes are a request with a valid token: then it
// takes the place of the peer's oldest connection that is not authorised.
// One whose first bytes are only part of a request head (it came in
// pieces) is kept until the head is complete, within the head deadline,
// and then judged so; below the cap only, and at most two of a peer at
// once, the newest closing the oldest.
// At the cap a new connection takes the place of the oldest connection
// that is not authorised, whatever that one is doing, which is closed
// without an answer; an authorised connection never gives way. Only when
// every place is held by an authorised connection is the new one answered
// 503 at once and closed. A time at the cap is one warning, and one line
// when the connections are a quarter below the cap again. A failing accept
// (no free descriptors) is retried after a short pause, logged once per
// outage.
//
// Errors: a bind that fails for good ("Failed to bind management API to
// {addr}: {cause}", or "… to {addr} within {n}s: {cause}" once the retry
// limit is spent). Requests never end the server; no request is logged. A
// connection task that fails is logged (its text cut short, at most one
// line per 10 s with the count held back).
//
// Threading contract: one io_context thread (the loop). run() and every
// connection task run on the executor run() is awaited on; the management
// service and the authority are called there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "kelvarin_api/channels.h"
#include "kelvarin_config/policy.h"
#include "kelvarin_management/auth.h"
#include "kelvarin_management/service.h"

namespace kelvarin_http {

namespace auth {
class AuthorityChanges;  // kelvarin_http/auth.h
}  // namespace auth

struct HttpError {
  std::string message;  // the context and the cause: "Failed to bind …: Address already in use"
};

// How long a failed bind waits before it tries again.
inline constexpr std::chrono::seconds kBindRetryInterval{2};

// What one client can make the server hold, and for how long.
struct ConnectionLimits {
  // A request head must be complete this long after its first byte; on a
  // new connection, after the accept.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
  // A new connection must send its first byte this long after the accept.
  std::chrono::milliseconds first_byte_timeout{std::chrono::seconds(2)};
  // A request body must be complete this long after the end of its head.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // How long a keep-alive connection may wait for the first byte of its
  // next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // How long one response to an authorised request, or one message of an
  // event stream, may take to be sent (a client that does not read holds
  // it up).
  std::chrono::milliseconds send_timeout{std::chrono::seconds(30)};
  // Any other response goes out at public_send_rate bytes a second after
  // a grace of public_send_grace: its n-th byte must be written by grace +
  // n / rate after the response began, and the whole response taken by the
  // client (nothing left in the system's buffers) by grace + size / rate;
  // else the connection is cut.
  std::chrono::milliseconds public_send_grace{std::chrono::seconds(2)};
  std::size_t public_send_rate = 32 * 1024;
  // Connections served at once; 0: connection_cap_for the process's
  // open-file limit (soft) when run() starts.
  std::size_t max_connections = 0;
  // Take a connection from the listen backlog only once its first bytes
  // are in, or a second after its connect when none came.
  bool wait_for_data = true;
  // Connections one peer holds at once; 0: peer_share_for the cap. A share
  // as large as the cap leaves peers to the cap alone.
  std::size_t peer_share = 0;
};

// The connection cap for an open-file limit: a quarter of it, at most 256
// and at least 8, so that the local socket, the database and the children's
// pipes keep their descriptors.
std::size_t connection_cap_for(std::uint64_t open_file_limit);

// A peer's share of a connection cap: a quarter of it, at least 8 (a cap
// of 8 or less has no share below it).
std::size_t peer_share_for(std::size_t cap);

// The peer a connection comes from: its IPv4 address (an IPv4-mapped IPv6
// address counts as that IPv4 address), or its IPv6 address's first 64
// bits, the part one site or device is given whole.
struct PeerKey {
  bool v6 = false;
  std::uint64_t bits = 0;
  auto operator<=>(const PeerKey&) const = default;
};
PeerKey peer_key(const boost::asio::ip::address& address);
// "192.0.2.7", "2001:db8:1:2::/64".
std::string peer_text(const PeerKey& peer);

// "127.0.0.1:7890", "[::1]:7890".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Binds and listens on `endpoint`. "Address not available" (the address is
// not yet assigned to an interface, as early at boot) is retried every 2 s,
// with one warning on the first failure, until `retry_limit` has passed
// since the call (none: for ever); every other failure ends at once.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::acceptor, HttpError>> bind_with_retry(
    boost::asio::ip::tcp::endpoint endpoint, std::optional<std::chrono::seconds> retry_limit);

class HttpServer {
 public:
  // `static_token`: the configured auth_token as written (none, or empty:
  // only the administrator's token is accepted). `bind_retry_limit`: none
  // retries for ever. `service` must not be null.
  HttpServer(std::optional<std::string> static_token, boost::asio::ip::tcp::endpoint bind,
             std::optional<std::chrono::seconds> bind_retry_limit,
             std::shared_ptr<kelvarin_management::service::ManagementService> service);

  // From the configuration's [service.management_api] settings; a bind
  // text that is not an IP address gives 127.0.0.1.
  static HttpServer from_config(
      const kelvarin_config::policy::ManagementApiConfig& config,
      std::shared_ptr<kelvarin_management::service::ManagementService> service);

  // The same server with the authority replaced (null: none).
  // The same server with open event streams checked again whenever
  // `changes` is notified (null: never).
  HttpServer with_authority_changes(std::shared_ptr<auth::AuthorityChanges> changes) &&;
  HttpServer with_admin_authority(
      std::shared_ptr<const kelvarin_management::auth::AdminAuthority> authority) &&;

  // The same server with other connection limits.
  HttpServer with_limits(ConnectionLimits limits) &&;

  const boost::asio::ip::tcp::endpoint& bind_endpoint() const { return bind_; }
  const ConnectionLimits& limits() const { return limits_; }

  // Binds and serves until `shutdown` turns true, then drains. Nothing when
  // the server stopped after shutdown; an error when binding failed.
  boost::asio::awaitable<std::expected<void, HttpError>> run(
      kelvarin_api::channels::ShutdownReceiver shutdown);

 private:
  std::optional<std::string> static_token_;
  boost::asio::ip::tcp::endpoint bind_;
  std::optional<std::chrono::seconds> bind_retry_limit_;
  std::shared_ptr<kelvarin_management::service::ManagementService> service_;
  std::shared_ptr<const kelvarin_management::auth::AdminAuthority> authority_;
  std::shared_ptr<auth::AuthorityChanges> authority_changes_;
  ConnectionLimits limits_;
};

}  // namespace kelvarin_http
