// The web console's files (built from kelvarin-http/console/ by its esbuild step),
// built into the program and served without authentication on every path
// that is not an API route.
//
// Serving a request path: every leading "/" is removed, an empty path
// becomes "index.html", and the file with exactly that path is served; when
// there is none, "index.html" is served instead (the console routes in the
// browser), and only when that is missing too the answer is 404 with an
// empty body. The path is used as it arrives, without percent-decoding, and
// compared byte for byte (letter case matters); a backslash counts as "/".
//
// Headers: Content-Type from the extension (the text after the last "."),
// compared exactly ("JS" is not "js"); Cache-Control "no-cache" for .html
// pages, else "public, max-age=31536000, immutable" (every other file's name
// carries a content hash). No validators or ranges.
//
// Compression: a file may carry a gzip form of its bytes, made when the
// program was built. When the request's Accept-Encoding takes gzip, that
// form is the body, with "Content-Encoding: gzip"; either way a file that
// has one is answered with "Vary: Accept-Encoding", so that a cache keeps
// the two apart. Nothing is compressed while serving.
//
// The table is constant; everything here may be used from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "kelvarin_http/message.h"

namespace kelvarin_http::web_assets {

struct Asset {
  std::string_view path;  // relative, "/" as separator, no leading "/"
  std::string_view bytes;
  std::string_view gzip = {};  // the bytes gzip-compressed; empty when there is no such form
};

class Assets {
 public:
  // `records` must be sorted by path in ascending byte order and outlive
  // the object.
  explicit Assets(std::span<const Asset> records) : records_(records) {}

  // The files built into the program.
  static const Assets& embedded();

  // The file's bytes, or none.
  std::optional<std::string_view> get(std::string_view path) const;
  // The file's record, or null.
  const Asset* find(std::string_view path) const;

  std::span<const Asset> records() const { return records_; }

 private:
  std::span<const Asset> records_;
};

// "text/html; charset=utf-8" …, "application/octet-stream" for anything
// unknown.
std::string_view content_type_for(std::string_view path);
// "no-cache" for paths longer than 4 bytes ending in ".html", else the
// one-year immutable policy.
std::string_view cache_control_for(std::string_view path);

// Whether an Accept-Encoding value takes gzip: "gzip" or "x-gzip" listed
// with a weight above 0, or, when neither is listed, "*" with a weight above
// 0. Codings are compared without letter case; a weight that is not a valid
// number counts as 0. None (no such header) takes nothing.
bool accepts_gzip(std::optional<std::string_view> accept_encoding);

// 200 with the file and its headers, or none when no file has the path;
// `gzip` chooses the file's gzip form when it has one. The body is the
// file's bytes where they are (Response::static_body): the records of
// `assets` must outlive the response.
std::optional<Response> serve(const Assets& assets, std::string_view path, bool gzip = false);

// The fallback handler: the answer for a request path (query already
// removed), for any method, given the request's Accept-Encoding.
Response static_handler(const Assets& assets, std::string_view request_path,
                        std::optional<std::string_view> accept_encoding = std::nullopt);

}  // namespace kelvarin_http::web_assets
