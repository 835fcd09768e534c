/*
 * Checks the forms a `StoreError` takes. The display text prefixes a kind label to the message,
 * the debug form wraps the quoted message in the kind's name, and only the io error carries a
 * `std::error_code` cause, whose text ends with the errno, 13 for permission denied.
 */
#include "kelvarin_store/error.h"

#include <gtest/gtest.h>

namespace {

using kelvarin_store::StoreError;

TEST(StoreError, DisplayAndDebugForms) {
  const StoreError locked = StoreError::database("database is locked");
  EXPECT_EQ(locked.message(), "Database error: database is locked");
  EXPECT_EQ(locked.debug(), "Database(\"database is locked\")");
  EXPECT_EQ(locked.cause(), std::nullopt);

  const StoreError json = StoreError::serialization("missing field `type`");
  EXPECT_EQ(json.message(), "Serialization error: missing field `type`");
  EXPECT_EQ(json.debug(), "Serialization(\"missing field `type`\")");

  EXPECT_EQ(StoreError::not_found("x").message(), "Not found: x");

  const StoreError io = StoreError::io(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.message(), "IO error: Permission denied (os error 13)");
  ASSERT_TRUE(io.cause());
  EXPECT_EQ(*io.cause(), std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.kind(), StoreError::Kind::Io);
}

}  // namespace
