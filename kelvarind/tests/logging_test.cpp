/*
 * Checks parse_filter, which reads an optional global level and name=level overrides separated by
 * commas. Also checks choose_filter, which picks between the SPDLOG_LEVEL value and the
 * --log-level option.
 */
#include "kelvarind/logging.h"

#include <gtest/gtest.h>

namespace kelvarind::logging {
namespace {

using spdlog::level::level_enum;

TEST(Logging, FilterSyntax) {
  struct Case {
    const char* text;
    std::optional<Filter> filter;
  };
  // Case and surrounding spaces are ignored, and error maps to err. A filter may hold only
  // overrides. Empty text, an unknown level, or an override missing its name or its level gives
  // nullopt.
  const Case cases[] = {
      {"debug", Filter{level_enum::debug, {}}},
      {"WARN", Filter{level_enum::warn, {}}},
      {" trace ", Filter{level_enum::trace, {}}},
      {"error", Filter{level_enum::err, {}}},
      {"info,kelvarind=trace", Filter{level_enum::info, {{"kelvarind", level_enum::trace}}}},
      {"kelvarind=off", Filter{std::nullopt, {{"kelvarind", level_enum::off}}}},
      {"", std::nullopt},
      {"loud", std::nullopt},
      {"info,=debug", std::nullopt},
      {"kelvarind=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_filter(c.text), c.filter) << c.text;
}

TEST(Logging, EnvironmentWinsOnlyWhenValid) {
  struct Case {
    const char* env;
    const char* option;
    level_enum level;
    const char* source;
  };
  // The environment value wins only if it parses; otherwise the option is used, and when both fail
  // the info default applies, with source naming which one won.
  const Case cases[] = {
      {"debug", "error", level_enum::debug, "SPDLOG_LEVEL"},
      {"nonsense", "error", level_enum::err, "--log-level"},
      {nullptr, "trace", level_enum::trace, "--log-level"},
      {"nonsense", "nonsense", level_enum::info, "default"},
  };
  for (const auto& c : cases) {
    auto choice = choose_filter(c.env, c.option);
    EXPECT_EQ(choice.filter.global, c.level) << c.option;
    EXPECT_EQ(choice.source, c.source);
  }
}

}  // namespace
}  // namespace kelvarind::logging
