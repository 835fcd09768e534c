/*
 * Tests the RPC endpoint's pieces in the order a request meets them: the Content-Type check,
 * parsing the body into a method and params, the fixed replies for bodies that cannot be read, the
 * mapping of dispatcher errors to a status and JSON body, and dispatch itself. Dispatch runs
 * against a recording management service on a local io_context. The tests can therefore see which
 * operations reached the service and with which arguments, and can make it fail on demand.
 */
#include "kelvarin_http/handlers/rpc.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/recording_service.h"

namespace kelvarin_http::handlers::rpc {
namespace {

using kelvarin_management::dispatch::RpcDispatchError;
using kelvarin_management::types::ManagementError;
using nlohmann::json;

// A type passes when it is application/json, or an application subtype ending in +json with
// something before the plus, in any letter case, with blanks around it and any parameters after a
// semicolon. The rows application/+json and application/jsonp show that both the prefix before the
// plus and the exact suffix matter.
TEST(ContentType, JsonOrPlusJsonWithAnyParameters) {
  for (std::string ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                         " application/json ;charset=UTF-8", "application/problem+json",
                         "application/vnd.api+json; x=1"}) {
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  }
  for (std::string bad : {"", "text/plain", "text/json", "application/jsonp", "application/+json",
                          "json", "application/x-www-form-urlencoded", "multipart/form-data"}) {
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
  }
  // A missing header is refused with 415 and a plain-text explanation, while an accepted one
  // yields an empty result, which is why the last check is a plain false.
  auto refused = check_content_type(std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  EXPECT_EQ(refused->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused->body, "Expected request with `Content-Type: application/json`");
  EXPECT_FALSE(check_content_type("application/json"));
}

TEST(ReadRpcRequest, MethodAndParams) {
  auto r = read_rpc_request(R"({"method":"ping"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "ping");
  EXPECT_TRUE(r->params.is_null());

  // Blanks around the document and unknown keys such as id and x are ignored, and params keeps its
  // numbers and nesting exactly.
  r = read_rpc_request(R"( {"id":7,"params":{"id":"a","n":[1,2.5]},"method":"launch","x":null} )");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "launch");
  EXPECT_EQ(r->params, json::parse(R"({"id":"a","n":[1,2.5]})"));

  // params are handed over untouched, whatever their kind.
  r = read_rpc_request(R"({"method":"health","params":"text"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->params, json("text"));
}

// Text that is not exactly one well-formed JSON document gives 400, and a document of the wrong
// shape gives 422. For 400 only the fixed prefix is compared, since the rest is the parser's own
// description, but that description must not be empty; 422 texts are compared whole. A duplicate
// key counts as a shape error even though the text parses.
TEST(ReadRpcRequest, RejectionsWithTheirStatusAndText) {
  struct Case {
    std::string body;
    int status;
    std::string text;  // the whole body, or its start when `prefix`
    bool prefix;
  };
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  const Case cases[] = {
      {R"({"method":)", 400, syntax, true},
      {"", 400, syntax, true},
      {R"({"method":"ping"} x)", 400, syntax, true},
      {R"({"method":"ping"}{})", 400, syntax, true},
      {"{\"method\":\"p\xFFng\"}", 400, syntax, true},
      {R"({"params":{}})", 422, data + "missing field `method`", false},
      {R"({"method":5})", 422, data + "method: invalid type: integer `5`, expected a string",
       false},
      {R"({"method":null})", 422, data + "method: invalid type: null, expected a string", false},
      {R"({"method":"a","method":"b"})", 422, data + "duplicate field `method`", false},
      {R"({"method":"a","params":1,"params":2})", 422, data + "duplicate field `params`", false},
      {R"(["ping"])", 422, data + "invalid type: sequence, expected struct RpcRequest", false},
      {R"("ping")", 422, data + "invalid type: string \"ping\", expected struct RpcRequest", false},
      {"null", 422, data + "invalid type: null, expected struct RpcRequest", false},
  };
  for (const auto& c : cases) {
    auto r = read_rpc_request(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().header("Content-Type"), "text/plain; charset=utf-8");
    if (c.prefix) {
      EXPECT_TRUE(r.error().body.starts_with(c.text)) << r.error().body;
      EXPECT_GT(r.error().body.size(), c.text.size()) << "no description: " << c.body;
    } else {
      EXPECT_EQ(r.error().body, c.text) << c.body;
    }
  }
}

// Both failures share the prefix and the plain-text type. The length-limit text never varies,
// while body_unreadable appends the text it is given after the prefix.
TEST(BodyReadFailures, FixedTexts) {
  auto big = body_too_large();
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(big.header("Content-Type"), "text/plain; charset=utf-8");
  auto bad = body_unreadable("bad chunk");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Failed to buffer the request body: bad chunk");
}

// Errors from the dispatcher itself map to 404 for an unknown method and to 400 for bad params. A
// service error takes the status of its kind; forbidden gives 403 and conflict 409, for example.
// Every body is a JSON object with the kind under error and the text under message, in that order,
// with quotes in the text escaped.
TEST(ErrorResponse, EveryDispatcherErrorKind) {
  struct Case {
    RpcDispatchError error;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {RpcDispatchError::method_not_found("no_such"), 404,
       R"({"error":"method_not_found","message":"unknown method 'no_such'"})"},
      {RpcDispatchError::invalid_params("missing field `id`"), 400,
       R"({"error":"invalid_params","message":"missing field `id`"})"},
      {RpcDispatchError::service(ManagementError::not_found("No active session")), 404,
       R"({"error":"not_found","message":"No active session"})"},
      {RpcDispatchError::service(ManagementError::bad_request("bad")), 400,
       R"({"error":"bad_request","message":"bad"})"},
      {RpcDispatchError::service(ManagementError::forbidden("Volume changes are not allowed")), 403,
       R"({"error":"forbidden","message":"Volume changes are not allowed"})"},
      {RpcDispatchError::service(ManagementError::conflict("busy")), 409,
       R"({"error":"conflict","message":"busy"})"},
      {RpcDispatchError::service(ManagementError::unprocessable("Validation failed: x")), 422,
       R"({"error":"unprocessable","message":"Validation failed: x"})"},
      {RpcDispatchError::service(ManagementError::internal("Spawn failed: y")), 500,
       R"({"error":"internal","message":"Spawn failed: y"})"},
      {RpcDispatchError::internal("cannot write \"it\""), 500,
       R"({"error":"internal","message":"cannot write \"it\""})"},
  };
  for (const auto& c : cases) {
    auto r = error_response(c.error);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

// A successful call answers 200 with the service's result serialized as JSON, and the expected
// health body lists its keys alphabetically.
TEST(Dispatch, ResultAsIsOrMappedError) {
  boost::asio::io_context io;
  auto service =
      std::make_shared<kelvarin_testsupport::RecordingManagementService>(io.get_executor());
  state::AppState state{service};

  auto ok = kelvarin_testsupport::run_coroutine(io, dispatch(state, {"health", nullptr}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  EXPECT_EQ(
      ok.body,
      R"({"host_adapter_ok":true,"live":true,"policy_loaded":true,"ready":true,"store_ok":true})");

  auto launched = kelvarin_testsupport::run_coroutine(
      io, dispatch(state, {"launch", json::parse(R"({"id":"paint"})")}));
  EXPECT_EQ(launched.status, 200);
  ASSERT_FALSE(service->calls.empty());
  EXPECT_EQ(service->calls.back().operation, "launch");
  EXPECT_EQ(service->calls.back().args, json::parse(R"({"id":"paint"})"));

  // Once error is set, the service fails with it, and dispatch turns it into the same status and
  // body that error_response gives.
  service->error = ManagementError::forbidden("Volume changes are not allowed");
  auto refused = kelvarin_testsupport::run_coroutine(
      io, dispatch(state, {"set_volume", json::parse(R"({"percent":20})")}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"forbidden","message":"Volume changes are not allowed"})");

  // Params are decoded before the service is called: launch without id is answered with 400, and
  // the call count stays where it was.
  auto calls = service->calls.size();
  auto bad = kelvarin_testsupport::run_coroutine(io, dispatch(state, {"launch", json::object()}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid_params","message":"missing field `id`"})");
  EXPECT_EQ(service->calls.size(), calls);  // a bad request never reaches the service
}

// A body without "params" hands null on, as the socket does: stop_current, whose one field has
// a default, still needs {} (or []).
TEST(Dispatch, StopCurrentNeedsAParamsObject) {
  boost::asio::io_context io;
  auto service =
      std::make_shared<kelvarin_testsupport::RecordingManagementService>(io.get_executor());
  state::AppState state{service};
  struct Case {
    std::string body;
    int status;
    std::string reply;     // the body answered
    std::string recorded;  // the operation's arguments, when it ran
  };
  // Without params, null reaches the decoder and is refused, even though the only field, mode, has
  // a default. {} fills in graceful, and an unknown field is refused with a message naming the one
  // field expected. A successful stop answers with the body null.
  const std::vector<Case> cases = {
      {R"({"method":"stop_current"})", 400,
       R"({"error":"invalid_params","message":"invalid type: null, expected struct Params"})", ""},
      {R"({"method":"stop_current","params":{}})", 200, "null", R"({"mode":"graceful"})"},
      {R"({"method":"stop_current","params":{"mode":"force"}})", 200, "null",
       R"({"mode":"force"})"},
      {R"({"method":"stop_current","params":{"reason":"bedtime"}})", 400,
       R"({"error":"invalid_params","message":"unknown field `reason`, expected `mode`"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The calls are cleared for each row, so the checks below see only that row's calls.
    service->calls.clear();
    auto request = read_rpc_request(c.body);
    ASSERT_TRUE(request);
    auto answer = kelvarin_testsupport::run_coroutine(io, dispatch(state, std::move(*request)));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.reply);
    // An empty recorded means the row expects the operation not to have run at all.
    if (c.recorded.empty()) {
      EXPECT_TRUE(service->calls.empty());
    } else {
      ASSERT_EQ(service->calls.size(), 1u);
      EXPECT_EQ(service->calls[0].operation, "stop_current");
      EXPECT_EQ(service->calls[0].args, json::parse(c.recorded));
    }
  }
}

}  // namespace
}  // namespace kelvarin_http::handlers::rpc
