/*
 * Checks the three reference-protocol readers on hand-written lines: ids kept as written, replies
 * rebuilt around another id, and HTTP heads accepted or refused.
 */
#include "kelvarin_bench/reference_protocol.h"

#include <gtest/gtest.h>

namespace kelvarin_bench::reference_protocol {
namespace {

TEST(ReferenceProtocol, RequestIdTokenAsWritten) {
  // Blanks around a bare id are dropped. A quoted id keeps its quotes and escapes, and the comma
  // and brace inside it do not end it. A missing key or an unclosed string gives nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"request_id":17,"api_version":1,"method":"ping"})", "17"},
      {R"({"api_version":1,"method":"ping","request_id":4096})", "4096"},
      {R"({"request_id": 5 ,"method":"ping"})", "5"},
      {R"({"request_id":"a,\"b}","method":"ping"})", R"("a,\"b}")"},
      {R"({"method":"ping"})", std::nullopt},
      {R"({"request_id":"open)", std::nullopt},
  };
  for (const auto& [line, token] : cases) {
    const auto got = request_id_token(line);
    // Copies the view into a string before comparing, since it points into `line`.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, token) << line;
  }
}

TEST(ReferenceProtocol, ReplyTemplatePutsAnyIdBack) {
  const std::string reply = "{\"request_id\":12,\"api_version\":1,\"result\":{\"ok\":null}}\n";
  const auto t = reply_template(reply, "12");
  ASSERT_TRUE(t);
  // Rendering with the original id must give back the reply byte for byte, trailing newline
  // included.
  EXPECT_EQ(t->render("12"), reply);
  EXPECT_EQ(t->render("7"), "{\"request_id\":7,\"api_version\":1,\"result\":{\"ok\":null}}\n");
  // A prefix of the id is not the id.
  EXPECT_FALSE(reply_template(reply, "1"));
  EXPECT_FALSE(reply_template(reply, "13"));
}

TEST(ReferenceProtocol, HttpHead) {
  // The header name matches in any case. The value's two leading blanks and trailing blank are
  // trimmed, and the head ends with no CRLF.
  const auto head = parse_http_head(
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nCONTENT-LENGTH:  32292 ");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->content_length, 32292u);
  EXPECT_FALSE(head->chunked);

  const auto chunked = parse_http_head("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 404u);
  EXPECT_EQ(chunked->content_length, std::nullopt);
  EXPECT_TRUE(chunked->chunked);

  // A four-digit status, another protocol, or a non-numeric length each refuse the whole head.
  EXPECT_FALSE(parse_http_head("HTTP/1.1 2000 OK"));
  EXPECT_FALSE(parse_http_head("SIP/2.0 200 OK"));
  EXPECT_FALSE(parse_http_head("HTTP/1.1 200 OK\r\nContent-Length: 12x"));
}

}  // namespace
}  // namespace kelvarin_bench::reference_protocol
