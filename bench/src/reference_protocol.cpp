/*
 * Pulls the request id out of a line of request JSON and rebuilds a recorded reply around another
 * id, without a JSON parser. It also reads the status and body framing from an HTTP response head.
 * request_id_token finds the id as written in a request. reply_template splits a recorded reply
 * around that same token, so any other id can be spliced in. parse_http_head reads the status
 * code, Content-Length and Transfer-Encoding. Every function works on views into the caller's
 * text, so a returned token is valid only while that text lives.
 */
#include "kelvarin_bench/reference_protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kelvarin_bench::reference_protocol {
namespace {

// Matched literally with no blank allowed before the colon, and the first occurrence anywhere in
// the text is taken.
constexpr std::string_view kIdKey = "\"request_id\":";

// Compares case-insensitively; each char goes through unsigned char so that bytes above 127 are a
// valid argument to tolower.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips leading blanks and tabs, and trailing blanks, tabs and CR; text that is only blanks and
// tabs gives an empty view.
std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// Returns the id exactly as written: a quoted string with its quotes and escapes kept, or bare
// text up to the first comma, brace, blank or line break. For example, "request_id": 5 , gives 5.
std::optional<std::string_view> request_id_token(std::string_view line) {
  const auto at = line.find(kIdKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kIdKey.size());
  const auto begin = rest.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(begin);
  if (rest.front() == '"') {
    for (std::size_t i = 1; i < rest.size(); ++i) {
      // A backslash skips the next char, so an escaped quote does not close the string; "a,\"b}"
      // is returned whole.
      if (rest[i] == '\\') {
        ++i;
      } else if (rest[i] == '"') {
        return rest.substr(0, i + 1);
      }
    }
    return std::nullopt;
  }
  const auto end = rest.find_first_of(",} \t\r\n");
  // An end of 0 means no value at all, as in "request_id":,. An end of npos means the line ended
  // with no delimiter, so a line cut short after the number is refused.
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

// The reply must hold id_token right after the key, with no blank between. The template keeps the
// text up to and including the key, and the text after the id.
std::optional<ReplyTemplate> reply_template(std::string_view reply, std::string_view id_token) {
  const auto at = reply.find(kIdKey);
  if (at == std::string_view::npos) return std::nullopt;
  const auto id_at = at + kIdKey.size();
  if (reply.substr(id_at, id_token.size()) != id_token) return std::nullopt;
  // The id must end where the token ends: 12 is not the id 123.
  const auto after = reply.substr(id_at + id_token.size());
  // The text after the id must start with a comma or a brace. With token 1 and reply
  // "request_id":12, the rest "2,…" is refused.
  if (after.empty() || after.find_first_of(",}") != 0) return std::nullopt;
  return ReplyTemplate{std::string(reply.substr(0, id_at)), std::string(after)};
}

// Expects the head without its closing blank line: a status line, then header lines joined by
// CRLF, the last one needing no CRLF.
std::optional<HttpHead> parse_http_head(std::string_view head) {
  const auto first_end = std::min(head.find("\r\n"), head.size());
  const auto status_line = head.substr(0, first_end);
  // Twelve chars is the shortest "HTTP/1.x NNN"; index 8 must be the blank after the version.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return std::nullopt;
  }
  HttpHead out;
  // The code is the three chars at 9 to 11. from_chars must use all three, and a 13th char must be
  // a blank, so "2000" is refused.
  const auto code = status_line.substr(9, 3);
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), out.status);
  if (error != std::errc() || end != code.data() + code.size() ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return std::nullopt;
  }
  // `at` sits on the CRLF that ends the previous line; the loop steps over it first.
  std::size_t at = first_end;
  while (at < head.size()) {
    at += 2;  // the CRLF
    const auto line_end = std::min(head.find("\r\n", at), head.size());
    const auto line = head.substr(at, line_end - at);
    at = line_end;
    const auto colon = line.find(':');
    // Lines without a colon are ignored rather than refused.
    if (colon == std::string_view::npos) continue;
    const auto name = line.substr(0, colon);
    const auto value = trim(line.substr(colon + 1));
    // The name is not trimmed, so "Content-Length :" does not match. The value must be all digits
    // after trimming, and a later header overwrites an earlier one.
    if (same_ignoring_case(name, "content-length")) {
      std::size_t length = 0;
      const auto [v_end, v_error] =
          std::from_chars(value.data(), value.data() + value.size(), length);
      if (value.empty() || v_error != std::errc() || v_end != value.data() + value.size()) {
        return std::nullopt;
      }
      out.content_length = length;
    } else if (same_ignoring_case(name, "transfer-encoding")) {
      // Substring test: "gzip, chunked" counts as chunked, and the last such header decides.
      out.chunked = value.find("chunked") != std::string_view::npos;
    }
  }
  return out;
}

}  // namespace kelvarin_bench::reference_protocol
