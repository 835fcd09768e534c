/*
 * Tests apply_rules, which takes a limiter, a client, its role and a request, and returns either
 * an Answer (a response plus a ReplyKind) or nothing, which leaves the request to be dispatched.
 * Every check uses a limiter whose clock never moves, so the 30-request budget can be counted
 * exactly. The tables show that the rate limit is checked first, then the api_version, and the
 * role after that.
 */
#include "kelvarin_ipc/request_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarin_ipc::request_rules {
namespace {

using kelvarin_api::commands::ClientRole;
using kelvarin_api::commands::ErrorCode;
using kelvarin_api::commands::Request;
using kelvarin_api::commands::write_response;
using kelvarin_util::ids::ClientId;
using kelvarin_util::rate_limit::RateLimiter;
using kelvarin_util::time::Duration;
using kelvarin_util::time::MonotonicInstant;

// A limiter on a clock that stands still.
RateLimiter frozen_limiter() {
  // The clock never advances, so nothing refills. Each client gets exactly 30 requests, and the
  // 31st is refused.
  return RateLimiter(30, Duration{1, 0}, [] { return MonotonicInstant{100, 0}; });
}

// An empty optional becomes the word "dispatch". That way, one expected string in a table covers
// both outcomes.
std::string line_of(const std::optional<Answer>& a) {
  if (!a) return "dispatch";
  return *write_response(a->response);
}

// Params are null, and the version defaults to 1, the version the error messages say the server
// speaks.
Request req(std::uint64_t id, std::string method, std::uint32_t version = 1) {
  return Request{id, version, std::move(method), nullptr};
}

TEST(RequestRules, FirstApplyingRuleDecides) {
  struct Case {
    ClientRole role;
    Request request;
    std::string expected;
    ReplyKind kind = ReplyKind::Send;
  };
  // Method names match exactly, so "Subscribe_events" is no subscription and falls through to
  // dispatch.
  const Case cases[] = {
      {ClientRole::Shell, req(1, "subscribe_events", 2),
       R"j({"request_id":1,"api_version":1,"result":{"err":{"code":"invalid_request","message":"unsupported api_version 2 (server speaks 1)"}}})j"},
      {ClientRole::Observer, req(2, "subscribe_events"),
       R"j({"request_id":2,"api_version":1,"result":{"ok":null}})j", ReplyKind::SendAndSubscribe},
      {ClientRole::Observer, req(3, "unsubscribe_events"),
       R"j({"request_id":3,"api_version":1,"result":{"ok":null}})j", ReplyKind::SendAndUnsubscribe},
      {ClientRole::Shell, req(4, "logout"),
       R"j({"request_id":4,"api_version":1,"result":{"err":{"code":"permission_denied","message":"method 'logout' is not allowed for role Shell"}}})j"},
      {ClientRole::Observer, req(5, "launch"),
       R"j({"request_id":5,"api_version":1,"result":{"err":{"code":"permission_denied","message":"method 'launch' is not allowed for role Observer"}}})j"},
      // The version is checked before the role.
      {ClientRole::Shell, req(6, "logout", 0),
       R"j({"request_id":6,"api_version":1,"result":{"err":{"code":"invalid_request","message":"unsupported api_version 0 (server speaks 1)"}}})j"},
      {ClientRole::Shell, req(7, "launch"), "dispatch"},
      {ClientRole::Admin, req(8, "logout"), "dispatch"},
      {ClientRole::Shell, req(9, "Subscribe_events"), "dispatch"},
  };
  for (const auto& c : cases) {
    // A fresh limiter per case keeps earlier cases from spending this one's budget.
    auto limiter = frozen_limiter();
    auto answer = apply_rules(limiter, ClientId::generate(), c.role, c.request);
    EXPECT_EQ(line_of(answer), c.expected) << c.request.method;
    // The kind is checked only when there is an answer. It defaults to Send.
    if (answer) {
      EXPECT_EQ(answer->kind, c.kind) << c.request.method;
    }
  }
}

TEST(RequestRules, RateLimitComesFirstAndCountsEveryRequest) {
  auto limiter = frozen_limiter();
  auto client = ClientId::generate();
  auto other = ClientId::generate();
  // Thirty requests of any kind use the budget, refused versions included.
  for (int i = 0; i < 30; ++i) {
    // Odd i sends a valid ping, which is dispatched; even i asks for version 2, which is refused.
    // That makes 15 of each, and all 30 draw on the budget.
    auto r = i % 2 ? req(i, "ping") : req(i, "ping", 2);
    auto a = apply_rules(limiter, client, ClientRole::Admin, r);
    if (i % 2) {
      EXPECT_FALSE(a.has_value()) << i;
    } else {
      ASSERT_TRUE(a.has_value()) << i;
      auto* err = std::get_if<kelvarin_api::commands::ErrorInfo>(&a->response.result);
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->code, ErrorCode::InvalidRequest);
    }
  }
  // The 31st is refused before anything else, even a subscription.
  auto refused = apply_rules(limiter, client, ClientRole::Admin, req(31, "subscribe_events"));
  EXPECT_EQ(
      line_of(refused),
      R"j({"request_id":31,"api_version":1,"result":{"err":{"code":"rate_limited","message":"Too many requests"}}})j");
  // A rate-limited subscribe_events is answered with a plain Send, so the client is not
  // subscribed.
  EXPECT_EQ(refused->kind, ReplyKind::Send);
  // Other clients have their own buckets.
  EXPECT_EQ(line_of(apply_rules(limiter, other, ClientRole::Admin, req(1, "ping"))), "dispatch");
}

}  // namespace
}  // namespace kelvarin_ipc::request_rules
