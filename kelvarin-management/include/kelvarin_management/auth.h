// Who may use the HTTP management API besides the holder of the configured
// static token: the administrator who claimed the device over Bluetooth LE.
//
// AdminAuthority is implemented by the BLE claim machine; the HTTP server
// asks it afresh on every request, because a claim or a factory reset over
// BLE may change the answer while the server runs. NoOpAdminAuthority stands
// in where the BLE channel is not running: nobody is ever claimed.
//
// Threading contract: current_http_token is called on the loop thread, from
// any request task, at any time; it must not block and never fails.
#pragma once

#include <optional>
#include <string>

namespace kelvarin_management::auth {

class AdminAuthority {
 public:
  virtual ~AdminAuthority() = default;

  // The bearer token of the currently claimed administrator; none while no
  // administrator is claimed. A secret: never log it.
  virtual std::optional<std::string> current_http_token() const = 0;
};

class NoOpAdminAuthority final : public AdminAuthority {
 public:
  std::optional<std::string> current_http_token() const override { return std::nullopt; }
};

}  // namespace kelvarin_management::auth
