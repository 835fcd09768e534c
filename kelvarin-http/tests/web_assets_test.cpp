/*
 * Tests the embedded web console's asset table and its static file handler: content types and
 * cache policies by path, request path mapping with the page as fallback, gzip negotiation from
 * Accept-Encoding, and the shape of the built-in file set. Small fixture tables built from
 * constexpr Asset arrays check the handler's behaviour, while Assets::embedded() is checked
 * against rules the build must keep: sorted records, content-hashed names made from the SHA-1 of
 * the bytes, and every file the page, stylesheet or scripts refer to being present.
 */
#include "kelvarin_http/web_assets.h"

#include <gtest/gtest.h>

#include <boost/uuid/detail/sha1.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace kelvarin_http::web_assets {
namespace {

// Entries give only path and bytes, so none of these files has a gzip form and the handler answers
// them with just two headers.
constexpr Asset kFixture[] = {
    {"index.html", "<!doctype html><title>Kelvarin</title>"},
    {"static/css/font.0a1b2c3d.css", "@font-face{}"},
    {"static/js/index.c3665871.js", "console.log(1)"},
};
const Assets fixture(kFixture);

TEST(ContentType, ByExactExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b.js", "application/javascript; charset=utf-8"},
      {"a.mjs", "application/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"x.LICENSE.txt", "text/plain; charset=utf-8"},
      {"a.JS", "application/octet-stream"},
      {"a.gz", "application/octet-stream"},
      {"js", "application/javascript; charset=utf-8"},  // no ".": the whole path
      {"README", "application/octet-stream"},
  };
  // Extensions match case-sensitively ("a.JS" falls through to octet-stream), and a path without a
  // dot is matched as a whole, so "js" counts as a script.
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// Only a lowercase ".html" ending means revalidation; "html" with no dot and "a.HTML" get the
// one-year immutable policy of hashed files.
TEST(CacheControl, PagesRevalidateHashedFilesAreImmutable) {
  EXPECT_EQ(cache_control_for("index.html"), "no-cache");
  EXPECT_EQ(cache_control_for("a/b.html"), "no-cache");
  EXPECT_EQ(cache_control_for("static/js/index.c3665871.js"),
            "public, max-age=31536000, immutable");
  EXPECT_EQ(cache_control_for("html"), "public, max-age=31536000, immutable");
  EXPECT_EQ(cache_control_for("a.HTML"), "public, max-age=31536000, immutable");
}

// Leading slashes are stripped and backslashes act as slashes; a path naming no asset exactly
// falls back to index.html with the page's own headers.
TEST(StaticHandler, ServesFilesAndFallsBackToThePage) {
  struct Case {
    std::string request_path;
    std::string served;  // the fixture path whose bytes come back
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"//static/js/index.c3665871.js", "static/js/index.c3665871.js"},
      {"/static/js/index.C3665871.js", "index.html"},  // names are case-sensitive
      {"/unknown/route", "index.html"},
      {"/api/v1/other", "index.html"},
      {"/static/js/index%2Ec3665871.js", "index.html"},  // no percent-decoding
      {"/static\\js\\index.c3665871.js", "static/js/index.c3665871.js"},
  };
  for (const auto& c : cases) {
    auto r = static_handler(fixture, c.request_path);
    EXPECT_EQ(r.status, 200) << c.request_path;
    // The served bytes and headers are compared with those of the fixture path the request should
    // resolve to, so a fallback must look exactly like a direct request for the page.
    EXPECT_EQ(r.body_text(), *fixture.get(c.served)) << c.request_path;
    EXPECT_EQ(r.header("Content-Type"), content_type_for(c.served)) << c.request_path;
    EXPECT_EQ(r.header("Cache-Control"), cache_control_for(c.served)) << c.request_path;
    // The two headers, in this order, and nothing else.
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].name, "Content-Type");
    EXPECT_EQ(r.headers[1].name, "Cache-Control");
  }
}

// With no index.html to fall back on, an unknown path gives 404 and an empty body, while a known
// file is still served.
TEST(StaticHandler, NoPageGives404WithEmptyBody) {
  constexpr Asset only_script[] = {{"static/js/a.js", "x"}};
  Assets assets(only_script);
  auto r = static_handler(assets, "/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body_text().empty());
  EXPECT_EQ(static_handler(assets, "/static/js/a.js").status, 200);
}

// The first 8 hex digits of the SHA-1 of `bytes`: the content hash that the
// console build writes into its file names.
std::string hash8(std::string_view bytes) {
  // SHA-1 from Boost's detail namespace, used here only to recompute the hash the build puts into
  // file names.
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(bytes.data(), bytes.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  char text[9];
  // digest[0] is the digest's first 32-bit word, so "%08x" yields eight zero-padded hex digits;
  // text holds those and the terminating NUL.
  std::snprintf(text, sizeof text, "%08x", digest[0]);
  return text;
}

constexpr std::string_view kConsoleScript = "static/js/index.c3665871.js";

// Records must be sorted by path, which the test checks as a precondition for any lookup that
// relies on order.
TEST(EmbeddedAssets, SortedAndEveryPathThePageLoadsIsBuiltIn) {
  const auto& assets = Assets::embedded();
  auto records = assets.records();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(std::is_sorted(records.begin(), records.end(),
                             [](const Asset& a, const Asset& b) { return a.path < b.path; }));
  auto page = assets.get("index.html");
  ASSERT_TRUE(page);
  std::string text(*page);
  EXPECT_NE(text.find("<title>Kelvarin</title>"), std::string::npos);
  EXPECT_NE(text.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(text.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, "
                      "maximum-scale=1\">"),
            std::string::npos);
  EXPECT_NE(text.find("<div id=\"root\"></div>"), std::string::npos);

  // Every absolute /static/ reference of the page names a file of the
  // table, so renaming a file without updating the page fails here. The
  // page runs one script, the console's, as a module (deferred), loaded with
  // its content hash as query; the modules it imports at once are preloaded.
  std::regex ref(R"re((?:src|href)="/(static/[^"?]+)(?:\?v=([0-9a-f]{8}))?")re");
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
  for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
    const std::string path = (*it)[1].str();
    EXPECT_TRUE(assets.get(path)) << path;
    if (path.ends_with(".js")) {
      scripts.push_back(path);
      if (path == kConsoleScript) {
        // Only the console script carries ?v=, and it must equal hash8 of the embedded bytes, so a
        // rebuilt script with a stale query fails.
        EXPECT_EQ((*it)[2].str(), hash8(*assets.get(path))) << "the console's ?v= query";
      } else {
        EXPECT_FALSE((*it)[2].matched) << path;
      }
    } else {
      styles.push_back(path);
    }
  }
  ASSERT_FALSE(scripts.empty()) << text;
  // The console script must be the last script referenced, after its preloads.
  EXPECT_EQ(scripts.back(), kConsoleScript);
  ASSERT_EQ(styles.size(), 1u) << text;
  EXPECT_TRUE(styles[0].starts_with("static/css/")) << styles[0];
  std::regex run(R"re(<script type="module" src="/static/js/)re");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), run),
                          std::sregex_iterator()),
            1);
  std::regex preload(R"re(<link rel="modulepreload" href="/static/js/)re");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), preload),
                          std::sregex_iterator()),
            static_cast<std::ptrdiff_t>(scripts.size() - 1));
}

TEST(EmbeddedAssets, TheFixedFileSetWithContentHashedNames) {
  const auto& assets = Assets::embedded();
  std::map<std::string, int> kinds;
  std::set<std::string> fonts;
  // Groups: directory, base name, eight-hex-digit content hash, and the rest as extension, which
  // may hold dots such as "LICENSE.txt".
  std::regex hashed(R"re(static/(js|css|font)/([a-z0-9-]+)\.([0-9a-f]{8})\.([a-zA-Z0-9.]+))re");
  for (const auto& record : assets.records()) {
    const std::string path(record.path);
    if (path == "index.html") {
      ++kinds["page"];
      continue;
    }
    // The page and the console script are exempt from the hashed-name pattern; the console script
    // is kept under the fixed name the page loads.
    if (path == kConsoleScript) {
      ++kinds["console script"];
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(path, m, hashed)) << path;
    EXPECT_EQ(m[3].str(), hash8(record.bytes)) << path << " does not carry its content hash";
    const std::string dir = m[1].str(), ext = m[4].str();
    if (dir == "js" && ext == "js") {
      ++kinds["script module"];
    } else if (dir == "js" && ext == "LICENSE.txt") {
      ++kinds["licence"];
    } else if (dir == "css" && ext == "css") {
      ++kinds["stylesheet"];
    } else if (dir == "font" && (ext == "woff" || ext == "woff2")) {
      ++kinds["font"];
      fonts.insert(m[2].str() + "." + ext);
    } else {
      ADD_FAILURE() << "unexpected file " << path;
    }
  }
  EXPECT_EQ(kinds["page"], 1);
  EXPECT_EQ(kinds["console script"], 1);
  EXPECT_GE(kinds["script module"], 4) << "the screens after the first come in modules of their own";
  EXPECT_GE(kinds["licence"], 1);
  EXPECT_EQ(kinds["stylesheet"], 1);
  // 64 is 8 subsets times 4 weights times 2 formats, matching the set built below.
  EXPECT_EQ(kinds["font"], 64);

  // The font in exactly the eight subsets, four weights and two formats.
  std::set<std::string> wanted;
  for (const char* subset : {"cyrillic", "cyrillic-ext", "greek", "latin", "latin-ext", "math",
                             "symbols", "vietnamese"}) {
    for (int weight : {300, 400, 500, 700}) {
      for (const char* format : {"woff", "woff2"}) {
        wanted.insert(std::string("roboto-") + subset + "-" + std::to_string(weight) +
                      "-normal." + format);
      }
    }
  }
  EXPECT_EQ(fonts, wanted);

  // The stylesheet declares every font file, every licence is named by a
  // script, and every module a script imports ("./<name>.js") is built in.
  std::string css;
  for (const auto& record : assets.records()) {
    // Exactly one stylesheet exists (checked above), so the last match is the only one.
    if (record.path.starts_with("static/css/")) css = std::string(record.bytes);
  }
  for (const auto& record : assets.records()) {
    if (record.path.starts_with("static/font/")) {
      EXPECT_NE(css.find("url(/" + std::string(record.path) + ")"), std::string::npos)
          << record.path;
    }
  }
  for (const auto& record : assets.records()) {
    if (!record.path.ends_with(".LICENSE.txt")) continue;
    int referred = 0;
    for (const auto& script : assets.records()) {
      if (script.path.ends_with(".js") &&
          script.bytes.find("/" + std::string(record.path)) != std::string_view::npos) {
        ++referred;
      }
    }
    EXPECT_EQ(referred, 1) << record.path;
  }
  // Only quoted relative imports of the form "./name.js" are found; each must resolve under
  // static/js/.
  std::regex imported(R"re("\./([a-z0-9.-]+\.js)")re");
  int imports = 0;
  for (const auto& record : assets.records()) {
    if (!record.path.ends_with(".js")) continue;
    const std::string text(record.bytes);
    for (std::sregex_iterator it(text.begin(), text.end(), imported), end; it != end; ++it) {
      ++imports;
      EXPECT_TRUE(assets.get("static/js/" + (*it)[1].str())) << record.path << " imports " << (*it)[1];
    }
  }
  EXPECT_GE(imports, 4);
}

// Every text file has a gzip form made at build time; the fonts, compressed
// already, have none.
TEST(EmbeddedAssets, TextFilesCarryTheirGzipForm) {
  const auto& assets = Assets::embedded();
  for (const auto& record : assets.records()) {
    const bool text = record.path.ends_with(".html") || record.path.ends_with(".js") ||
                      record.path.ends_with(".css") || record.path.ends_with(".txt");
    if (!text) {
      EXPECT_TRUE(record.gzip.empty()) << record.path;
      continue;
    }
    // 18 bytes is the smallest gzip stream, a 10-byte header plus an 8-byte trailer; 1f 8b is the
    // gzip magic number.
    ASSERT_GE(record.gzip.size(), 18u) << record.path;
    EXPECT_EQ(record.gzip.substr(0, 2), "\x1f\x8b") << record.path;
    // A gzip form at least as large as its source fails here, so the build keeps only forms that
    // save bytes.
    EXPECT_LT(record.gzip.size(), record.bytes.size()) << record.path;
  }
}

// Coding names match case-insensitively and "x-gzip" counts; a q of zero, a non-numeric q or one
// with more than three decimals refuses. A wildcard covers gzip unless gzip is named itself, so
// "gzip;q=0, *" still refuses.
TEST(AcceptEncoding, WhenGzipIsTaken) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, false},
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"deflate,gzip;q=1.0 , br", true},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;Q=0.001", true},
      {"gzip;q=abc", false},
      {"gzip;q=0.5000", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzipped", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"br, *;q=0.5", true},
      {"identity;q=1, *;q=0", false},
  };
  for (const auto& [value, taken] : cases) {
    EXPECT_EQ(accepts_gzip(value), taken) << (value ? *value : "(no header)");
  }
}

TEST(StaticHandler, TheGzipFormGoesToClientsThatTakeIt) {
  // The third field is the gzip form; the font has none, the other two do.
  constexpr Asset files[] = {
      {"index.html", "<!doctype html>", "PAGE-GZ"},
      {"static/font/f.0a1b2c3d.woff2", "wOF2"},
      {"static/js/index.c3665871.js", "console.log(1)", "SCRIPT-GZ"},
  };
  Assets assets(files);
  auto names = [](const Response& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) out.push_back(h.name);
    return out;
  };
  auto packed = static_handler(assets, "/static/js/index.c3665871.js", "gzip, deflate, br");
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(packed.body_text(), "SCRIPT-GZ");
  // Written from where the file is, not from a copy made per request.
  EXPECT_EQ(packed.body_text().data(), files[2].gzip.data());
  EXPECT_EQ(names(packed), (std::vector<std::string>{"Content-Type", "Cache-Control",
                                                      "Content-Encoding", "Vary"}));
  EXPECT_EQ(packed.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");

  // Both a missing header and an explicit q=0 refusal get the plain bytes, yet still send Vary,
  // because this file has a gzip form whose choice depends on Accept-Encoding.
  for (std::optional<std::string_view> refused : {std::optional<std::string_view>{},
                                                  std::optional<std::string_view>{"gzip;q=0"}}) {
    auto plain = static_handler(assets, "/static/js/index.c3665871.js", refused);
    EXPECT_EQ(plain.body_text(), "console.log(1)");
    EXPECT_EQ(names(plain), (std::vector<std::string>{"Content-Type", "Cache-Control", "Vary"}));
  }
  // The page that stands in for an unknown path is compressed the same way.
  auto page = static_handler(assets, "/unknown/route", "gzip");
  EXPECT_EQ(page.body_text(), "PAGE-GZ");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Encoding"), "gzip");
  // A file without a gzip form: as it is, the two headers only.
  auto font = static_handler(assets, "/static/font/f.0a1b2c3d.woff2", "gzip");
  EXPECT_EQ(font.body_text(), "wOF2");
  EXPECT_EQ(names(font), (std::vector<std::string>{"Content-Type", "Cache-Control"}));
}

}  // namespace
}  // namespace kelvarin_http::web_assets
