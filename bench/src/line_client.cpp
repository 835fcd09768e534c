/*
 * Talks to the daemon's newline-delimited JSON protocol over a Unix socket, with blocking calls. A
 * LineClient writes one request line and then reads lines until one starts with its own
 * request_id, skipping event lines and other replies on the way. ClientPool spreads calls over
 * several LineClients round-robin and counts each one's requests in a fixed window, so no
 * connection goes past the daemon's per-connection rate; when every connection is full, it sleeps
 * until the earliest window ends. release() hands a connection's descriptor and its unread bytes
 * to another reader, such as an asynchronous event subscriber.
 */
#include "kelvarin_bench/line_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kelvarin_bench {
using Clock = std::chrono::steady_clock;

namespace {

// With one request of margin and a window 50 ms longer than a second, a slot stays under the limit
// even when its window starts a little off from the daemon's own.
constexpr int kRequestsPerWindow = 29;  // of the daemon's 30
constexpr auto kWindow = std::chrono::milliseconds(1050);

}  // namespace

// Throws if the socket cannot be made or connected, closing the descriptor first so it does not
// leak. The zeroed address and the size-1 copy leave the path NUL-terminated.
LineClient::LineClient(const std::filesystem::path& socket) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket() failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno is copied before close(), which may overwrite it.
    const std::string why = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot connect to " + socket.string() + ": " + why);
  }
}

LineClient::~LineClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives the caller the descriptor and any bytes already received but not yet returned as lines.
// `fd_` becomes -1, so this object's destructor no longer closes what the caller now owns.
std::pair<int, std::string> LineClient::release() {
  scanned_ = 0;
  return {std::exchange(fd_, -1), std::exchange(buffer_, {})};
}

// send may write only part of the text, so the loop continues from `done`. MSG_NOSIGNAL turns a
// closed peer into an EPIPE error instead of a SIGPIPE; EINTR is retried.
void LineClient::write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

// Returns the next line without its newline and keeps any following bytes for the next call. The
// deadline covers the whole call, not each recv, so a reply arriving in many small chunks still
// has to finish within `timeout`.
std::string LineClient::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Only the bytes not looked at yet: a reply of megabytes comes in many
    // chunks, and scanning it from the start each time would cost more than
    // the daemon's work.
    if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      return line;
    }
    // The next search starts where this one ended. For example, if 70,000 bytes with no newline
    // are buffered and 100 more arrive, only those 100 are searched.
    scanned_ = buffer_.size();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("no answer from the daemon in time");
    pollfd p{fd_, POLLIN, 0};
    // poll waits at most the milliseconds left. On a timeout it returns 0 and the loop goes back
    // to the deadline check, which then throws.
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // Other poll failures also loop back, so they too end at the deadline check.
    if (ready <= 0) continue;
    char chunk[65536];
    const auto n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte recv means the daemon closed its end; any buffered partial line is abandoned.
    if (n <= 0) throw std::runtime_error("the daemon closed the connection");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Request ids are per client and increase by one per call. The round trip runs from just before
// the write until the matching line is read, so it includes any event lines skipped meanwhile.
LineClient::Reply LineClient::call(const std::string& method, const nlohmann::json& params,
                                   std::chrono::milliseconds timeout) {
  const std::uint64_t id = next_id_++;
  nlohmann::json request = {{"request_id", id}, {"api_version", 1}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  // dump() without indentation escapes any newline inside strings, so the request is exactly one
  // line.
  const std::string line = request.dump() + "\n";

  const auto sent = Clock::now();
  write_all(line);
  // Every response begins {"request_id":N, - the daemon writes the envelope
  // in that order; event lines begin {"api_version".
  const std::string prefix = "{\"request_id\":" + std::to_string(id) + ",";
  while (true) {
    std::string text = read_line(timeout);
    // Lines with another prefix, such as events or late replies to earlier ids, are discarded.
    if (!text.starts_with(prefix)) continue;
    const auto round_trip = Clock::now() - sent;
    return Reply{std::move(text), round_trip};
  }
}

// Opens every connection up front; the first failed connect throws out of the constructor.
ClientPool::ClientPool(std::filesystem::path socket, std::size_t connections) {
  for (std::size_t i = 0; i < connections; ++i) {
    slots_.push_back(Slot{std::make_unique<LineClient>(socket)});
  }
}

// Starting at `cursor_`, each pass looks at every slot once and returns the first with room, so
// calls rotate over the connections. When all are full, it sleeps until the earliest window end
// and scans again. For example, with 40 slots all at 29 since time t, it sleeps until t + 1050 ms.
ClientPool::Slot& ClientPool::next_slot() {
  while (true) {
    auto oldest = Clock::time_point::max();
    for (std::size_t tried = 0; tried < slots_.size(); ++tried) {
      Slot& slot = slots_[cursor_];
      cursor_ = (cursor_ + 1) % slots_.size();
      const auto now = Clock::now();
      // A slot with `used == 0` has no window running, so its start time is not consulted.
      if (slot.used > 0 && now - slot.window_start >= kWindow) slot.used = 0;
      if (slot.used < kRequestsPerWindow) return slot;
      oldest = std::min(oldest, slot.window_start + kWindow);
    }
    std::this_thread::sleep_until(oldest);
  }
}

LineClient::Reply ClientPool::call(const std::string& method, const nlohmann::json& params) {
  // The reference stays valid because `slots_` is never resized after the constructor.
  Slot& slot = next_slot();
  auto reply = slot.client->call(method, params);
  // The daemon's bucket starts when it handles the first request, which is
  // before the answer arrives: counting from the answer stays on the safe side.
  if (slot.used == 0) slot.window_start = Clock::now();
  ++slot.used;
  return reply;
}

// Throws when the result holds "err" and returns the "ok" member otherwise; `at` also throws if
// "result" or "ok" is absent.
nlohmann::json ok_result(const LineClient::Reply& reply) {
  auto response = reply.response();
  const auto& result = response.at("result");
  if (result.contains("err")) throw std::runtime_error("the daemon answered " + result.dump());
  return result.at("ok");
}

}  // namespace kelvarin_bench
