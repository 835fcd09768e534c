/*
 * Tests os_error::text, which renders an error code as its message followed by the errno number in
 * parentheses when the code carries an errno value (system or generic category), and as the bare
 * message otherwise. A raw errno int is treated as a system-category code, so both overloads give
 * the same text.
 */
#include "kelvarin_util/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace kelvarin_util::os_error {
namespace {

TEST(OsError, SystemTextWithItsNumber) {
  const std::pair<std::error_code, std::string> cases[] = {
      {std::error_code(ENOENT, std::system_category()), "No such file or directory (os error 2)"},
      {std::make_error_code(std::errc::permission_denied), "Permission denied (os error 13)"},
      {std::make_error_code(std::errc::is_a_directory), "Is a directory (os error 21)"},
      {std::error_code(ECONNREFUSED, std::system_category()), "Connection refused (os error 111)"},
      // Not an errno: the message alone, no number.
      {std::make_error_code(std::future_errc::no_state),
       std::make_error_code(std::future_errc::no_state).message()},
  };
  // The category name is printed on failure to tell the cases apart.
  for (const auto& [ec, want] : cases) EXPECT_EQ(text(ec), want) << ec.category().name();
}

TEST(OsError, ErrnoValueIsASystemError) {
  EXPECT_EQ(text(ENAMETOOLONG), "File name too long (os error 36)");
  EXPECT_EQ(text(EEXIST), text(std::make_error_code(std::errc::file_exists)));
}

}  // namespace
}  // namespace kelvarin_util::os_error
