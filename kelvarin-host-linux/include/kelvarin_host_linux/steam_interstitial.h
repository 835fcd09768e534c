#pragma once
// Steam launch dialogs: the Steam client can hold a game's launch on a dialog drawn in a page of
// its embedded browser (cloud data not synchronised, a controller recommended or required, the
// Steam Input introduction, a VR headset required) until a button is pressed. This module finds
// such dialogs through the embedded browser's remote debugging endpoint on 127.0.0.1 and presses
// the button that lets the launch go on.
//
// One attempt (`try_dismiss_interstitials`): GET /json over a plain TCP connection for the list of
// targets, then, one page target after another, a WebSocket to the page that evaluates the
// dismissal script. Every network step is bounded (3 s for the list, 3 s per page, the caller's
// own limit above both) and every read is capped (1 MiB for the list, 1 MiB per WebSocket
// message). Only page targets whose WebSocket URL names the loopback address with the endpoint's
// own port are contacted: whatever listens on the port may be any local program.
//
// `ensure_cef_debug_enabled` creates the flag file that makes the Steam client open the endpoint.
//
// Threading: the asynchronous operations run on the awaiting coroutine's executor and keep no
// state between calls; abandoning one (its limit) closes every connection it opened.
// `ensure_cef_debug_enabled` blocks its caller on file-system calls. Nothing throws.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_api/types.h"

namespace kelvarin_host_linux::steam_interstitial {

using kelvarin_api::types::InterstitialKind;

// One row of the dialog table: the dialog is recognised by `body` (searched in the page's whole
// text) and dismissed by the first button whose own text matches `button`. Both are regular
// expressions of the page's JavaScript, compiled case-insensitively.
struct InterstitialSpec {
  InterstitialKind kind;
  std::string_view body;
  std::string_view button;
};

// One row per kind, in kind order.
extern const std::array<InterstitialSpec, 5> kDialogSpecs;

// One JavaScript expression: a function called with the enabled dialogs' rows in place of the
// placeholder "SPECS_PLACEHOLDER" (which occurs once). It clicks at most one button and yields
// the kind's slug, or "" when nothing matched (or anything threw).
extern const std::string_view kDismissScript;

// The enabled kinds' rows as a compact JSON array of {"body","button","kind"} in kind order.
std::string specs_json(const std::set<InterstitialKind>& enabled);
// kDismissScript with the placeholder replaced by specs_json(enabled).
std::string build_script(const std::set<InterstitialKind>& enabled);

struct InterstitialError {
  enum class Kind { unreachable, protocol };
  Kind kind = Kind::protocol;
  std::string text;

  static InterstitialError unreachable(std::string text) {
    return {Kind::unreachable, std::move(text)};
  }
  static InterstitialError protocol(std::string text) { return {Kind::protocol, std::move(text)}; }
  // "CEF debugger not reachable: {}" / "CEF debugger protocol error: {}".
  std::string display() const;
  friend bool operator==(const InterstitialError&, const InterstitialError&) = default;
};

// One element of the endpoint's target list; every other member is ignored.
struct CefTarget {
  std::string type;                                    // "" when absent
  std::optional<std::string> web_socket_debugger_url;  // none when absent or null
  friend bool operator==(const CefTarget&, const CefTarget&) = default;
};

// The list from a JSON text that starts with an array (leading white space allowed, anything
// after the closing bracket ignored). None when the array is incomplete or invalid: not an
// array of objects, "type" not a string, "webSocketDebuggerUrl" neither a string nor null, or a
// member given twice in one element.
std::optional<std::vector<CefTarget>> parse_targets(std::string_view text);

// Whether `url` is "ws://127.0.0.1:{port}/…", "ws://localhost:{port}/…" or "ws://[::1]:{port}/…".
bool is_loopback_target_url(std::string_view url, std::uint16_t port);

// Limits of one attempt. The defaults are the production values; tests shorten them.
struct Limits {
  std::chrono::milliseconds list{3000};      // GET /json
  std::chrono::milliseconds per_page{3000};  // one page target, started afresh for each
};

using Clock = std::chrono::steady_clock;

// GET /json from 127.0.0.1:`port`, read in chunks of 8192 bytes until the body reads as the
// target list (status and headers are not examined). Error texts: the operating system's for a
// failed connect, write or read; "incomplete or invalid /json response" when the peer closes
// first or more than 1 MiB arrives without a list; "GET /json timed out" at `deadline`.
boost::asio::awaitable<std::expected<std::vector<CefTarget>, std::string>> fetch_targets(
    std::uint16_t port, Clock::time_point deadline);

// Evaluates `expression` in the page behind `url` (a loopback "ws" URL, see
// is_loopback_target_url; any other is refused without a connection) and returns the text it
// produced ("" when the reply carries none). Messages other than the reply to the evaluation (id
// the integer 2) are passed over, at most 10,000 of them ("too many messages before result").
// Errors are InterstitialError::protocol: the client's error text, "connection closed before
// result", "too many messages before result", or "timed out" at `deadline` (also while the peer
// keeps sending).
boost::asio::awaitable<std::expected<std::string, InterstitialError>> evaluate_on_target(
    std::string url, std::string expression, Clock::time_point deadline);

// The result of one attempt: the kind dismissed, none (nothing to dismiss), or why it could
// not look.
using Outcome = std::expected<std::optional<InterstitialKind>, InterstitialError>;

// One dismissal attempt against the endpoint on 127.0.0.1:`port`. With an empty set: none at
// once, without any connection.
boost::asio::awaitable<Outcome> try_dismiss_interstitials(std::set<InterstitialKind> enabled,
                                                          std::uint16_t port, Limits limits = {});

// The same, abandoned at `limit` (none then): the caller's bound on the whole attempt.
boost::asio::awaitable<std::optional<Outcome>> try_dismiss_within(
    std::set<InterstitialKind> enabled, std::uint16_t port, std::chrono::milliseconds limit,
    Limits limits = {});

// The flag file below the home directory that opens the Steam client's debugging endpoint.
std::filesystem::path cef_flag_path(const std::filesystem::path& home);

// Creates the (empty) flag file unless something exists at its path. Never through a link,
// never truncating, never creating directories. Problems are logged as warnings ("Could not
// resolve home directory for Steam CEF debug flag" without a home; "Failed to enable Steam CEF
// remote debugging" with the error and path); success at debug level.
void ensure_cef_debug_enabled(const std::optional<std::filesystem::path>& home);

}  // namespace kelvarin_host_linux::steam_interstitial
