#pragma once
// A stand-in for the Bluetooth daemon on a PrivateBus, and the phones that
// talk to it.
//
// FakeBluez owns "org.bluez" on the bus given, on a connection and thread of
// its own, and serves what the BLE management server uses, the way the real
// daemon answers it:
// - "/" is the object manager of every adapter and device object
//   (GetManagedObjects, InterfacesAdded, InterfacesRemoved);
// - "/org/bluez" serves AgentManager1 (RegisterAgent, RequestDefaultAgent,
//   UnregisterAgent);
// - each adapter "/org/bluez/<name>" serves Adapter1 (Address, Powered,
//   Pairable, RemoveDevice), GattManager1 and LEAdvertisingManager1.
//   RegisterApplication reads the application's GetManagedObjects before it
//   answers, RegisterAdvertisement reads GetAll(LEAdvertisement1) first;
//   a reading that fails fails the registration;
// - each device "/org/bluez/<adapter>/dev_…" serves Device1 (Address,
//   AddressType, Paired, Bonded, Connected, Adapter) and announces changes
//   with PropertiesChanged.
// Any call can be made to fail (`fail`). Every call the server made is kept
// in order (`calls`).
//
// As the phone it connects and disconnects, pairs through the default agent
// (RequestConfirmation is awaited; DisplayPasskey is one-way), reads and
// writes characteristics of the registered application with the options the
// real daemon passes ("device", "link", "mtu", and "offset" only when not 0),
// and pairs first when a characteristic needs an authenticated link.
//
// Every accessor may be called from the test's thread; the phone's calls
// block until the server answered (or 25 s passed).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin_testsupport {

class FakeBluez {
 public:
  explicit FakeBluez(const std::string& bus_address);
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // ---- set-up ----
  // Adds an adapter object (announced with InterfacesAdded).
  void add_adapter(const std::string& name, const std::string& address);
  // Makes every later call of `what` fail with "org.bluez.Error.Failed" and
  // `message`, until cleared. `what` is a method name ("RegisterAgent",
  // "RemoveDevice", "RegisterApplication", …) or a property access ("Set
  // Powered", "Set Pairable", "Get Address"). The object manager's
  // GetManagedObjects is served by the bus library and cannot fail.
  void fail(const std::string& what, const std::string& message = "injected failure");
  void clear_failure(const std::string& what);

  // ---- what the server did ----
  // In the order served, e.g. "RegisterAgent /p DisplayYesNo",
  // "RequestDefaultAgent /p", "Set hci0 Powered true",
  // "RegisterApplication hci0 /p", "RegisterAdvertisement hci0 /p",
  // "UnregisterAdvertisement hci0 /p", "RemoveDevice hci0 /org/bluez/…".
  std::vector<std::string> calls() const;
  bool powered(const std::string& adapter) const;
  bool pairable(const std::string& adapter) const;

  struct Characteristic {
    std::string path;
    std::string uuid;
    std::string service;
    std::vector<std::string> flags;
  };
  struct Service {
    std::string path;
    std::string uuid;
    bool primary = false;
  };
  struct Application {
    std::string adapter;
    std::string path;
    std::vector<Service> services;
    std::vector<Characteristic> characteristics;  // in path order
  };
  // The application registered now, if any.
  std::optional<Application> application() const;
  // The advertisement registered now: its LEAdvertisement1 properties as
  // text ("Type" -> "peripheral", "ServiceUUIDs" -> "a,b", "LocalName",
  // "Discoverable" -> "true"/"false"; other properties by their signature).
  std::optional<std::map<std::string, std::string>> advertisement() const;
  // The default agent now: its path, or empty.
  std::string default_agent() const;

  // ---- the phone ----
  // A known device (announced with InterfacesAdded); answers its path.
  std::string add_device(const std::string& adapter, const std::string& address,
                         bool paired = false);
  void remove_device(const std::string& path);
  void set_connected(const std::string& path, bool connected);
  // The identity address learned after pairing: Address changes, the path
  // stays.
  void set_address(const std::string& path, const std::string& address);
  bool has_device(const std::string& path) const;
  bool paired(const std::string& path) const;

  enum class PairingKind { Confirmation, DisplayPasskey };
  // Pairs through the default agent: RequestConfirmation is awaited and its
  // error name answered ("" when accepted); DisplayPasskey is sent without
  // waiting, and pairing completes. When accepted, Paired and Bonded turn
  // true (one PropertiesChanged), unless `complete` is false (the phone
  // went away before the keys were exchanged).
  std::string pair(const std::string& path, PairingKind kind, std::uint32_t passkey,
                   bool complete = true);
  // Finishes a pairing `pair` left open: Paired and Bonded turn true (one
  // PropertiesChanged).
  void complete_pairing(const std::string& path);
  // How often the device's Paired property was read (by Get, GetAll or
  // GetManagedObjects).
  int paired_reads(const std::string& path) const;

  struct ReadResult {
    std::string error;  // the D-Bus error name, empty on success
    std::vector<std::uint8_t> value;
  };
  ReadResult read(const std::string& path, const std::string& uuid, std::uint16_t mtu,
                  std::uint16_t offset = 0);
  // The D-Bus error name, empty on success.
  std::string write(const std::string& path, const std::string& uuid,
                    const std::vector<std::uint8_t>& value, std::uint16_t mtu);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvarin_testsupport
