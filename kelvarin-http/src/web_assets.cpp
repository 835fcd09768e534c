#include "kelvarin_http/web_assets.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace kelvarin_http::web_assets {

// The generated table (web_assets_data.cpp, made from static/ at build time).
namespace generated {
struct File {
  const char* path;
  const unsigned char* bytes;
  std::size_t size;
};
extern const File kFiles[];
extern const std::size_t kFileCount;
}  // namespace generated

namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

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

}  // namespace

const Assets& Assets::embedded() {
  static const std::vector<Asset> records = [] {
    std::vector<Asset> out;
    for (std::size_t i = 0; i < generated::kFileCount; ++i) {
      const auto& f = generated::kFiles[i];
      out.push_back({f.path, {reinterpret_cast<const char*>(f.bytes), f.size}});
    }
    return out;
  }();
  static const Assets assets(records);
  return assets;
}

std::optional<std::string_view> Assets::get(std::string_view path) const {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(records_.begin(), records_.end(), key,
                             [](const Asset& a, const std::string& k) { return a.path < k; });
  if (it == records_.end() || it->path != key) return std::nullopt;
  return it->bytes;
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string_view cache_control_for(std::string_view path) {
  if (path.size() > 4 && path.ends_with(".html")) return "no-cache";
  return kImmutable;
}

std::optional<Response> serve(const Assets& assets, std::string_view path) {
  auto bytes = assets.get(path);
  if (!bytes) return std::nullopt;
  return Response{200,
                  {{"Content-Type", std::string(content_type_for(path))},
                   {"Cache-Control", std::string(cache_control_for(path))}},
                  std::string(*bytes)};
}

Response static_handler(const Assets& assets, std::string_view request_path) {
  auto path = request_path;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = kIndex;
  if (auto r = serve(assets, path)) return std::move(*r);
  if (auto r = serve(assets, kIndex)) return std::move(*r);
  return Response{404, {}, {}};
}

}  // namespace kelvarin_http::web_assets
