/*
 * Test client for the daemon's line-delimited JSON protocol over a Unix socket. Each request gets
 * an increasing request_id. Replies and events arrive mixed on one connection, so read_one sorts
 * each line into a response queue or an event queue. response() and next_event() take from their
 * own queue and read more lines only when it holds no match. A deadline that runs out while
 * reading throws runtime_error.
 */
#include "kelvarin_testsupport/ipc_client.h"

#include <stdexcept>

#include "kelvarin_testsupport/wait.h"

namespace kelvarin_testsupport::e2e {

using Clock = std::chrono::steady_clock;

namespace {

// Clamps to zero so a deadline that has passed gives a zero wait instead of a negative one.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

IpcClient::IpcClient(const std::filesystem::path& socket_path, std::chrono::milliseconds timeout) {
  if (!wait_until(
          [&] {
            // Connecting is retried until the socket accepts or the timeout passes, so the client
            // can be created before the daemon listens.
            line_ = LineClient::try_connect(socket_path);
            return line_ != nullptr;
          },
          timeout)) {
    throw std::runtime_error("no daemon accepts on " + socket_path.string());
  }
}

IpcClient::~IpcClient() = default;

void IpcClient::send_line(const std::string& line) {
  line_->send_line(line);
}

std::uint64_t IpcClient::send(const std::string& method, const nlohmann::json& params) {
  const std::uint64_t id = next_id_++;
  nlohmann::json request = {
      {"request_id", id}, {"api_version", 1}, {"method", method}, {"params", params}};
  send_line(request.dump());
  return id;
}

void IpcClient::read_one(Clock::time_point deadline, const std::string& waiting_for) {
  auto line = line_->read_line(left_until(deadline));
  if (!line) throw std::runtime_error("kelvarind sent no " + waiting_for + " in time");
  // A line that is not valid JSON makes parse throw. Any message carrying request_id counts as a
  // response; everything else is an event.
  auto value = nlohmann::json::parse(*line);
  if (value.contains("request_id")) {
    responses_.push_back(std::move(value));
  } else {
    events_.push_back(std::move(value));
  }
}

nlohmann::json IpcClient::response(std::uint64_t id, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Responses for other ids stay queued for later calls, so replies can be collected in any
    // order.
    for (auto it = responses_.begin(); it != responses_.end(); ++it) {
      if ((*it)["request_id"] == id) {
        nlohmann::json found = std::move(*it);
        responses_.erase(it);
        return found;
      }
    }
    read_one(deadline, "response to request " + std::to_string(id));
  }
}

nlohmann::json IpcClient::call(const std::string& method, const nlohmann::json& params,
                               std::chrono::milliseconds timeout) {
  return response(send(method, params), timeout);
}

nlohmann::json IpcClient::next_event(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (events_.empty()) read_one(deadline, "event");
  nlohmann::json event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::vector<nlohmann::json> IpcClient::events_until(const std::string& type,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<nlohmann::json> seen;
  for (;;) {
    // Events before the wanted type are returned too, and the match is always the last element;
    // one deadline covers all the reads.
    seen.push_back(next_event(left_until(deadline)));
    if (type_of(seen.back()) == type) return seen;
  }
}

bool IpcClient::wait_closed(std::chrono::milliseconds timeout) {
  return line_->wait_for_eof(timeout);
}

std::string IpcClient::type_of(const nlohmann::json& event) {
  // Events without payload.type give an empty string, which never equals a non-empty wanted type.
  if (!event.contains("payload") || !event["payload"].contains("type")) return {};
  return event["payload"]["type"].get<std::string>();
}

}  // namespace kelvarin_testsupport::e2e
