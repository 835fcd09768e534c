/*
 * Checks how auto_brightness_start_value picks the starting auto-brightness state from a stored
 * setting and a configured default. Each case gets a fresh FakeStore, so no setting carries over
 * from one case to the next.
 */
#include "kelvarind/service.h"

#include <gtest/gtest.h>

#include "kelvarin_testsupport/fake_store.h"

namespace kelvarind::service {
namespace {

TEST(Service, AutoBrightnessStartValue) {
  struct Case {
    std::optional<std::string> stored;  // none: nothing stored
    bool configured;
    bool expected;
  };
  // A stored value overrides the configured one, but only the exact text "true" reads as on. For
  // example, "TRUE" and "1" both give false even when the configured value is true.
  const Case cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"true", false, true},
      {"false", true, false},     {"TRUE", true, false},        {"1", true, false},
  };
  for (const auto& c : cases) {
    kelvarin_testsupport::FakeStore store;
    if (c.stored) {
      ASSERT_TRUE(store.set_setting("auto_brightness_enabled", *c.stored));
    }
    EXPECT_EQ(auto_brightness_start_value(store, c.configured), c.expected)
        << c.stored.value_or("(none)") << " " << c.configured;
  }
  // The store holds "false", but the read is made to fail. The configured true therefore comes
  // back instead of the stored value.
  kelvarin_testsupport::FakeStore broken;
  ASSERT_TRUE(broken.set_setting("auto_brightness_enabled", "false"));
  broken.fail(kelvarin_testsupport::FakeStore::Op::GetSetting,
              kelvarin_store::StoreError::database("locked"));
  EXPECT_TRUE(auto_brightness_start_value(broken, true));
}

}  // namespace
}  // namespace kelvarind::service
