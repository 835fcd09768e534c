#include "kelvarin_http/web_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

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

TEST(EmbeddedAssets, SortedAndEveryPathThePageLoadsIsBuiltIn) {
  const auto& assets = Assets::embedded();
  auto records = assets.records();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(std::is_sorted(records.begin(), records.end(),
                             [](const Asset& a, const Asset& b) { return a.path < b.path; }));
  auto page = assets.get("index.html");
  ASSERT_TRUE(page);
  // Every absolute /static/ reference of the page names a file of the
  // table, so renaming a file without updating the page fails here.
  std::regex ref(R"re((?:src|href)="/(static/[^"]+)")re");
  std::string text(*page);
  int refs = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
    ++refs;
    EXPECT_TRUE(assets.get((*it)[1].str())) << (*it)[1].str();
  }
  EXPECT_GT(refs, 0);
}

}  // namespace
}  // namespace kelvarin_http::web_assets
