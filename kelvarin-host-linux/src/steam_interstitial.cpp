// The Steam launch-dialog dismissal: the target list over plain TCP and the page evaluation over
// the WebSocket client, in this one translation unit (the WebSocket code is costly to compile).
#include "kelvarin_host_linux/steam_interstitial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <random>

#include "kelvarin_util/log.h"
#include "kelvarin_util/os_error.h"

namespace kelvarin_host_linux::steam_interstitial {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using json = nlohmann::json;

const kelvarin_util::log::Target& interstitial_log() {
  static const kelvarin_util::log::Target target("kelvarin_host_linux::steam_interstitial");
  return target;
}

constexpr std::string_view kPlaceholder = "SPECS_PLACEHOLDER";
constexpr std::size_t kReadChunk = 8192;
// Caps of what a peer can make an attempt hold: the target list, and one WebSocket message.
constexpr std::size_t kMaxListBytes = 1 << 20;
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// What a page may send before the evaluation's reply: a page that logs much replays its
// console first, but a peer streaming frames never gets further than this.
constexpr std::size_t kMaxMessagesBeforeReply = 10'000;
constexpr std::string_view kIncompleteList = "incomplete or invalid /json response";

// A failed step: its text, and whether it ended at its deadline rather than by an error.
struct Failure {
  std::string text;
  bool timed_out = false;
};

std::string io_text(const boost::system::error_code& error) {
  return kelvarin_util::os_error::text(static_cast<std::error_code>(error));
}

// Reads the target list from the JSON parser's events: the top value must be an array of
// objects; in each object "type" must be a string, "webSocketDebuggerUrl" a string or null, and
// no member may occur twice. Values nested deeper are skipped.
class TargetListReader final : public nlohmann::json_sax<json> {
 public:
  bool finished() const { return finished_; }
  std::vector<CefTarget> take() { return std::move(targets_); }

  bool null() override { return scalar(Scalar::null, nullptr); }
  bool boolean(bool) override { return scalar(Scalar::other, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Scalar::other, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Scalar::other, nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(Scalar::other, nullptr);
  }
  bool string(string_t& value) override { return scalar(Scalar::string, &value); }
  bool binary(binary_t&) override { return scalar(Scalar::other, nullptr); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) return false;  // the list itself must be an array
    if (depth_ == 1) {
      targets_.emplace_back();
      keys_.clear();
    } else if (depth_ == 2 && field_ != Field::other) {
      return false;  // "type" or the URL as an object
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 2) return true;
    if (!keys_.insert(name).second) return false;  // a member given twice
    if (name == "type")
      field_ = Field::type;
    else if (name == "webSocketDebuggerUrl")
      field_ = Field::url;
    else
      field_ = Field::other;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) return false;  // an element that is no object
    if (depth_ == 2 && field_ != Field::other) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    if (--depth_ == 0) finished_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Field { type, url, other };
  enum class Scalar { null, string, other };

  bool scalar(Scalar kind, string_t* value) {
    if (depth_ <= 1) return false;  // a list that is no array, or an element that is no object
    if (depth_ > 2) return true;
    switch (field_) {
      case Field::type:
        if (kind != Scalar::string) return false;
        targets_.back().type = std::move(*value);
        return true;
      case Field::url:
        if (kind == Scalar::null) {
          targets_.back().web_socket_debugger_url.reset();
          return true;
        }
        if (kind != Scalar::string) return false;
        targets_.back().web_socket_debugger_url = std::move(*value);
        return true;
      case Field::other:
        return true;
    }
    return true;
  }

  int depth_ = 0;
  bool finished_ = false;
  Field field_ = Field::other;
  std::set<std::string> keys_;
  std::vector<CefTarget> targets_;
};

// The parts of a loopback "ws" URL.
struct WsUrl {
  std::string host;  // as written in the URL: "127.0.0.1", "localhost" or "[::1]"
  asio::ip::address address;
  std::uint16_t port = 0;
  std::string target;  // the path and query, "/" at least
};

std::optional<WsUrl> parse_loopback_ws_url(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const std::size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  WsUrl parsed;
  parsed.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // the port is required
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port_text = authority.substr(colon + 1);
  if (host == "127.0.0.1" || host == "localhost")
    parsed.address = asio::ip::address_v4::loopback();
  else if (host == "[::1]")
    parsed.address = asio::ip::address_v6::loopback();
  else
    return std::nullopt;
  parsed.host = std::string(host);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535)
    return std::nullopt;
  parsed.port = static_cast<std::uint16_t>(port);
  return parsed;
}

// Finds where a JSON value that begins with a bracket ends, reading each
// byte once however the text arrives: it follows strings and their escapes,
// so a bracket inside a string does not count. For well-formed JSON its end
// is the parser's; a text that is not well-formed there cannot become so by
// what follows, so the list is parsed once, when its end has come.
class BracketEnd {
 public:
  // Takes the next bytes; the number of them up to and including the
  // closing bracket of the first value once it has come, else nothing.
  std::optional<std::size_t> feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '[' || c == '{') {
        ++depth_;
      } else if ((c == ']' || c == '}') && depth_ > 0 && --depth_ == 0) {
        return i + 1;
      }
    }
    return std::nullopt;
  }

 private:
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

asio::awaitable<std::expected<std::vector<CefTarget>, Failure>> fetch_list(
    std::uint16_t port, Clock::time_point deadline) {
  using Result = std::expected<std::vector<CefTarget>, Failure>;
  auto failure = [](const boost::system::error_code& error) {
    if (error == beast::error::timeout) return Result(std::unexpected(Failure{"", true}));
    return Result(std::unexpected(Failure{io_text(error), false}));
  };
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Every step below ends at the deadline: the stream closes its socket then.
  stream.expires_at(deadline);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [connect_error] =
      co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return failure(connect_error);

  const std::string request = "GET /json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(request),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return failure(write_error);

  std::string response;
  std::size_t body = std::string::npos;  // where the body starts, once the head has ended
  BracketEnd list_end;
  bool unreadable = false;  // the list has ended and is not one: wait for the close
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    auto [read_error, count] =
        co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (count > 0) {
      const std::size_t before = response.size();
      response.append(chunk.data(), count);
      if (response.size() > kMaxListBytes)
        co_return Result(std::unexpected(Failure{std::string(kIncompleteList), false}));
      // The status line and headers are not examined: the body decides.
      std::size_t fresh = before;  // where this read's bytes of the body start
      if (body == std::string::npos) {
        const std::size_t separator = response.find("\r\n\r\n", before < 3 ? 0 : before - 3);
        if (separator != std::string::npos) body = fresh = separator + 4;
      }
      // Each byte of the body is looked at once; the list is parsed once, when its
      // closing bracket has come (never again for a later piece).
      if (body != std::string::npos && !unreadable) {
        if (auto end = list_end.feed(std::string_view(response).substr(fresh))) {
          auto targets =
              parse_targets(std::string_view(response).substr(body, fresh - body + *end));
          if (targets) co_return Result(std::move(*targets));
          unreadable = true;
        }
      }
    }
    if (read_error == asio::error::eof)
      co_return Result(std::unexpected(Failure{std::string(kIncompleteList), false}));
    if (read_error) co_return failure(read_error);
    // The stream's own timer is missed when every read completes at once (a peer that never
    // stops sending): the deadline is checked after each read as well.
    if (Clock::now() >= deadline) co_return Result(std::unexpected(Failure{"", true}));
  }
}

// The reply's "/result/result/value" when it is a string, else "".
std::string reply_text(const json& reply) {
  const json* node = &reply;
  for (const char* name : {"result", "result", "value"}) {
    if (!node->is_object()) return "";
    auto it = node->find(name);
    if (it == node->end()) return "";
    node = &*it;
  }
  return node->is_string() ? node->get<std::string>() : std::string();
}

bool is_closed(const boost::system::error_code& error) {
  return error == websocket::error::closed || error == asio::error::eof ||
         error == asio::error::connection_reset;
}

asio::awaitable<std::expected<std::string, Failure>> evaluate(std::string url,
                                                              std::string expression,
                                                              Clock::time_point deadline) {
  using Result = std::expected<std::string, Failure>;
  auto failure = [](const boost::system::error_code& error) {
    if (error == beast::error::timeout) return Result(std::unexpected(Failure{"", true}));
    return Result(std::unexpected(Failure{error.message(), false}));
  };
  auto parsed = parse_loopback_ws_url(url);
  if (!parsed) co_return Result(std::unexpected(Failure{"unsupported WebSocket URL", false}));

  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  ws.read_message_max(kMaxMessageBytes);
  // Every step below ends at the deadline: the stream closes its socket then.
  ws.next_layer().expires_at(deadline);
  const tcp::endpoint endpoint(parsed->address, parsed->port);
  auto [connect_error] =
      co_await ws.next_layer().async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return failure(connect_error);
  const std::string host = parsed->host + ":" + std::to_string(parsed->port);
  auto [handshake_error] =
      co_await ws.async_handshake(host, parsed->target, asio::as_tuple(asio::use_awaitable));
  if (handshake_error) co_return failure(handshake_error);

  nlohmann::ordered_json enable;
  enable["id"] = 1;
  enable["method"] = "Runtime.enable";
  nlohmann::ordered_json params;
  params["expression"] = std::move(expression);
  params["returnByValue"] = true;
  nlohmann::ordered_json evaluation;
  evaluation["id"] = 2;
  evaluation["method"] = "Runtime.evaluate";
  evaluation["params"] = std::move(params);
  ws.text(true);
  // Both requests go out at once; the reply to the second is the one that counts.
  const std::array<std::string, 2> messages = {enable.dump(), evaluation.dump()};
  for (const std::string& message : messages) {
    auto [write_error, written] =
        co_await ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return failure(write_error);
  }

  std::string text;
  beast::flat_buffer buffer;
  for (std::size_t messages = 0;; ++messages) {
    buffer.clear();
    auto [read_error, count] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (read_error && is_closed(read_error))
      co_return Result(std::unexpected(Failure{"connection closed before result", false}));
    if (read_error) co_return failure(read_error);
    // As in fetch_list: a peer that never stops sending would never meet the stream's timer.
    if (Clock::now() >= deadline) co_return Result(std::unexpected(Failure{"", true}));
    if (messages >= kMaxMessagesBeforeReply)
      co_return Result(std::unexpected(Failure{"too many messages before result", false}));
    if (!ws.got_text()) continue;
    const json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;
    auto id = message.find("id");
    // Only the integer 2: not 2.0, not "2".
    if (id == message.end() || !id->is_number_integer() || id->get<std::int64_t>() != 2) continue;
    text = reply_text(message);
    break;
  }

  // A close frame without a status code, masked as a client's frames are. It is written
  // directly, because the client's own close waits for the peer's answer, which is not awaited
  // here; the connection is dropped once the frame is out. A failure changes nothing.
  std::random_device random;
  const std::uint32_t mask = random();
  const std::array<unsigned char, 6> close_frame = {0x88,
                                                    0x80,
                                                    static_cast<unsigned char>(mask >> 24),
                                                    static_cast<unsigned char>(mask >> 16),
                                                    static_cast<unsigned char>(mask >> 8),
                                                    static_cast<unsigned char>(mask)};
  auto [close_error, close_written] = co_await asio::async_write(
      ws.next_layer(), asio::buffer(close_frame), asio::as_tuple(asio::use_awaitable));
  (void)close_error;
  (void)close_written;
  co_return Result(std::move(text));
}

Clock::time_point earliest(Clock::time_point a, std::optional<Clock::time_point> b) {
  return b && *b < a ? *b : a;
}

// One attempt; none when `overall` passed first.
asio::awaitable<std::optional<Outcome>> attempt(std::set<InterstitialKind> enabled,
                                                std::uint16_t port, Limits limits,
                                                std::optional<Clock::time_point> overall) {
  auto& log = interstitial_log();
  if (enabled.empty()) co_return Outcome(std::optional<InterstitialKind>());
  const std::string script = build_script(enabled);

  auto list = co_await fetch_list(port, earliest(Clock::now() + limits.list, overall));
  if (!list) {
    if (!list.error().timed_out)
      co_return Outcome(std::unexpected(InterstitialError::unreachable(list.error().text)));
    if (overall && Clock::now() >= *overall) co_return std::nullopt;
    co_return Outcome(std::unexpected(InterstitialError::unreachable("GET /json timed out")));
  }

  bool page_seen = false;
  for (const CefTarget& target : *list) {
    if (target.type != "page" || !target.web_socket_debugger_url ||
        !is_loopback_target_url(*target.web_socket_debugger_url, port))
      continue;
    page_seen = true;
    auto text = co_await evaluate(*target.web_socket_debugger_url, script,
                                  earliest(Clock::now() + limits.per_page, overall));
    if (!text) {
      if (text.error().timed_out) {
        if (overall && Clock::now() >= *overall) co_return std::nullopt;
        log.debug("CEF evaluate timed out on a page target");
      } else {
        log.debug("CEF evaluate failed on a page target error={}",
                  InterstitialError::protocol(text.error().text).display());
      }
      continue;
    }
    if (auto kind = kelvarin_api::types::interstitial_kind_from_slug(*text))
      co_return Outcome(std::optional<InterstitialKind>(*kind));
  }
  if (page_seen) co_return Outcome(std::optional<InterstitialKind>());
  co_return Outcome(std::unexpected(InterstitialError::protocol("no page targets")));
}

}  // namespace

// Patterns are JavaScript regular expressions, compiled with the flag "i".
const std::array<InterstitialSpec, 5> kDialogSpecs = {{
    {InterstitialKind::CloudSync, "unable to sync", "play anyway"},
    {InterstitialKind::ControllerRecommended,
     "grab a controller|controller for best experience|we recommend[a-z ]*controller", "^ok$"},
    {InterstitialKind::SteamInputIntro, "intro to steam input|using steam input", "^ok$"},
    {InterstitialKind::ControllerRequired, "requires a controller|controller is required", "^ok$"},
    {InterstitialKind::VrRequired, "requires.{0,20}(vr|virtual reality|headset)", "^ok$"},
}};

const std::string_view kDismissScript = R"js((function (specs) {
  try {
    var body = (document.body && document.body.innerText) || "";
    var candidates = Array.prototype.slice.call(
        document.querySelectorAll('button, [role="button"], [tabindex]'));
    for (var i = 0; i < specs.length; i++) {
      var spec = specs[i];
      if (!new RegExp(spec.body, "i").test(body)) continue;
      var pattern = new RegExp(spec.button, "i");
      for (var j = 0; j < candidates.length; j++) {
        var element = candidates[j];
        var text = (element.innerText || element.textContent || "").trim();
        if (pattern.test(text)) {
          element.click();
          return spec.kind;
        }
      }
    }
    return "";
  } catch (e) {
    return "";
  }
})(SPECS_PLACEHOLDER))js";

std::string specs_json(const std::set<InterstitialKind>& enabled) {
  nlohmann::ordered_json specs = nlohmann::ordered_json::array();
  for (const InterstitialSpec& spec : kDialogSpecs) {
    if (!enabled.contains(spec.kind)) continue;
    nlohmann::ordered_json row;
    row["body"] = spec.body;
    row["button"] = spec.button;
    row["kind"] = kelvarin_api::types::name(spec.kind);
    specs.push_back(std::move(row));
  }
  return specs.dump();
}

std::string build_script(const std::set<InterstitialKind>& enabled) {
  const std::string specs = specs_json(enabled);
  std::string script(kDismissScript);
  for (std::size_t at = script.find(kPlaceholder); at != std::string::npos;
       at = script.find(kPlaceholder, at + specs.size()))
    script.replace(at, kPlaceholder.size(), specs);
  return script;
}

std::string InterstitialError::display() const {
  return (kind == Kind::unreachable ? "CEF debugger not reachable: "
                                    : "CEF debugger protocol error: ") +
         text;
}

std::optional<std::vector<CefTarget>> parse_targets(std::string_view text) {
  TargetListReader reader;
  // Not strict: whatever follows the array is left unread.
  const bool read = json::sax_parse(text, &reader, json::input_format_t::json, false);
  if (!read || !reader.finished()) return std::nullopt;
  return reader.take();
}

bool is_loopback_target_url(std::string_view url, std::uint16_t port) {
  auto parsed = parse_loopback_ws_url(url);
  return parsed && parsed->port == port;
}

asio::awaitable<std::expected<std::vector<CefTarget>, std::string>> fetch_targets(
    std::uint16_t port, Clock::time_point deadline) {
  auto list = co_await fetch_list(port, deadline);
  if (list) co_return std::move(*list);
  co_return std::unexpected(list.error().timed_out ? "GET /json timed out" : list.error().text);
}

asio::awaitable<std::expected<std::string, InterstitialError>> evaluate_on_target(
    std::string url, std::string expression, Clock::time_point deadline) {
  auto text = co_await evaluate(std::move(url), std::move(expression), deadline);
  if (text) co_return std::move(*text);
  co_return std::unexpected(
      InterstitialError::protocol(text.error().timed_out ? "timed out" : text.error().text));
}

asio::awaitable<Outcome> try_dismiss_interstitials(std::set<InterstitialKind> enabled,
                                                   std::uint16_t port, Limits limits) {
  auto outcome = co_await attempt(std::move(enabled), port, limits, std::nullopt);
  co_return std::move(*outcome);
}

asio::awaitable<std::optional<Outcome>> try_dismiss_within(std::set<InterstitialKind> enabled,
                                                           std::uint16_t port,
                                                           std::chrono::milliseconds limit,
                                                           Limits limits) {
  co_return co_await attempt(std::move(enabled), port, limits, Clock::now() + limit);
}

std::filesystem::path cef_flag_path(const std::filesystem::path& home) {
  return home / "snap/steam/common/.local/share/Steam/.cef-enable-remote-debugging";
}

void ensure_cef_debug_enabled(const std::optional<std::filesystem::path>& home) {
  auto& log = interstitial_log();
  if (!home || home->empty()) {
    log.warn("Could not resolve home directory for Steam CEF debug flag");
    return;
  }
  const std::filesystem::path path = cef_flag_path(*home);
  struct stat info {};
  // Whatever is there already (a file, a directory, a link to either) is left as it is.
  if (::stat(path.c_str(), &info) == 0) return;
  // Never through a link (a dangling one included) and never truncating: only a new file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    log.warn("Failed to enable Steam CEF remote debugging error={} path={}",
             kelvarin_util::os_error::text(error), path.string());
    return;
  }
  ::close(fd);
  log.debug("Enabled Steam CEF remote debugging path={}", path.string());
}

}  // namespace kelvarin_host_linux::steam_interstitial
