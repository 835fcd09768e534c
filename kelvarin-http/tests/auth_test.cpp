#include "kelvarin_http/auth.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kelvarin_testsupport/fake_admin_authority.h"

namespace kelvarin_http::auth {
namespace {

using kelvarin_testsupport::FakeAdminAuthority;

TEST(BearerToken, OnlyExactlyBearerAndOneBlankOfVisibleAscii) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer s3cret", "s3cret"},
      {"Bearer  s3cret", " s3cret"},  // the second blank belongs to the token
      {"Bearer s3cret ", "s3cret "},
      {"Bearer a\tb", "a\tb"},
      {"Bearer ", ""},
      {"Bearer", std::nullopt},
      {"bearer s3cret", std::nullopt},
      {"BEARER s3cret", std::nullopt},
      {"Bearer\ts3cret", std::nullopt},
      {"Basic s3cret", std::nullopt},
      {"s3cret", std::nullopt},
      {"Bearer s3cr\x80t", std::nullopt},  // a byte above 0x7E: not usable
      {"Bearer s3cr\x7Ft", std::nullopt},
      {"Bearer s3cr\x01t", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = bearer_token(c.header);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.token)
        << c.header;
  }
}

TEST(QueryToken, FirstTokenParameterFormDecoded) {
  struct Case {
    std::string query;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"token=abc", "abc"},
      {"x=1&token=a%2Bb%20c&token=second", "a+b c"},
      {"token=a+b", "a b"},
      {"%74oken=renamed", "renamed"},
      {"token", ""},
      {"token=", ""},
      {"token=100%", "100%"},  // a lone "%" stays
      {"tokens=abc&xtoken=abc", std::nullopt},
      {"", std::nullopt},
      {"&&token=after-empty-pairs", "after-empty-pairs"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_token(c.query), c.token) << c.query;
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("s3cret", "s3cret"));
  EXPECT_FALSE(constant_time_equal("s3cre", "s3cret"));
  EXPECT_FALSE(constant_time_equal("s3crett", "s3cret"));
  EXPECT_FALSE(constant_time_equal("s3cres", "s3cret"));
  EXPECT_FALSE(constant_time_equal("S3cret", "s3cret"));
  // The presented text repeats the expected one: equal bytes at every
  // position modulo the length must not be taken for a match.
  EXPECT_FALSE(constant_time_equal("abab", "ab"));
  EXPECT_FALSE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("x", ""));
}

TEST(TokenAccepted, StaticTokenOrTheClaimedAdministratorsToken) {
  auto admin = std::make_shared<FakeAdminAuthority>();
  AuthSources none{};
  AuthSources static_only{"s3cret", nullptr};
  AuthSources empty_static{"", nullptr};
  AuthSources both{"s3cret", admin};
  AuthSources admin_only{std::nullopt, admin};

  EXPECT_FALSE(token_accepted(none, std::string("anything")));
  EXPECT_FALSE(token_accepted(none, std::string("")));
  EXPECT_FALSE(token_accepted(none, std::nullopt));

  EXPECT_TRUE(token_accepted(static_only, std::string("s3cret")));
  EXPECT_FALSE(token_accepted(static_only, std::string("s3cre")));
  EXPECT_FALSE(token_accepted(static_only, std::nullopt));

  // An empty configured token is no token: "Bearer " with nothing after it
  // must not open the API.
  EXPECT_FALSE(token_accepted(empty_static, std::string("")));

  // No administrator claimed yet.
  EXPECT_FALSE(token_accepted(admin_only, std::string("admin-token")));
  admin->token = "admin-token";
  EXPECT_TRUE(token_accepted(admin_only, std::string("admin-token")));
  EXPECT_TRUE(token_accepted(both, std::string("admin-token")));
  EXPECT_TRUE(token_accepted(both, std::string("s3cret")));
  // The authority is asked afresh every time: a factory reset takes effect
  // on the next request.
  admin->token.reset();
  EXPECT_FALSE(token_accepted(both, std::string("admin-token")));
  EXPECT_TRUE(token_accepted(both, std::string("s3cret")));
  admin->token = "";
  EXPECT_FALSE(token_accepted(admin_only, std::string("")));
}

TEST(RequireAuth, QueryTokenOnlyWhenAllowedAndNoUsableHeader) {
  AuthSources sources{"s3cret", nullptr};
  auto head = [](std::optional<std::string> authorization, std::string target) {
    return RequestHead{"GET", std::move(target), std::move(authorization), std::nullopt, std::nullopt};
  };
  EXPECT_FALSE(require_auth(sources, head("Bearer s3cret", "/api/v1/rpc"), false));
  EXPECT_TRUE(require_auth(sources, head(std::nullopt, "/api/v1/rpc?token=s3cret"), false));
  EXPECT_FALSE(require_auth(sources, head(std::nullopt, "/api/v1/events?token=s3cret"), true));
  // A usable header wins over the query, even when it is wrong.
  EXPECT_TRUE(require_auth(sources, head("Bearer wrong", "/api/v1/events?token=s3cret"), true));
  // An unusable header counts as absent.
  EXPECT_FALSE(
      require_auth(sources, head("Bearer s3cr\xC3\xA9t", "/api/v1/events?token=s3cret"), true));

  auto refused = require_auth(sources, head(std::nullopt, "/api/v1/rpc"), false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->header("content-type"), "application/json");
  EXPECT_EQ(refused->body, R"({"error":"unauthorized","message":"Valid Bearer token required"})");
}

}  // namespace
}  // namespace kelvarin_http::auth
