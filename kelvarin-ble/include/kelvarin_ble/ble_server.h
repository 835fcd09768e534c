// The BLE management server: owns the whole channel from the files read at
// start-up to the registrations with the Bluetooth daemon.
//
// BleServer::create works on files only: it carries out a pending factory
// reset (sentinel), loads the administrator record and builds the claim
// machine. The daemon takes the claim machine for the HTTP server right
// after, then runs `run` as one task until its shutdown flag turns true.
//
// `run` takes the daemon's system-bus link (the one the system-event watcher
// shares, driven from the loop: kelvarin_devices/system_bus.h; without one
// given, a connection of its own), picks the controller, powers it, makes it pairable while the
// device is unclaimed, retries bond removals left from earlier runs,
// registers the pairing agent, the GATT application and the advertisement,
// then starts the events forwarder, the disconnect monitor and the unbond
// worker. At shutdown it cancels the three tasks one at a time and asks the
// Bluetooth daemon to drop the advertisement, the application and the agent,
// in that order. A start-up step that fails undoes the steps before it in
// reverse order and ends `run` with the step's text.
//
// Who may read what (the peer is Device1.Address of the reading device):
// the response outbox only the device whose writes are in the frame reader
// (the peer slot), the events outbox only the administrator; anyone else
// gets an empty value and nothing is consumed. The device information is
// readable by anyone, before pairing too.
//
// Disconnects: the peer slot's device resets the frame reader, the slot and
// the response outbox; the administrator's also clears the events outbox;
// any other disconnect resets nothing.
//
// Threading contract: loop thread only; `create` does blocking file work
// (the daemon runs it on the blocking pool).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_api/channels.h"
#include "kelvarin_ble/admin.h"
#include "kelvarin_ble/claim.h"
#include "kelvarin_ble/server.h"
#include "kelvarin_host_api/pairing.h"
#include "kelvarin_management/service.h"

namespace kelvarin_devices::system_bus {
class BusLink;    // kelvarin_devices/system_bus.h
class SystemBus;  // kelvarin_devices/system_bus.h
}  // namespace kelvarin_devices::system_bus

namespace kelvarin_ble::bus {
using kelvarin_devices::system_bus::BusLink;
}

namespace kelvarin_ble::server {

inline constexpr const char* kServiceUuid = "8c0c0001-3b21-4abc-9e3f-0a9c1f2e3d40";
inline constexpr const char* kDeviceInfoUuid = "8c0c0002-3b21-4abc-9e3f-0a9c1f2e3d40";
inline constexpr const char* kRequestUuid = "8c0c0003-3b21-4abc-9e3f-0a9c1f2e3d40";
inline constexpr const char* kResponseUuid = "8c0c0004-3b21-4abc-9e3f-0a9c1f2e3d40";
inline constexpr const char* kEventsUuid = "8c0c0005-3b21-4abc-9e3f-0a9c1f2e3d40";
inline constexpr std::size_t kMaxAdvertisedNameBytes = 8;

struct BleServerConfig {
  std::string device_name;
  std::string firmware_version;
  std::filesystem::path admin_record_path;
  std::filesystem::path reset_sentinel_path;
  std::optional<std::string> adapter;  // a controller name or address; none: automatic
};

// The name advertised: unchanged up to 8 bytes, else cut at the last
// character boundary at or below byte 5 with "…" appended.
std::string advertised_name(std::string_view name);
// The most an outbox read returns: min(max(mtu - 1, 20), 512).
std::size_t outbox_chunk_size(std::uint16_t mtu);
// The device information document (compact JSON, no length prefix).
std::string device_info_json(const BleServerConfig& config, bool claimed);

// The controller `run` uses.
struct AdapterChoice {
  std::string name;  // "hci0"
  std::string path;  // "/org/bluez/hci0"
};
// Picks the controller: without a selector hci0, else the first name in
// byte order; with one the controller of that name, else the one whose
// Address equals it. The error is the text `run` ends with.
boost::asio::awaitable<std::expected<AdapterChoice, std::string>> resolve_adapter(
    bus::BusLink& link, const std::optional<std::string>& selector);

// Copies every event published from now on into `ctx`'s events outbox, one frame each,
// state_changed coalesced, until the broadcast closes. While it runs, `ctx->forget_queued`
// also drops the events it has not taken yet.
boost::asio::awaitable<void> events_forwarder(
    std::shared_ptr<kelvarin_management::service::ManagementService> service,
    std::shared_ptr<RequestContext> ctx);

// Knobs for tests; the daemon keeps the defaults.
struct ServerTiming {
  std::chrono::milliseconds hide_limit = std::chrono::seconds(60);
  // How long shutdown waits for the Bluetooth daemon's answers to the
  // unregistrations before it drops its objects (and a connection of its own).
  std::chrono::milliseconds unregister_wait = std::chrono::seconds(1);
};

class BleServer {
 public:
  // Files only. Errors: "admin record I/O error: {}" (the record could not
  // be deleted after a reset) or "admin store error: {}" (it could not be
  // loaded).
  static std::expected<BleServer, std::string> create(
      BleServerConfig config,
      std::shared_ptr<kelvarin_management::service::ManagementService> service,
      std::shared_ptr<kelvarin_host_api::pairing::PairingDisplay> display,
      boost::asio::any_io_executor loop, boost::asio::any_io_executor pool);

  const std::shared_ptr<claim::ClaimMachine>& claim_machine() const { return claim_machine_; }
  const BleServerConfig& config() const { return config_; }
  void set_timing(ServerTiming timing) { timing_ = timing; }
  // The daemon's shared system bus; without it `run` connects on its own.
  void set_system_bus(std::shared_ptr<kelvarin_devices::system_bus::SystemBus> bus) {
    system_bus_ = std::move(bus);
  }

  // Serves until `shutdown` holds true; the error text of the start-up step
  // that failed otherwise, or "system bus connection lost ({reason})" when
  // the bus connection closed while serving (after the same release as at
  // shutdown).
  static boost::asio::awaitable<std::expected<void, std::string>> run(
      BleServer server, kelvarin_api::channels::ShutdownReceiver shutdown);

 private:
  BleServer() = default;

  BleServerConfig config_;
  admin::PendingUnbondStore pending_{""};
  std::shared_ptr<kelvarin_management::service::ManagementService> service_;
  std::shared_ptr<claim::ClaimMachine> claim_machine_;
  std::shared_ptr<kelvarin_host_api::pairing::PairingDisplay> display_;
  boost::asio::any_io_executor loop_;
  boost::asio::any_io_executor pool_;
  ServerTiming timing_;
  std::shared_ptr<kelvarin_devices::system_bus::SystemBus> system_bus_;
};

}  // namespace kelvarin_ble::server
