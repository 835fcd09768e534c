// What the reference servers of the ratio benchmark need to answer with
// exactly the bytes the daemon sends, doing as little else as they can:
// the request id of a socket request line, the daemon's reply cut around
// its request id, and the head of an HTTP response.
//
// Pure functions of text; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin_bench::reference_protocol {

// The JSON text of the "request_id" member of a request line as written
// (a number, or a string with its quotes); none when there is none.
std::optional<std::string_view> request_id_token(std::string_view line);

// A reply line with its request id cut out: render() puts any id back in.
struct ReplyTemplate {
  std::string before;  // up to and including "request_id":
  std::string after;   // from the end of the id, the line break included
  std::string render(std::string_view id_token) const {
    return before + std::string(id_token) + after;
  }
};

// `reply` (one line with its line break) to the request whose id was
// `id_token`; none when the id is not in it.
std::optional<ReplyTemplate> reply_template(std::string_view reply, std::string_view id_token);

struct HttpHead {
  unsigned status = 0;
  std::optional<std::size_t> content_length;
  bool chunked = false;
};

// The status line and header lines of a response, without the empty line
// that ends them; none when the status line is not HTTP/1.x with a
// three-digit status or a Content-Length is not a number.
std::optional<HttpHead> parse_http_head(std::string_view head);

}  // namespace kelvarin_bench::reference_protocol
