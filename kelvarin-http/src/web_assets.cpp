/*
 * Serves files embedded in the binary as HTTP responses. The generated table is turned once into a
 * shared list of assets whose views point straight at the embedded bytes. find looks an asset up
 * by path with a binary search, and serve builds a 200 response from it, choosing headers from the
 * extension and sending the gzip form when the client accepts it and one exists. static_handler
 * strips leading slashes, maps an empty path to index.html, and falls back to index.html and then
 * to 404.
 */
#include "kelvarin_http/web_assets.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace kelvarin_http::web_assets {

// The generated table (web_assets_data.cpp, made from static/ at build time).
namespace generated {
// One embedded file: its plain bytes and, optionally, a gzip-compressed copy of them.
struct File {
  const char* path;
  const unsigned char* bytes;
  std::size_t size;
  const unsigned char* gzip;  // null when the file has no gzip form
  std::size_t gzip_size;
};
extern const File kFiles[];
extern const std::size_t kFileCount;
}  // namespace generated

namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// Matched exactly and case-sensitively against the text after the last dot, so "LOGO.PNG" gets
// application/octet-stream.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
}};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after a coding ("q=0.5", possibly among others): whether
// its weight is above 0. No weight counts as 1; a malformed one as 0.
bool weight_above_zero(std::string_view params) {
  while (!params.empty()) {
    auto semicolon = params.find(';');
    std::string_view param = trim(params.substr(0, semicolon));
    params = semicolon == std::string_view::npos ? std::string_view{} : params.substr(semicolon + 1);
    // Parameters other than q= are skipped, so in "level=1;q=0" only the q=0 decides.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    std::string_view value = param.substr(2);
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (value.empty() || (value[0] != '0' && value[0] != '1')) return false;
    if (value.size() > 1) {
      if (value[1] != '.' || value.size() > 5) return false;
      for (char c : value.substr(2)) {
        if (c < '0' || c > '9') return false;
      }
    }
    // After the syntax check, any nonzero digit means a positive weight: "0.5" and "1" give true,
    // while "0", "0.000" and "0.1234" (too long) give false.
    return value.find_first_of("123456789") != std::string_view::npos;
  }
  return true;
}

}  // namespace

const Assets& Assets::embedded() {
  // Built on first call and kept for the program's life; it keeps the generated table's order.
  static const std::vector<Asset> records = [] {
    std::vector<Asset> out;
    for (std::size_t i = 0; i < generated::kFileCount; ++i) {
      const auto& f = generated::kFiles[i];
      // The views alias the generated arrays, so nothing is copied.
      Asset asset{f.path, {reinterpret_cast<const char*>(f.bytes), f.size}};
      if (f.gzip) asset.gzip = {reinterpret_cast<const char*>(f.gzip), f.gzip_size};
      out.push_back(asset);
    }
    return out;
  }();
  static const Assets assets(records);
  return assets;
}

const Asset* Assets::find(std::string_view path) const {
  std::string key(path);
  // Backslashes become slashes, so "css\\a.css" finds "css/a.css"; matching is otherwise exact and
  // case-sensitive.
  std::replace(key.begin(), key.end(), '\\', '/');
  // lower_bound needs records_ sorted by path in ascending order.
  auto it = std::lower_bound(records_.begin(), records_.end(), key,
                             [](const Asset& a, const std::string& k) { return a.path < k; });
  if (it == records_.end() || it->path != key) return nullptr;
  return &*it;
}

std::optional<std::string_view> Assets::get(std::string_view path) const {
  const Asset* asset = find(path);
  if (!asset) return std::nullopt;
  return asset->bytes;
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  // With no dot, the whole path is taken as the extension.
  auto ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string_view cache_control_for(std::string_view path) {
  // HTML such as index.html gets no-cache; every other file, such as app.js, is marked immutable
  // for a year.
  if (path.size() > 4 && path.ends_with(".html")) return "no-cache";
  return kImmutable;
}

bool accepts_gzip(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) return false;
  // If gzip is never listed, the result falls back to whether "*" was accepted. For example,
  // "gzip;q=0, *" returns false, because the explicit gzip entry overrides the wildcard.
  std::optional<bool> gzip;  // set when gzip or x-gzip is listed
  bool any = false;
  std::string_view rest = *accept_encoding;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto semicolon = item.find(';');
    const std::string_view coding = trim(item.substr(0, semicolon));
    // Empty items, as in "gzip, , br", are skipped.
    if (coding.empty()) continue;
    const bool wanted = semicolon == std::string_view::npos || weight_above_zero(item.substr(semicolon + 1));
    if (equal_ignoring_case(coding, "gzip") || equal_ignoring_case(coding, "x-gzip")) {
      gzip = gzip.value_or(false) || wanted;
    } else if (coding == "*") {
      any = any || wanted;
    }
  }
  return gzip.value_or(any);
}

std::optional<Response> serve(const Assets& assets, std::string_view path, bool gzip) {
  const Asset* asset = assets.find(path);
  if (!asset) return std::nullopt;
  Response r{200,
             {{"Content-Type", std::string(content_type_for(path))},
              {"Cache-Control", std::string(cache_control_for(path))}},
             {}};
  // The file is written from where it is, never copied per request.
  if (asset->gzip.empty()) {
    r.static_body = asset->bytes;
    return r;
  }
  if (gzip) {
    r.headers.push_back({"Content-Encoding", "gzip"});
    r.static_body = asset->gzip;
  } else {
    r.static_body = asset->bytes;
  }
  // Vary is sent on both branches, since the chosen body depends on Accept-Encoding.
  r.headers.push_back({"Vary", "Accept-Encoding"});
  return r;
}

Response static_handler(const Assets& assets, std::string_view request_path,
                        std::optional<std::string_view> accept_encoding) {
  auto path = request_path;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = kIndex;
  const bool gzip = accepts_gzip(accept_encoding);
  if (auto r = serve(assets, path, gzip)) return std::move(*r);
  // Unknown paths get index.html with status 200 and HTML headers; 404 only happens when
  // index.html itself is not embedded.
  if (auto r = serve(assets, kIndex, gzip)) return std::move(*r);
  return Response{404, {}, {}};
}

}  // namespace kelvarin_http::web_assets
