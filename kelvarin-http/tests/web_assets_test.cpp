#include "kelvarin_http/web_assets.h"

#include <gtest/gtest.h>

#include <boost/uuid/detail/sha1.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace kelvarin_http::web_assets {
namespace {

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
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(CacheControl, PagesRevalidateHashedFilesAreImmutable) {
  EXPECT_EQ(cache_control_for("index.html"), "no-cache");
  EXPECT_EQ(cache_control_for("a/b.html"), "no-cache");
  EXPECT_EQ(cache_control_for("static/js/index.c3665871.js"),
            "public, max-age=31536000, immutable");
  EXPECT_EQ(cache_control_for("html"), "public, max-age=31536000, immutable");
  EXPECT_EQ(cache_control_for("a.HTML"), "public, max-age=31536000, immutable");
}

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
    EXPECT_EQ(r.body, *fixture.get(c.served)) << c.request_path;
    EXPECT_EQ(r.header("Content-Type"), content_type_for(c.served)) << c.request_path;
    EXPECT_EQ(r.header("Cache-Control"), cache_control_for(c.served)) << c.request_path;
    // The two headers, in this order, and nothing else.
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].name, "Content-Type");
    EXPECT_EQ(r.headers[1].name, "Cache-Control");
  }
}

TEST(StaticHandler, NoPageGives404WithEmptyBody) {
  constexpr Asset only_script[] = {{"static/js/a.js", "x"}};
  Assets assets(only_script);
  auto r = static_handler(assets, "/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(static_handler(assets, "/static/js/a.js").status, 200);
}

// The first 8 hex digits of the SHA-1 of `bytes`: the content hash that the
// console build writes into its file names.
std::string hash8(std::string_view bytes) {
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(bytes.data(), bytes.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  char text[9];
  std::snprintf(text, sizeof text, "%08x", digest[0]);
  return text;
}

constexpr std::string_view kConsoleScript = "static/js/index.c3665871.js";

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
  // scripts are deferred, the three libraries first and the console last,
  // which is loaded with its content hash as query.
  std::regex ref(R"re((?:src|href)="/(static/[^"?]+)(?:\?v=([0-9a-f]{8}))?")re");
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
  for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
    const std::string path = (*it)[1].str();
    EXPECT_TRUE(assets.get(path)) << path;
    if (path.ends_with(".js")) {
      scripts.push_back(path);
      if (path == kConsoleScript) {
        EXPECT_EQ((*it)[2].str(), hash8(*assets.get(path))) << "the console's ?v= query";
      } else {
        EXPECT_FALSE((*it)[2].matched) << path;
      }
    } else {
      styles.push_back(path);
    }
  }
  ASSERT_EQ(scripts.size(), 4u) << text;
  EXPECT_EQ(scripts.back(), kConsoleScript);
  ASSERT_EQ(styles.size(), 1u) << text;
  EXPECT_TRUE(styles[0].starts_with("static/css/")) << styles[0];
  std::regex deferred(R"re(<script defer src="/static/js/)re");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), deferred),
                          std::sregex_iterator()),
            4);
}

TEST(EmbeddedAssets, TheFixedFileSetWithContentHashedNames) {
  const auto& assets = Assets::embedded();
  std::map<std::string, int> kinds;
  std::set<std::string> fonts;
  std::regex hashed(R"re(static/(js|css|font)/([a-z0-9-]+)\.([0-9a-f]{8})\.([a-zA-Z0-9.]+))re");
  for (const auto& record : assets.records()) {
    const std::string path(record.path);
    if (path == "index.html") {
      ++kinds["page"];
      continue;
    }
    if (path == kConsoleScript) {
      ++kinds["console script"];
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(path, m, hashed)) << path;
    EXPECT_EQ(m[3].str(), hash8(record.bytes)) << path << " does not carry its content hash";
    const std::string dir = m[1].str(), ext = m[4].str();
    if (dir == "js" && ext == "js") {
      ++kinds["library script"];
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
  const std::map<std::string, int> expected{
      {"page", 1},    {"console script", 1}, {"library script", 3},
      {"licence", 2}, {"stylesheet", 1},     {"font", 64}};
  EXPECT_EQ(kinds, expected);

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

  // The stylesheet declares every font file, and the two licences are the
  // ones the library scripts name.
  std::string css;
  for (const auto& record : assets.records()) {
    if (record.path.starts_with("static/css/")) css = std::string(record.bytes);
  }
  for (const auto& record : assets.records()) {
    if (record.path.starts_with("static/font/")) {
      EXPECT_NE(css.find("url(/" + std::string(record.path) + ")"), std::string::npos)
          << record.path;
    }
  }
  int referred = 0;
  for (const auto& record : assets.records()) {
    if (!record.path.ends_with(".LICENSE.txt")) continue;
    for (const auto& script : assets.records()) {
      if (script.path.ends_with(".js") &&
          script.bytes.find("/" + std::string(record.path)) != std::string_view::npos) {
        ++referred;
      }
    }
  }
  EXPECT_EQ(referred, 2);
}

}  // namespace
}  // namespace kelvarin_http::web_assets
