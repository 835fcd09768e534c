// The pairing agent: shows the passkey on the device's screen while a phone
// pairs, and refuses pairing while the device has an administrator.
//
// Requests from the Bluetooth daemon (org.bluez.Agent1):
// - RequestConfirmation / DisplayPasskey while unclaimed: answered with
//   success at once; a task then shows the passkey (method Compare /
//   Enter) and hides that same overlay once the device is paired, its
//   object goes, or `hide_limit` passed. Hides are taken one at a time.
// - the same while claimed: org.bluez.Error.Rejected, nothing shown (the
//   phone that would pair is not the administrator's, and DisplayPasskey
//   cannot be refused any other way than by showing nothing).
// - Cancel, Release: success.
// - RequestAuthorization ("just works" pairing), RequestPinCode,
//   DisplayPinCode, RequestPasskey, AuthorizeService: Rejected.
//
// The display's show and hide block, so they run on the blocking pool.
// Threading contract: loop thread only; the handlers run inside the bus
// pump.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "kelvarin_ble/bus.h"
#include "kelvarin_ble/claim.h"
#include "kelvarin_host_api/pairing.h"

namespace sdbus {
class IObject;
}

namespace kelvarin_ble::agent {

using kelvarin_host_api::pairing::PairingDisplay;
using kelvarin_host_api::pairing::PairingMethod;

inline constexpr const char* kCapability = "DisplayYesNo";
inline constexpr std::chrono::milliseconds kHideLimit = std::chrono::seconds(60);

struct AgentParts {
  std::shared_ptr<bus::BusLink> link;
  std::shared_ptr<bus::BluezEvents> events;
  std::shared_ptr<PairingDisplay> display;
  std::shared_ptr<claim::ClaimMachine> claim_machine;
  boost::asio::any_io_executor pool;
  std::chrono::milliseconds hide_limit = kHideLimit;
};

class Agent {
 public:
  // Exports the agent object at `path` on the link's connection. The error
  // is the library's text.
  static std::expected<std::unique_ptr<Agent>, std::string> build(AgentParts parts,
                                                                  std::string path);
  ~Agent();
  const std::string& path() const { return path_; }

  struct Shared;  // what the handlers and overlay tasks share

 private:
  Agent() = default;
  std::string path_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace kelvarin_ble::agent
