/*
 * Checks the text that Failure::report builds, and how quoted escapes paths. A failure with no
 * context prints one Error line. With one context, the inner message follows under Caused by
 * without a number. With several, the causes are numbered from 0, outermost first. Extra lines of
 * a cause are indented to line up under the text of its first line.
 */
#include "kelvarind/failure.h"

#include <gtest/gtest.h>

namespace kelvarind::failure {
namespace {

TEST(Failure, ReportForms) {
  const std::error_code enoent(ENOENT, std::system_category());
  struct Case {
    Failure failure;
    const char* report;
  };
  const Case cases[] = {
      {Failure::of("Failed to create SIGTERM handler"),
       "Error: Failed to create SIGTERM handler\n"},
      {Failure::of("Validation failed: [x]").context("Failed to load config from \"/c.toml\""),
       "Error: Failed to load config from \"/c.toml\"\n\nCaused by:\n    Validation failed: [x]\n"},
      {Failure::os(enoent)
           .context("Failed to read config file: No such file or directory (os error 2)")
           .context("Failed to load config from " + quoted("/etc/k/config.toml")),
       "Error: Failed to load config from \"/etc/k/config.toml\"\n\nCaused by:\n"
       "    0: Failed to read config file: No such file or directory (os error 2)\n"
       "    1: No such file or directory (os error 2)\n"},
      // Causes over several lines continue under their first line.
      {Failure::of("Failed to parse TOML: line 3\n  | x = \n  expected a value")
           .context("Failed to load config from \"c\""),
       "Error: Failed to load config from \"c\"\n\nCaused by:\n    Failed to parse TOML: line 3\n"
       "      | x = \n      expected a value\n"},
      {Failure::of("inner\nsecond").context("middle").context("outer"),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n       second\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.report(), c.report);
}

TEST(Failure, QuotedPathsEscapeWhatWouldBreakTheLine) {
  EXPECT_EQ(quoted("/home/a b/c.toml"), "\"/home/a b/c.toml\"");
  EXPECT_EQ(quoted("/x/\"q\"\\n\n"), "\"/x/\\\"q\\\"\\\\n\\n\"");
}

}  // namespace
}  // namespace kelvarind::failure
