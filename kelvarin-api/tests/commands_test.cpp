/*
 * Checks the request and response wire format in both directions. Responses are compared byte for
 * byte with expected JSON lines, and error codes are checked against their names by enum position.
 * Requests are read in object and array form; malformed ones must be refused with exact messages.
 * A differential test feeds seeds and thousands of seeded random mutations to read_request and to
 * a tree-based reader built from strict_json, and requires them to agree. Further tests cover the
 * params value limit, how long refused strings are quoted, and client role names.
 */
#include "kelvarin_api/commands.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kelvarin_api/strict_json.h"

namespace kelvarin_api::commands {
namespace {

// Each case pairs a response with its exact output line, so key order, number text and escaping
// all matter. The largest u64 id checks that the id is written as a full integer rather than a
// rounded float.
TEST(Response, WritesTheExactLines) {
  struct Case {
    Response response;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Response::ok(7), R"({"request_id":7,"api_version":1,"result":{"ok":null}})"},
      // The ok value is the generic JSON value: its keys come out sorted.
      {Response::ok(8, nlohmann::json{{"zeta", 1}, {"alpha", {true, "x"}}}),
       R"({"request_id":8,"api_version":1,"result":{"ok":{"alpha":[true,"x"],"zeta":1}}})"},
      {Response::error(18446744073709551615ull, ErrorCode::RateLimited, "Too many requests"),
       R"({"request_id":18446744073709551615,"api_version":1,"result":{"err":{"code":"rate_limited","message":"Too many requests"}}})"},
      {Response::error(1, ErrorCode::MethodNotFound, "unknown method 'Subscribe_events'"),
       R"({"request_id":1,"api_version":1,"result":{"err":{"code":"method_not_found","message":"unknown method 'Subscribe_events'"}}})"},
      {Response::error(2, ErrorCode::InvalidParams, "line\nbreak \"quoted\""),
       R"({"request_id":2,"api_version":1,"result":{"err":{"code":"invalid_params","message":"line\nbreak \"quoted\""}}})"},
  };
  // write_response returns an expected-style result, and the streamed error shows why a line could
  // not be written.
  for (const auto& c : cases) {
    auto line = write_response(c.response);
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(*line, c.line);
  }
}

TEST(Response, ErrorCodeNamesInProtocolOrder) {
  const std::vector<std::string> names = {"invalid_request",   "method_not_found", "invalid_params",
                                          "not_found",         "bad_request",      "forbidden",
                                          "conflict",          "unprocessable",    "internal",
                                          "permission_denied", "rate_limited"};
  // The cast from the loop index assumes the enum values run 0 to 10 in this order. Adding a code
  // anywhere but the end would shift every later name.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(error_code_name(static_cast<ErrorCode>(i)), names[i]);
  }
}

TEST(Response, InvalidUtf8IsAnErrorNotACrash) {
  // Byte 0xff never appears in valid UTF-8. The writer must report an error that mentions UTF-8
  // instead of throwing or emitting the byte.
  auto line = write_response(Response::error(1, ErrorCode::Internal, std::string("bad \xff text")));
  ASSERT_FALSE(line.has_value());
  EXPECT_NE(line.error().find("UTF-8"), std::string::npos) << line.error();
}

TEST(Request, ReadsObjectAndArrayForms) {
  struct Case {
    std::string line;
    std::uint64_t id;
    std::uint32_t version;
    std::string method;
    nlohmann::json params;
  };
  // The cases cover object keys in any order, an ignored unknown key ("client"), surrounding
  // whitespace, the maximum u64 and u32 values, and the array form [id, version, method, params?].
  // Both a missing params and an explicit null params give null.
  const std::vector<Case> cases = {
      {R"({"request_id":7,"api_version":1,"method":"subscribe_events"})", 7, 1, "subscribe_events",
       nullptr},
      {R"({"method":"launch","params":{"id":"paint"},"api_version":1,"request_id":3})",
       3,
       1,
       "launch",
       {{"id", "paint"}}},
      {R"({"request_id":1,"api_version":1,"method":"ping","client":"shell"})", 1, 1, "ping",
       nullptr},
      {R"(  {"request_id":18446744073709551615,"api_version":4294967295,"method":"x","params":null}  )",
       18446744073709551615ull, 4294967295u, "x", nullptr},
      {R"([7,1,"ping"])", 7, 1, "ping", nullptr},
      {R"([7,2,"echo",[1,2.5,-3]])", 7, 2, "echo", nlohmann::json::parse("[1,2.5,-3]")},
      // Inside params, a key given twice keeps its last value.
      {R"({"request_id":1,"api_version":1,"method":"m","params":{"a":1,"a":2}})",
       1,
       1,
       "m",
       {{"a", 2}}},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.line);
    ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error();
    EXPECT_EQ(r->request_id, c.id) << c.line;
    EXPECT_EQ(r->api_version, c.version) << c.line;
    EXPECT_EQ(r->method, c.method) << c.line;
    EXPECT_EQ(r->params, c.params) << c.line;
  }
}

TEST(Request, ParamsKeepIntegerAndFloatKinds) {
  // 5 must stay unsigned, -5 signed, and 5.0 and 1e2 float; in particular 1e2 must not become the
  // integer 100.
  auto r = read_request(R"({"request_id":1,"api_version":1,"method":"m","params":[5,-5,5.0,1e2]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->params[0].is_number_unsigned());
  EXPECT_TRUE(r->params[1].is_number_integer());
  EXPECT_FALSE(r->params[1].is_number_unsigned());
  EXPECT_TRUE(r->params[2].is_number_float());
  EXPECT_TRUE(r->params[3].is_number_float());
}

TEST(Request, RefusesMalformedRequestsWithTheReadersMessage) {
  struct Case {
    std::string line;
    // An empty message means only the failure is checked, because the wording of syntax errors
    // comes from the parser and is not pinned.
    std::string message;  // empty: only that it fails
  };
  // An array of 2 or 0 elements reports the 4 expected elements, while 5 elements reports "fewer
  // elements". Text after the closing brace, or a missing closing brace, must fail.
  const std::vector<Case> cases = {
      {R"({"api_version":1,"method":"ping"})", "missing field `request_id`"},
      {R"({"request_id":1,"method":"ping"})", "missing field `api_version`"},
      {R"({"request_id":1,"api_version":1})", "missing field `method`"},
      {R"({"request_id":1,"request_id":2,"api_version":1,"method":"ping"})",
       "duplicate field `request_id`"},
      {R"({"request_id":1,"api_version":1,"method":"a","method":"b"})", "duplicate field `method`"},
      {R"([7,1])", "invalid length 2, expected struct Request with 4 elements"},
      {R"([])", "invalid length 0, expected struct Request with 4 elements"},
      {R"([7,1,"ping",null,5])", "invalid length 5, expected fewer elements in array"},
      {R"({"request_id":"1","api_version":1,"method":"ping"})",
       "invalid type: string \"1\", expected u64"},
      {R"({"request_id":-1,"api_version":1,"method":"ping"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"request_id":1.5,"api_version":1,"method":"ping"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"request_id":1,"api_version":"1","method":"ping"})",
       "invalid type: string \"1\", expected u32"},
      {R"({"request_id":1,"api_version":4294967296,"method":"ping"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"request_id":1,"api_version":1,"method":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"request_id":null,"api_version":1,"method":"ping"})",
       "invalid type: null, expected u64"},
      {R"("ping")", "invalid type: string \"ping\", expected struct Request"},
      {R"({"request_id":1,"api_version":1,"method":"ping"} x)", ""},
      {R"({"request_id":1,"api_version":1,"method":"ping"}{})", ""},
      {R"({"request_id":1,"api_version":1,"method":"ping")", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error(), c.message) << c.line;
    }
  }
}

// The request as the whole-text reader read it: the line parsed into a tree
// first, then the record read from it (the strict reader's own road).
std::expected<Request, std::string> read_request_from_tree(std::string_view line) {
  namespace sj = strict_json;
  // Field order matters: the callback receives the index into this table, which the switch below
  // maps to 0 through 3. params is Defaulted, so when it is absent the Request keeps its default
  // value.
  static constexpr std::array<sj::Field, 4> kFields{{{"request_id", sj::Presence::Required},
                                                     {"api_version", sj::Presence::Required},
                                                     {"method", sj::Presence::Required},
                                                     {"params", sj::Presence::Defaulted}}};
  // The whole line is parsed before any field is looked at, so a syntax error anywhere wins over
  // every request-level problem. That is where this reader can differ from the one-pass reader.
  auto doc = sj::parse(line);
  if (!doc) return std::unexpected(doc.error());
  Request request;
  auto given = sj::read_record(*doc, {"struct Request", kFields, false},
                               [&](std::size_t field, const sj::Value& v) -> sj::Status {
                                 switch (field) {
                                   case 0:
                                     return sj::assign(sj::read_u64(v), request.request_id);
                                   case 1:
                                     return sj::assign(sj::read_u32(v), request.api_version);
                                   case 2:
                                     return sj::assign(sj::read_string(v), request.method);
                                   // Only index 3, params, reaches this branch. It is converted to
                                   // the generic JSON value without any type check.
                                   default:
                                     request.params = sj::to_generic(v);
                                     return {};
                                 }
                               });
  if (!given) return std::unexpected(given.error());
  return request;
}

// The one-pass reader gives what the whole-text reader gave, on hand-picked
// lines and on thousands of mutations of them (bytes dropped, doubled,
// swapped or replaced by JSON's own punctuation): the same values for a
// request, the same message for a line that is JSON but not a request. Only
// for a line that is not JSON may it stop earlier, at a problem with the
// request met before the syntax error.
TEST(Request, OnePassReaderAgreesWithTheWholeTextReader) {
  // The seeds mix valid requests, wrong types, duplicate keys, extra array elements, trailing
  // values, deep nesting, non-object roots, and whitespace including a trailing carriage return.
  const std::vector<std::string> seeds = {
      R"({"request_id":1,"api_version":1,"method":"ping"})",
      R"({"request_id":2,"api_version":1,"method":"launch","params":{"id":"paint","at":null}})",
      R"({"x":[1,{"y":[]}],"request_id":3,"api_version":1,"method":"m","params":[1,-2,3.5,"s",true]})",
      R"({"params":{"a":1,"a":{"b":[2]}},"method":"m","api_version":1,"request_id":4})",
      R"([5,1,"ping"])",
      R"([6,2,"echo",{"k":[null,false,-0,1e400]}])",
      R"([7,1,"m",null,{"extra":1}])",
      R"({"request_id":"8","api_version":[1],"method":{"m":1}})",
      R"({"request_id":9,"request_id":9,"api_version":1,"method":"m"})",
      R"({"request_id":-10,"api_version":4294967296,"method":7})",
      R"({"request_id":11.5,"api_version":1,"method":"m","params":"\u00e9\n"})",
      R"([[12],1,"m"])",
      R"([13])",
      R"("just a string")",
      R"(17)",
      R"({"request_id":14,"api_version":1,"method":"m"} {"trailing":1})",
      R"({"request_id":15,"api_version":1,"method":"m","params":[[[[[[[[]]]]]]]]})",
      "  {\"request_id\":16,\"api_version\":1,\"method\":\"m\"}\r",
  };
  std::vector<std::string> lines = seeds;
  // These nestings probe the parser's recursion limit. The two params lines are one level apart,
  // and the top-level array nests 201 levels deep.
  lines.push_back("[" + std::string(200, '[') + std::string(200, ']') + "]");
  lines.push_back(R"({"request_id":1,"api_version":1,"method":"m","params":)" +
                  std::string(127, '[') + std::string(127, ']') + "}");
  lines.push_back(R"({"request_id":1,"api_version":1,"method":"m","params":)" +
                  std::string(126, '[') + std::string(126, ']') + "}");
  const std::string punctuation = "{}[]:,\"\\ 0-.eE";
  // The fixed seed makes the same mutations on every run, so the counts asserted at the end are
  // reproducible.
  std::uint64_t state = 42;
  auto next = [&state](std::uint64_t bound) {
    // This is a 64-bit linear congruential step, and unsigned overflow wraps modulo 2^64. The
    // shift keeps the high bits, which vary more than the low ones. bound must be nonzero, which
    // is why the edit loop stops on an empty string.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  for (const auto& seed : seeds) {
    for (int i = 0; i < 400; ++i) {
      std::string m = seed;
      // Each mutant gets 1 to 3 edits, as next(3) returns 0 to 2.
      const int edits = 1 + static_cast<int>(next(3));
      for (int e = 0; e < edits && !m.empty(); ++e) {
        const std::size_t at = next(m.size());
        switch (next(4)) {
          case 0:
            m.erase(at, 1);
            break;
          case 1:
            // Doubling inserts a copy of m[at] before itself. at < m.size() holds here, so the
            // read is in range.
            m.insert(at, 1, m[at]);
            break;
          case 2:
            // When at is the last byte there is no neighbour, and this edit changes nothing.
            if (at + 1 < m.size()) std::swap(m[at], m[at + 1]);
            break;
          default:
            m[at] = punctuation[next(punctuation.size())];
        }
      }
      lines.push_back(std::move(m));
    }
  }
  // The JSON parser's own errors.
  auto is_syntax_error = [](const std::string& message) {
    // These prefixes and this message come from the JSON parser, not from the request reader.
    return message.starts_with("parse error") || message.starts_with("number overflow") ||
           message == "recursion limit exceeded";
  };
  std::size_t accepted = 0;
  std::size_t stopped_earlier = 0;
  for (const auto& line : lines) {
    auto expected = read_request_from_tree(line);
    auto got = read_request(line);
    // Both readers must agree on acceptance first. The stream shows both outcomes so a
    // disagreement can be diagnosed.
    ASSERT_EQ(got.has_value(), expected.has_value())
        << line << "\n  one pass: " << (got ? "ok" : got.error())
        << "\n  whole text: " << (expected ? "ok" : expected.error());
    if (!got) {
      // Here the whole-text reader met bad syntax, but the one-pass reader reported something
      // else, meaning it stopped at a request problem earlier in the line. That message must
      // therefore not be a syntax error itself. In every other case the messages must match
      // exactly.
      if (is_syntax_error(expected.error()) && got.error() != expected.error()) {
        EXPECT_FALSE(is_syntax_error(got.error())) << line << "\n  " << got.error();
        ++stopped_earlier;
      } else {
        EXPECT_EQ(got.error(), expected.error()) << line;
      }
      continue;
    }
    ++accepted;
    EXPECT_EQ(got->request_id, expected->request_id) << line;
    EXPECT_EQ(got->api_version, expected->api_version) << line;
    EXPECT_EQ(got->method, expected->method) << line;
    EXPECT_EQ(got->params, expected->params) << line;
    // nlohmann's == compares numbers by value, so 5 equals 5.0. Comparing the dumps also checks
    // that integer and float kinds agree.
    EXPECT_EQ(got->params.dump(), expected->params.dump()) << line;
  }
  // The mutations reach every outcome.
  EXPECT_GT(accepted, 200u);
  // These bounds check that the mutations produce a real mix of accepted lines, request errors and
  // syntax errors, not mostly one outcome.
  EXPECT_LT(accepted, lines.size() / 2);
  EXPECT_GT(stopped_earlier, 0u);
  EXPECT_LT(stopped_earlier, lines.size() / 4);
}

TEST(Request, LargeValuesAreRefusedEarlyAndQuotedShort) {
  auto line_with = [](std::size_t values, const std::string& tail) {
    std::string params = "[";
    // The array holds values - 1 zeros, and the array itself counts as one value. For example,
    // values = 3 gives "[0,0]": three JSON values.
    for (std::size_t i = 1; i < values; ++i) params += i == 1 ? "0" : ",0";
    return R"({"request_id":1,"api_version":1,"method":"m","params":)" + params + "]" + tail;
  };
  // The params array itself is one value.
  auto fits = read_request(line_with(kMaxParamsValues, "}"));
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->params.size(), kMaxParamsValues - 1);
  // Refused at the first value too many, whatever comes after it.
  const std::string refused = "params too large: more than 4096 JSON values";
  EXPECT_EQ(read_request(line_with(kMaxParamsValues + 1, "}")).error(), refused);
  // The same refusal comes with a duplicate request_id after params, with trailing text, and with
  // the object never closed (the empty tail). Counting therefore stops the read before any of
  // those later problems is reached.
  EXPECT_EQ(read_request(line_with(kMaxParamsValues + 1, R"(,"request_id":2})")).error(), refused);
  EXPECT_EQ(read_request(line_with(kMaxParamsValues + 1, "} x")).error(), refused);
  EXPECT_EQ(read_request(line_with(10 * kMaxParamsValues, "")).error(), refused);
  // A refused string is quoted up to 1 KiB, cut between characters.
  const std::string long_id = std::string(1023, 'a') + "\u00e9" + std::string(5000, 'b');
  EXPECT_EQ(
      read_request(R"({"request_id":")" + long_id + R"(","api_version":1,"method":"m"})").error(),
      "invalid type: string \"" + std::string(1023, 'a') + "…\", expected u64");
  // With single-byte characters the quote keeps exactly 1024 bytes.
  EXPECT_EQ(read_request(R"(")" + std::string(2000, 'c') + R"(")").error(),
            "invalid type: string \"" + std::string(1024, 'c') + "…\", expected struct Request");
  // A long method name is a method name.
  auto long_method = read_request(R"({"request_id":1,"api_version":1,"method":")" +
                                  std::string(5000, 'm') + R"("})");
  ASSERT_TRUE(long_method.has_value());
  EXPECT_EQ(long_method->method.size(), 5000u);

  // Unknown keys' values and surplus array elements are never built, so
  // they are not counted.
  std::string big_unknown = R"({"request_id":1,"api_version":1,"method":"m","junk":[)";
  // The unknown key holds three times the params limit in values. They are skipped rather than
  // built, so the line is accepted.
  for (std::size_t i = 0; i < 3 * kMaxParamsValues; ++i) big_unknown += i ? ",0" : "0";
  EXPECT_TRUE(read_request(big_unknown + "]}").has_value());
}

TEST(ClientRoles, NamesAsLogsShowThem) {
  EXPECT_EQ(client_role_name(ClientRole::Shell), "Shell");
  EXPECT_EQ(client_role_name(ClientRole::Admin), "Admin");
  EXPECT_EQ(client_role_name(ClientRole::Observer), "Observer");
  // make fills only the role and leaves the optional first member empty.
  EXPECT_EQ(ClientInfo::make(ClientRole::Admin), (ClientInfo{std::nullopt, ClientRole::Admin}));
}

}  // namespace
}  // namespace kelvarin_api::commands
