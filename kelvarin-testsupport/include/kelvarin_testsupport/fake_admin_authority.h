#pragma once
// An AdminAuthority whose claimed administrator's token the test sets and
// clears (a claim and a factory reset over BLE), and which counts how often
// it was asked. Loop thread only, like the real one.

#include <optional>
#include <string>

#include "kelvarin_management/auth.h"

namespace kelvarin_testsupport {

class FakeAdminAuthority final : public kelvarin_management::auth::AdminAuthority {
 public:
  std::optional<std::string> current_http_token() const override {
    ++calls;
    return token;
  }

  std::optional<std::string> token;
  mutable int calls = 0;
};

}  // namespace kelvarin_testsupport
