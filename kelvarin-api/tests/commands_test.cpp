#include "kelvarin_api/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin_api::commands {
namespace {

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
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(error_code_name(static_cast<ErrorCode>(i)), names[i]);
  }
}

TEST(Response, InvalidUtf8IsAnErrorNotACrash) {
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
    std::string message;  // empty: only that it fails
  };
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

TEST(ClientRoles, NamesAsLogsShowThem) {
  EXPECT_EQ(client_role_name(ClientRole::Shell), "Shell");
  EXPECT_EQ(client_role_name(ClientRole::Admin), "Admin");
  EXPECT_EQ(client_role_name(ClientRole::Observer), "Observer");
  EXPECT_EQ(ClientInfo::make(ClientRole::Admin), (ClientInfo{std::nullopt, ClientRole::Admin}));
}

}  // namespace
}  // namespace kelvarin_api::commands
