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
// carries a content hash). No validators, ranges or compression.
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

// 200 with the file and its two headers, or none when no file has the path.
std::optional<Response> serve(const Assets& assets, std::string_view path);

// The fallback handler: the answer for a request path (query already
// removed), for any method.
Response static_handler(const Assets& assets, std::string_view request_path);

}  // namespace kelvarin_http::web_assets
