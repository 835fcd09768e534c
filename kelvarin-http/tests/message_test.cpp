/*
 * Checks three header helpers against tables of inputs and expected outputs: raw_field_value,
 * which finds a field in a request head; equal_ignoring_case, which compares names; and
 * split_target, which splits a request target into path and query. Each table row carries its own
 * label or input, which is streamed into the failure message so a failing row names itself.
 */
#include "kelvarin_http/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvarin_http {
namespace {

// Only the lines after the request line and before the first empty line are searched. Blanks after
// the colon are dropped and those at the end are kept. A value continued on a line that starts
// with a blank gives no value at all rather than a joined one.
TEST(RawFieldValue, TheFirstFieldAsSentWithTheBlanksAtItsEnd) {
  struct Case {
    std::string what;
    std::string head;
    std::optional<std::string> value;
  };
  const std::string line = "GET / HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"plain", line + "Authorization: Bearer t\r\n\r\n", "Bearer t"},
      {"a trailing blank is kept", line + "Authorization: Bearer t \r\n\r\n", "Bearer t "},
      {"a trailing tab is kept", line + "Authorization: Bearer t\t\r\n\r\n", "Bearer t\t"},
      {"blanks after the colon are not", line + "Authorization: \t Bearer t\r\n\r\n", "Bearer t"},
      {"no blank after the colon", line + "Authorization:Bearer t\r\n\r\n", "Bearer t"},
      {"the name without letter case", line + "aUTHORIZATION: Bearer t\r\n\r\n", "Bearer t"},
      {"only the first", line + "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n\r\n",
       "Bearer a"},
      {"an empty value", line + "Authorization:\r\n\r\n", ""},
      {"bare line feeds", "GET / HTTP/1.1\nAuthorization: Bearer t \n\n", "Bearer t "},
      {"empty lines before the request line",
       "\r\n\r\nGET / HTTP/1.1\r\nAuthorization: Bearer t\r\n\r\n", "Bearer t"},
      {"absent", line + "X-Authorization: Bearer t\r\n\r\n", std::nullopt},
      {"the request line is no field", "Authorization: x HTTP/1.1\r\nHost: x\r\n\r\n",
       std::nullopt},
      {"nothing after the end of the head", line + "\r\nAuthorization: Bearer t\r\n", std::nullopt},
      {"folded", line + "Authorization: Bearer\r\n t\r\n\r\n", std::nullopt},
      {"a folded field before it", line + "X-A: a\r\n b\r\nAuthorization: Bearer t\r\n\r\n",
       "Bearer t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_field_value(c.head, "Authorization"), c.value) << c.what;
  }
}

// Each pair is compared both ways, so the function must be symmetric. Strings of different length,
// as in the first scheme row, never match.
TEST(EqualIgnoringCase, OnlyAsciiLettersIgnoreTheirCase) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"100-continue", "100-CONTINUE", true},
      {"Authorization", "aUTHORIZATION", true},
      {"", "", true},
      {"http://", "http:/", false},
      {"http://", "https:/", false},
      // Bytes that are not letters match only themselves, even where the
      // difference is the one between a lower- and an upper-case letter.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\xA9", "\xC3\x89", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equal_ignoring_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// A target in absolute form, with an http or https scheme in any letter case, loses its scheme and
// authority, and an empty remaining path becomes "/". Any other target is split at its "?" as it
// stands, with nothing decoded, so "%2B" stays in the query.
TEST(SplitTarget, PathAndQueryAsSent) {
  struct Case {
    std::string target;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"/api/v1/events?token=a%2Bb", "/api/v1/events", "token=a%2Bb"},
      {"/", "/", ""},
      {"HtTp://host/api/v1/rpc?x", "/api/v1/rpc", "x"},
      {"https://host", "/", ""},
      {"http://host?token=t", "/", "token=t"},
      // Exactly as long as a scheme, differing only in letter case in part.
      {"\x08hTtp://", "\x08hTtp://", ""},
      {"hTtp://", "/", ""},
  };
  for (const auto& c : cases) {
    auto t = split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace kelvarin_http
