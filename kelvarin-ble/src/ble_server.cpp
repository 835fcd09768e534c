/*
 * Runs a BLE management server on BlueZ over the system D-Bus. create first handles a pending
 * factory reset, then builds the claim machine from the admin record. run picks and powers a
 * controller and makes it pairable only while unclaimed. It then retries leftover bond removals
 * and registers the pairing agent, the GATT application and the advertisement. Finally it spawns
 * the event forwarder, the disconnect monitor and the unbond worker. All of these share one Run
 * through shared_ptr, while D-Bus callbacks keep only weak_ptr. run ends on shutdown or bus loss,
 * cancelling the tasks and then unregistering from BlueZ.
 */
#include "kelvarin_ble/ble_server.h"

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "kelvarin_ble/agent.h"
#include "kelvarin_ble/server.h"
#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/runtime/bounded_queue.h"
#include "kelvarin_util/runtime/task.h"
#include "kelvarin_util/text.h"
#include "log.h"

namespace kelvarin_ble::server {

namespace asio = boost::asio;
namespace rt = kelvarin_util::runtime;
using kelvarin_util::text::debug_quote;

namespace {

// Interface names used below: the standard object manager and properties interfaces, plus the
// BlueZ adapter, device, manager, advertisement and GATT interfaces.
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = bus::kDeviceInterface;
constexpr const char* kAgentManager = "org.bluez.AgentManager1";
constexpr const char* kGattManager = "org.bluez.GattManager1";
constexpr const char* kAdvertisingManager = "org.bluez.LEAdvertisingManager1";
constexpr const char* kAdvertisement = "org.bluez.LEAdvertisement1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";

using ManagedObjects = std::map<sdbus::ObjectPath, bus::Interfaces>;


// Returns the text after the last slash: "/org/bluez/hci0" gives "hci0". A string without a slash
// comes back whole.
std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Six colon-separated hexadecimal octets, either case, as upper case.
std::optional<std::string> parse_address(std::string_view text) {
  if (!is_bluetooth_address(text)) return std::nullopt;
  return bus::upper(std::string(text));
}

// Makes one GetManagedObjects call on BlueZ's root object. A failed call passes its error through
// unchanged; a reply is unpacked into a map ordered by path.
asio::awaitable<std::expected<ManagedObjects, bus::CallError>> managed_objects(bus::BusLink& link) {
  auto message = link.method_call(bus::kBluezService, "/", kObjectManager, "GetManagedObjects");
  auto reply = co_await link.call(std::move(message));
  if (!reply) co_return std::unexpected(reply.error());
  ManagedObjects objects;
  *reply >> objects;
  co_return objects;
}

asio::awaitable<std::expected<void, bus::CallError>> set_flag(bus::BusLink& link,
                                                             const std::string& path,
                                                             const std::string& name, bool value) {
  // Uses Properties.Set, always with the Adapter1 interface, so only adapter properties can be
  // changed this way. The value is wrapped in a Variant, as Set requires.
  auto message = link.method_call(bus::kBluezService, path, kProperties, "Set");
  message << std::string(kAdapter) << name << sdbus::Variant(value);
  auto reply = co_await link.call(std::move(message));
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, bus::CallError>();
}

// Calls `method` on `object` with the object path `path` and then `rest`, if any.
template <typename... Rest>
asio::awaitable<std::expected<void, bus::CallError>> call_path(
    bus::BusLink& link, const std::string& object, const std::string& interface,
    const std::string& method, const std::string& path, const Rest&... rest) {
  auto message = link.method_call(bus::kBluezService, object, interface, method);
  // The path is always the first argument. The fold below then appends each remaining argument in
  // order; for example, RegisterAgent receives the path and then the capability string.
  message << sdbus::ObjectPath(path);
  ((message << rest), ...);
  auto reply = co_await link.call(std::move(message));
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, bus::CallError>();
}

// Devices of the controller: path -> Address (upper case).
std::map<std::string, std::string> devices_of(const ManagedObjects& objects,
                                              const std::string& adapter_path) {
  // Only objects below the adapter that have Device1 and a readable Address are included. The
  // trailing slash in the prefix keeps "/org/bluez/hci1/" from matching hci10's devices, and it
  // also leaves out the adapter object itself.
  std::map<std::string, std::string> out;
  const std::string prefix = adapter_path + "/";
  for (const auto& [path, interfaces] : objects) {
    if (path.rfind(prefix, 0) != 0) continue;
    auto device = interfaces.find(kDevice);
    if (device == interfaces.end()) continue;
    if (auto address = bus::property<std::string>(device->second, "Address"))
      out[path] = bus::upper(*address);
  }
  return out;
}

// Runs blocking work on the pool executor and hands its result back to the awaiting coroutine.
template <typename F>
auto on_pool(asio::any_io_executor pool, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await rt::run_blocking(std::move(pool), std::move(work));
}

// Result of one pending-unbond store job. error is set on failure. list is filled only by a
// successful listing.
struct StoreOutcome {
  std::optional<admin::AdminStoreError> error;
  std::vector<std::string> list;
};

// Everything one run shares between its tasks and callbacks.
struct Run {
  BleServerConfig config;
  std::shared_ptr<bus::BusLink> link;
  std::shared_ptr<bus::BluezEvents> events;
  AdapterChoice adapter;
  std::shared_ptr<claim::ClaimMachine> machine;
  std::shared_ptr<RequestContext> ctx;
  // The executor that the store jobs run on through run_blocking.
  asio::any_io_executor pool;
};

// ---- pending bond removals ----

asio::awaitable<StoreOutcome> pending_list(Run& run) {
  // The lock is held until the pool job finishes, so a listing never interleaves with an add or
  // remove made by the startup drain or the unbond worker.
  auto guard = co_await run.ctx->pending_lock.lock();
  auto job = [store = run.ctx->pending]() -> StoreOutcome {
    auto listed = store.list();
    if (!listed) return {listed.error(), {}};
    return {std::nullopt, std::move(*listed)};
  };
  co_return co_await on_pool(run.pool, std::move(job));
}

asio::awaitable<StoreOutcome> pending_change(Run& run, std::string address, bool add) {
  auto guard = co_await run.ctx->pending_lock.lock();
  auto job = [store = run.ctx->pending, address, add]() -> StoreOutcome {
    // add picks between adding and removing the address. On success both fields of the outcome
    // stay empty.
    auto changed = add ? store.add(address) : store.remove(address);
    if (!changed) return {changed.error(), {}};
    return {};
  };
  co_return co_await on_pool(run.pool, std::move(job));
}

asio::awaitable<void> drain_pending_unbonds(Run& run) {
  // Retries removals recorded by earlier runs. An entry is dropped when it is unparseable, when
  // BlueZ does not know the peer, or after RemoveDevice succeeds. When removal fails, the entry
  // stays listed for the next start.
  auto listed = co_await pending_list(run);
  if (listed.error) {
    server_log().warn("Could not read the pending-unbond list; bonds may linger error={}",
                      listed.error->message());
    co_return;
  }
  // An empty list skips the device enumeration entirely.
  if (listed.list.empty()) co_return;
  auto objects = co_await managed_objects(*run.link);
  if (!objects) {
    server_log().warn("Could not enumerate BlueZ devices; deferring pending unbonds error={}",
                      objects.error().text());
    co_return;
  }
  // Inverts devices_of so devices can be looked up by address. If two paths report the same
  // address, emplace keeps the first one in path order.
  std::map<std::string, std::string> by_address;  // address -> path
  for (const auto& [path, address] : devices_of(*objects, run.adapter.path))
    by_address.emplace(address, path);
  for (const auto& entry : listed.list) {
    auto address = parse_address(entry);
    if (!address) {
      server_log().warn("Discarding unparseable pending-unbond entry address={} error={}",
                        debug_quote(entry), "invalid Bluetooth address");
      // The entry is removed exactly as it was listed, not in its upper-cased form.
      co_await pending_change(run, entry, false);
      continue;
    }
    auto device = by_address.find(*address);
    if (device == by_address.end()) {
      server_log().info("Pending unbond already settled; BlueZ does not know this peer peer={}",
                        *address);
      co_await pending_change(run, entry, false);
      continue;
    }
    auto removed =
        co_await call_path(*run.link, run.adapter.path, kAdapter, "RemoveDevice", device->second);
    // A failed removal leaves the entry listed; nothing retries it again during this run.
    if (!removed) {
      server_log().warn("BlueZ bond removal failed; queued for retry at next startup peer={} error={}",
                        *address, removed.error().text());
      continue;
    }
    server_log().info("Removed BlueZ bond peer={}", *address);
    if (auto unlisted = co_await pending_change(run, entry, false); unlisted.error)
      server_log().warn("Bond removed but the retry entry stayed peer={} error={}", *address,
                        unlisted.error->message());
  }
}

// Handles addresses queued after a factory reset, one at a time, until the queue closes. Each
// address is persisted as pending before removal is tried, so a removal that fails, or never
// happens, is retried by the drain at the next start. An address is unlisted only after
// RemoveDevice succeeds.
asio::awaitable<void> unbond_worker(std::shared_ptr<Run> run,
                                    rt::BoundedQueueReceiver<std::string> addresses) {
  for (;;) {
    auto next = co_await addresses.receive();
    if (!next) co_return;
    // Upper-cased to compare with devices_of, which upper-cases Address. The pending list keeps
    // the address as it was received.
    const std::string peer = bus::upper(*next);
    if (auto listed = co_await pending_change(*run, *next, true); listed.error)
      server_log().warn("Could not persist the pending unbond peer={} error={}", peer,
                        listed.error->message());
    // Starts as DoesNotExist, so an address with no matching device under the adapter is reported
    // as a failure and stays listed.
    std::expected<void, bus::CallError> removed =
        std::unexpected(bus::CallError{"org.bluez.Error.DoesNotExist", "device not known"});
    if (auto objects = co_await managed_objects(*run->link); !objects) {
      removed = std::unexpected(objects.error());
    } else {
      // Only the first device with a matching address is removed.
      for (const auto& [path, address] : devices_of(*objects, run->adapter.path)) {
        if (address != peer) continue;
        removed = co_await call_path(*run->link, run->adapter.path, kAdapter, "RemoveDevice", path);
        break;
      }
    }
    if (!removed) {
      server_log().warn(
          "BlueZ bond removal after factory_reset failed; queued for retry at next startup peer={} "
          "error={}",
          peer, removed.error().text());
      continue;
    }
    server_log().info("Removed BlueZ bond after factory_reset peer={}", peer);
    if (auto unlisted = co_await pending_change(*run, *next, false); unlisted.error)
      server_log().warn("Bond removed but the retry entry stayed peer={} error={}", peer,
                        unlisted.error->message());
  }
}

// ---- connection tracking ----

asio::awaitable<void> on_disconnect(Run& run, const std::string& address) {
  // When the session's peer disconnects, the session restarts and the response outbox is cleared.
  // When an authorized administrator disconnects, the events outbox is cleared. One peer can be
  // both. Any other device changes nothing.
  auto& ctx = *run.ctx;
  const bool session_peer = ctx.peer && bus::upper(ctx.peer->address) == address;
  // The identity type is always "public" here. Only whether authorize succeeds is used.
  const bool admin = static_cast<bool>(run.machine->authorize(claim::PeerIdentity{address, "public"}));
  if (!session_peer && !admin) {
    server_log().debug("BLE peer disconnected; not the session's peer, nothing reset peer={}",
                       address);
    co_return;
  }
  server_log().info("BLE peer disconnected; clearing transport session state peer={}", address);
  if (session_peer) {
    ctx.restart_session(std::nullopt);
    ctx.response.clear();
  }
  if (admin) ctx.events.clear();
}

asio::awaitable<void> disconnect_monitor(std::shared_ptr<Run> run,
                                         std::shared_ptr<bus::EventQueue> queue) {
  // Maps device path to address, seeded from a snapshot of current devices. If the snapshot fails,
  // the map starts empty and fills only from InterfacesAdded events.
  std::map<std::string, std::string> watched;  // device path -> address
  if (auto objects = co_await managed_objects(*run->link); !objects) {
    server_log().debug("could not enumerate known devices for disconnect watch error={}",
                       objects.error().text());
  } else {
    watched = devices_of(*objects, run->adapter.path);
  }
  const std::string prefix = run->adapter.path + "/";
  for (;;) {
    auto event = co_await queue->next();
    if (!event) co_return;
    if (auto* added = std::get_if<bus::InterfacesAdded>(&*event)) {
      auto device = added->interfaces.find(kDevice);
      // Skips objects that belong to other adapters and additions that carry no Device1 interface.
      if (added->path.rfind(prefix, 0) != 0 || device == added->interfaces.end()) continue;
      if (auto address = bus::property<std::string>(device->second, "Address"))
        watched.emplace(added->path, bus::upper(*address));
    } else if (auto* removed = std::get_if<bus::InterfacesRemoved>(&*event)) {
      // A path stops being tracked only when its Device1 interface is removed.
      if (std::find(removed->interfaces.begin(), removed->interfaces.end(), kDevice) !=
          removed->interfaces.end())
        watched.erase(removed->path);
    } else if (auto* changed = std::get_if<bus::PropertiesChanged>(&*event)) {
      // Changes on untracked paths are skipped, so a device seen neither in the snapshot nor in an
      // InterfacesAdded event never triggers a reset.
      if (changed->interface != kDevice) continue;
      auto it = watched.find(changed->path);
      if (it == watched.end()) continue;
      // An Address change in the same signal updates the cached address before Connected is acted
      // on.
      if (auto address = bus::property<std::string>(changed->changed, "Address"))
        it->second = bus::upper(*address);
      auto connected = bus::property<bool>(changed->changed, "Connected");
      if (!connected) continue;
      // Connected true only logs the outbox depths. Connected false runs the reset.
      if (*connected) {
        const auto [response_frames, response_bytes] = run->ctx->response.depth();
        const auto [events_frames, events_bytes] = run->ctx->events.depth();
        server_log().info(
            "BLE peer connected; companion will drain these before its first RPC peer={} "
            "response_frames={} response_bytes={} events_frames={} events_bytes={}",
            it->second, response_frames, response_bytes, events_frames, events_bytes);
      } else {
        co_await on_disconnect(*run, it->second);
      }
    }
  }
}

// ---- events ----

// ---- the GATT application and the advertisement ----

enum class CharacteristicKind { DeviceInfo, Request, Response, Events };

// Options BlueZ passes with ReadValue or WriteValue. Any option that is absent stays empty or
// zero.
struct ReadOptions {
  std::string device;
  std::uint16_t mtu = 0;
  std::uint16_t offset = 0;
};

// Parses options for writes as well as reads, since both carry the device path.
ReadOptions read_options(const bus::Properties& options) {
  ReadOptions out;
  if (auto device = bus::property<sdbus::ObjectPath>(options, "device")) out.device = *device;
  if (auto mtu = bus::property<std::uint16_t>(options, "mtu")) out.mtu = *mtu;
  if (auto offset = bus::property<std::uint16_t>(options, "offset")) out.offset = *offset;
  return out;
}

// Answers one ReadValue. Device info is served to any reader. Response and Events return data only
// at offset 0 and only to the right peer: Response to the current session's peer, Events to an
// authorized administrator. Every other case gets an empty value, not an error.
asio::awaitable<void> serve_read(std::shared_ptr<Run> run, CharacteristicKind kind,
                                 sdbus::Result<std::vector<std::uint8_t>> result,
                                 ReadOptions options) {
  std::vector<std::uint8_t> value;
  if (kind == CharacteristicKind::DeviceInfo) {
    const std::string text = device_info_json(run->config, run->machine->is_claimed());
    value.assign(text.begin(), text.end());
  } else {
    const char* label = kind == CharacteristicKind::Response ? "Response" : "Events";
    // The reader's address. It is empty when it cannot be resolved, and an empty address denies
    // the read below.
    const std::string peer = co_await bus::device_address(*run->link, options.device);
    auto& ctx = *run->ctx;
    // A non-zero offset always gets an empty value, so a long read ends after its first chunk.
    if (options.offset != 0) {
      server_log().debug(
          "BLE outbox read at non-zero offset (long-read continuation); returning empty label={} "
          "offset={}",
          label, options.offset);
    } else {
      const bool allowed =
          !peer.empty() &&
          (kind == CharacteristicKind::Response
               ? (ctx.peer && bus::upper(ctx.peer->address) == peer)
               : static_cast<bool>(run->machine->authorize(claim::PeerIdentity{peer, "public"})));
      if (!allowed) {
        server_log().debug("BLE outbox read by a device it is not for; returning empty label={} peer={}",
                           label, peer.empty() ? std::string("?") : peer);
      } else {
        auto& outbox = kind == CharacteristicKind::Response ? ctx.response : ctx.events;
        // The chunk size follows the reported MTU; see outbox_chunk_size.
        value = outbox.read(outbox_chunk_size(options.mtu));
        if (!value.empty())
          server_log().debug("BLE outbox read label={} mtu={} peer={} len={}", label, options.mtu,
                             peer, value.size());
      }
    }
  }
  // A reply that cannot be sent is logged at debug level and otherwise ignored.
  try {
    result.returnResults(value);
  } catch (const sdbus::Error& e) {
    server_log().debug("BLE read reply not sent error={}", e.what());
  }
  run->link->kick();
}

asio::awaitable<void> serve_write(std::shared_ptr<Run> run, sdbus::Result<> result,
                                  std::vector<std::uint8_t> bytes, ReadOptions options) {
  // A write from a device whose address cannot be read is dropped, but it is still acknowledged
  // below, so the caller always gets a reply.
  const std::string peer = co_await bus::device_address(*run->link, options.device);
  if (peer.empty()) {
    server_log().warn("BLE write from a device whose address cannot be read; ignored device={}",
                      debug_quote(options.device));
  } else {
    // Named first: g++ 12 mishandles a braced temporary inside co_await.
    claim::PeerIdentity writer{peer, "public"};
    co_await handle_write(run->ctx, std::move(bytes), std::move(writer));
  }
  try {
    result.returnResults();
  } catch (const sdbus::Error& e) {
    server_log().debug("BLE write reply not sent error={}", e.what());
  }
  run->link->kick();
}

// The exported objects of one run, together with the paths used to register them with BlueZ.
struct Exported {
  std::vector<std::unique_ptr<sdbus::IObject>> objects;  // the application, root last
  std::string app_path;
  std::unique_ptr<sdbus::IObject> advertisement;
  std::string advertisement_path;
};

// Exports one primary service at <base>/app/service0, with char0 to char3 in the order of specs,
// and then the application root. For example, the Request characteristic ends up at
// <base>/app/service0/char1.
void export_application(const std::shared_ptr<Run>& run, Exported& exported,
                        const std::string& base) {
  auto& connection = run->link->connection();
  exported.app_path = base + "/app";
  const std::string service_path = exported.app_path + "/service0";
  auto service = sdbus::createObject(connection, service_path);
  service->registerProperty("UUID").onInterface(kGattService).withGetter([] {
    return std::string(kServiceUuid);
  });
  service->registerProperty("Primary").onInterface(kGattService).withGetter([] { return true; });
  service->finishRegistration();
  exported.objects.push_back(std::move(service));

  struct Spec {
    const char* uuid;
    CharacteristicKind kind;
    std::vector<std::string> flags;
  };
  // Request is the only writable characteristic; the other three are read-only. The
  // encrypt-authenticated flags make BlueZ require an encrypted, authenticated link for writes to
  // Request and for reads of Response and Events. DeviceInfo reads carry no such flag.
  const std::vector<Spec> specs = {
      {kDeviceInfoUuid, CharacteristicKind::DeviceInfo, {"read"}},
      {kRequestUuid,
       CharacteristicKind::Request,
       {"write", "write-without-response", "encrypt-authenticated-write"}},
      {kResponseUuid, CharacteristicKind::Response, {"read", "encrypt-authenticated-read"}},
      {kEventsUuid, CharacteristicKind::Events, {"read", "encrypt-authenticated-read"}},
  };
  // Callbacks keep only a weak reference. Once the Run is gone, writes are still acknowledged and
  // reads answer with an empty value.
  std::weak_ptr<Run> weak = run;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    auto object = sdbus::createObject(connection, service_path + "/char" + std::to_string(i));
    object->registerProperty("UUID").onInterface(kGattCharacteristic).withGetter(
        [uuid = std::string(spec.uuid)] { return uuid; });
    object->registerProperty("Service").onInterface(kGattCharacteristic).withGetter(
        [service_path] { return sdbus::ObjectPath(service_path); });
    object->registerProperty("Flags").onInterface(kGattCharacteristic).withGetter(
        [flags = spec.flags] { return flags; });
    const auto kind = spec.kind;
    if (kind == CharacteristicKind::Request) {
      object->registerMethod("WriteValue")
          .onInterface(kGattCharacteristic)
          .implementedAs([weak](sdbus::Result<>&& result, const std::vector<std::uint8_t>& value,
                                const bus::Properties& options) {
            auto r = weak.lock();
            if (!r) {
              result.returnResults();
              return;
            }
            // The Result is moved into a spawned coroutine, so the D-Bus handler returns at once
            // and the reply is sent later from serve_write.
            rt::spawn(r->link->executor(), "ble write",
                      serve_write(r, std::move(result), value, read_options(options)));
          });
    } else {
      object->registerMethod("ReadValue")
          .onInterface(kGattCharacteristic)
          .implementedAs([weak, kind](sdbus::Result<std::vector<std::uint8_t>>&& result,
                                      const bus::Properties& options) {
            auto r = weak.lock();
            if (!r) {
              result.returnResults({});
              return;
            }
            rt::spawn(r->link->executor(), "ble read",
                      serve_read(r, kind, std::move(result), read_options(options)));
          });
    }
    object->finishRegistration();
    exported.objects.push_back(std::move(object));
  }
  // The root carries the ObjectManager that BlueZ queries to find the service and its
  // characteristics. It is pushed last, after its children.
  auto root = sdbus::createObject(connection, exported.app_path);
  root->addObjectManager();
  root->finishRegistration();
  exported.objects.push_back(std::move(root));
}

void export_advertisement(const std::shared_ptr<Run>& run, Exported& exported,
                          const std::string& base, const std::string& name) {
  // Advertises as a peripheral with the service UUID and the given name. Release is accepted as a
  // no-op.
  exported.advertisement_path = base + "/advertisement";
  auto object = sdbus::createObject(run->link->connection(), exported.advertisement_path);
  object->registerProperty("Type").onInterface(kAdvertisement).withGetter([] {
    return std::string("peripheral");
  });
  object->registerProperty("ServiceUUIDs").onInterface(kAdvertisement).withGetter([] {
    return std::vector<std::string>{kServiceUuid};
  });
  object->registerProperty("LocalName").onInterface(kAdvertisement).withGetter([name] {
    return name;
  });
  object->registerProperty("Discoverable").onInterface(kAdvertisement).withGetter([] {
    return true;
  });
  object->registerMethod("Release").onInterface(kAdvertisement).implementedAs([] {});
  object->finishRegistration();
  exported.advertisement = std::move(object);
}

// Builds a base path from the process id and a call counter. For example, process 4321's second
// call gives "/org/kelvarin/ble/r4321_2", so repeated runs never reuse a path.
std::string next_base_path() {
  static std::atomic<unsigned> counter{0};
  return "/org/kelvarin/ble/r" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// What was registered; released in reverse order of registration.
struct Registered {
  // Each field holds the registered object path and is set only after the matching BlueZ
  // registration succeeded.
  std::optional<std::string> agent;
  std::optional<std::string> application;
  std::optional<std::string> advertisement;
};

// Failures are only logged at debug level, so an unregistration never makes release fail.
asio::awaitable<void> unregister_one(std::shared_ptr<bus::BusLink> link, std::string object,
                                     std::string interface, std::string method, std::string path) {
  auto done = co_await call_path(*link, object, interface, method, path);
  if (!done)
    server_log().debug("BlueZ unregistration failed method={} error={}", method,
                       done.error().text());
}

// Starts every unregistration at once, in reverse order of registration, then clears registered so
// a later call does nothing. All joins share one deadline: with a wait of 500 ms and a first join
// taking 300 ms, the next join waits at most about 200 ms. Once time is up, the remaining calls
// are no longer awaited.
asio::awaitable<void> release(std::shared_ptr<Run> run, Registered& registered,
                              std::chrono::milliseconds wait) {
  std::vector<rt::TaskHandle<void>> calls;
  auto loop = run->link->executor();
  if (registered.advertisement)
    calls.push_back(rt::spawn(loop, "ble unregister",
                              unregister_one(run->link, run->adapter.path, kAdvertisingManager,
                                             "UnregisterAdvertisement", *registered.advertisement)));
  if (registered.application)
    calls.push_back(rt::spawn(loop, "ble unregister",
                              unregister_one(run->link, run->adapter.path, kGattManager,
                                             "UnregisterApplication", *registered.application)));
  if (registered.agent)
    calls.push_back(rt::spawn(loop, "ble unregister",
                              unregister_one(run->link, "/org/bluez", kAgentManager,
                                             "UnregisterAgent", *registered.agent)));
  registered = {};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (auto& call : calls) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    co_await call.join_for(left);
  }
}

}  // namespace

// Frames each published management event and queues it on the events outbox, until the broadcast
// channel closes.
asio::awaitable<void> events_forwarder(
    std::shared_ptr<kelvarin_management::service::ManagementService> service,
    std::shared_ptr<RequestContext> ctx) {
  auto receiver = std::make_shared<kelvarin_management::service::EventReceiver>(
      service->subscribe_events());
  // Lets request handling skip this receiver ahead to the newest event. The weak capture makes the
  // hook do nothing once the forwarder has ended.
  ctx->skip_unforwarded_events = [weak = std::weak_ptr(receiver)] {
    if (auto held = weak.lock()) held->skip_to_latest();
  };
  for (;;) {
    auto item = co_await receiver->receive();
    // Lagging loses events but forwarding continues; only Closed ends the loop.
    if (auto* lagged = std::get_if<rt::Lagged>(&item)) {
      server_log().warn("BLE events forwarder lagged skipped={}", lagged->missed);
      continue;
    }
    if (std::holds_alternative<rt::Closed>(item)) {
      server_log().debug("Event broadcast channel closed");
      co_return;
    }
    const auto& event = std::get<kelvarin_api::channels::PublishedEvent>(item);
    const std::string& text = event.json();
    auto frame = framing::encode_frame(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // An event that does not fit in one frame is dropped, not split.
    if (!frame) {
      server_log().warn("Dropping event too large for one BLE frame len={}", text.size());
      continue;
    }
    // StateChanged frames go through push_coalesced with the shared "state_changed" key. All other
    // events are pushed as they are.
    if (std::holds_alternative<kelvarin_api::events::payload::StateChanged>(event->payload)) {
      ctx->events.push_coalesced(std::move(*frame), "state_changed");
    } else {
      ctx->events.push(std::move(*frame));
    }
  }
}

// ---- pure helpers ----

std::string advertised_name(std::string_view name) {
  // A name within kMaxAdvertisedNameBytes passes through unchanged. A longer one is cut, and a
  // fixed three-byte suffix is appended.
  if (name.size() <= kMaxAdvertisedNameBytes) return std::string(name);
  std::size_t cut = 5;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  // Before this, the cut steps back while the byte at the cut is a UTF-8 continuation byte
  // (10xxxxxx), so the kept prefix never ends inside a multi-byte character.
  return std::string(name.substr(0, cut)) + "\xE2\x80\xA6";
}

std::size_t outbox_chunk_size(std::uint16_t mtu) {
  // Examples: mtu 185 gives 184; mtu 0 (not reported) or any mtu up to 21 gives the floor of 20;
  // mtu 600 is capped at 512.
  const std::size_t usable = mtu == 0 ? 0 : mtu - 1u;
  return std::min<std::size_t>(std::max<std::size_t>(usable, 20), 512);
}

std::string device_info_json(const BleServerConfig& config, bool claimed) {
  // ordered_json keeps the keys in insertion order in the output.
  nlohmann::ordered_json doc;
  doc["protocol_version"] = 1;
  doc["firmware_version"] = config.firmware_version;
  doc["claim_state"] = claimed ? "claimed" : "unclaimed";
  doc["device_name"] = config.device_name;
  // dump throws on invalid UTF-8 in a string field such as the device name. The reader then gets
  // an empty value instead.
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception&) {
    return std::string();
  }
}

// Adapters are Adapter1 objects under /org/bluez/, named by their last path component. Without a
// selector, hci0 is preferred, otherwise the smallest name: {hci2, hci1} picks hci1. With a
// selector, an exact name match wins first. Otherwise the selector is parsed as an address and
// compared with each adapter's upper-cased Address, so case does not matter.
asio::awaitable<std::expected<AdapterChoice, std::string>> resolve_adapter(
    bus::BusLink& link, const std::optional<std::string>& selector) {
  auto objects = co_await managed_objects(link);
  std::vector<std::string> names;
  if (objects) {
    for (const auto& [path, interfaces] : *objects)
      if (interfaces.count(kAdapter) != 0 && path.rfind("/org/bluez/", 0) == 0)
        names.push_back(last_component(path));
  }
  auto choice = [](const std::string& name) { return AdapterChoice{name, "/org/bluez/" + name}; };
  if (!selector) {
    // Both a failed listing and an empty one end here. The message carries the listing error when
    // there was one.
    if (!objects || names.empty()) {
      const std::string why = objects ? std::string("no adapter found") : objects.error().text();
      co_return std::unexpected(
          "No default Bluetooth adapter (" + why +
          "); check `bluetoothctl show` and that an HCI controller is attached");
    }
    if (std::find(names.begin(), names.end(), "hci0") != names.end()) co_return choice("hci0");
    co_return choice(*std::min_element(names.begin(), names.end()));
  }
  if (!objects)
    co_return std::unexpected("Could not list Bluetooth adapters (" + objects.error().text() +
                              "); is bluetoothd running?");
  if (std::find(names.begin(), names.end(), *selector) != names.end()) co_return choice(*selector);
  const auto wanted = parse_address(*selector);
  std::vector<std::string> entries;
  for (const auto& name : names) {
    // Addresses are read one adapter at a time. An unreadable one shows as "?" in the error text
    // and never matches.
    auto address = co_await bus::get_property(link, "/org/bluez/" + name, kAdapter, "Address");
    std::optional<std::string> text;
    if (address && address->containsValueOfType<std::string>())
      text = bus::upper(address->get<std::string>());
    if (wanted && text && *text == *wanted) co_return choice(name);
    entries.push_back(name + " (" + text.value_or("?") + ")");
  }
  std::string available;
  for (const auto& entry : entries) available += (available.empty() ? "" : ", ") + entry;
  if (available.empty()) available = "(none)";
  // The format hint is added only when the selector is neither a listed adapter name nor a valid
  // address.
  const std::string hint =
      wanted ? std::string()
             : std::string("\n  (not a controller address or `hciN` name — expected e.g. "
                           "\"12:34:56:78:9A:BC\")");
  co_return std::unexpected("Configured Bluetooth adapter '" + *selector + "' is not present." +
                            hint + "\n  Available: " + available +
                            "\n  Set [service.ble_management] adapter to one of the addresses "
                            "above — prefer the address over the hciN name, which changes with "
                            "probe order.");
}

// ---- construction ----

std::expected<BleServer, std::string> BleServer::create(
    BleServerConfig config, std::shared_ptr<kelvarin_management::service::ManagementService> service,
    std::shared_ptr<kelvarin_host_api::pairing::PairingDisplay> display,
    asio::any_io_executor loop, asio::any_io_executor pool) {
  // When the reset sentinel is present, the admin record is wiped before the claim machine is
  // built. The administrator's identity address is first queued for bond removal, then the record
  // is deleted. A failed deletion makes create fail.
  const admin::AdminStore store(config.admin_record_path);
  admin::PendingUnbondStore pending(admin::pending_unbond_path(config.admin_record_path));
  // A sentinel that cannot be deleted causes no reset: otherwise every start
  // would reset the device again.
  if (admin::check_reset_sentinel(config.reset_sentinel_path)) {
    server_log().warn("Factory-reset sentinel present at startup; clearing admin record sentinel={}",
                      debug_quote(config.reset_sentinel_path.string()));
    // An error means the record could not be read. An empty optional means there is no admin
    // record, so nothing is queued.
    auto loaded = store.load();
    if (!loaded) {
      server_log().warn(
          "Could not read admin record before reset; BlueZ bond will not be removed error={}",
          loaded.error().message());
    } else if (*loaded) {
      if (auto queued = pending.add((*loaded)->identity_address); !queued)
        server_log().warn(
            "Could not queue BlueZ bond removal after reset; the peer may stay bonded peer={} "
            "error={}",
            (*loaded)->identity_address, queued.error().message());
    }
    if (auto deleted = admin::delete_admin_record(config.admin_record_path); !deleted)
      return std::unexpected(deleted.error().message());
  }
  // Loaded again after any reset, so the claim machine starts from what is now on disk.
  auto loaded = store.load();
  if (!loaded) return std::unexpected("admin store error: " + loaded.error().message());
  BleServer server;
  server.claim_machine_ =
      std::make_shared<claim::ClaimMachine>(loop, pool, store, std::move(*loaded));
  server.config_ = std::move(config);
  server.pending_ = std::move(pending);
  server.service_ = std::move(service);
  server.display_ = std::move(display);
  server.loop_ = std::move(loop);
  server.pool_ = std::move(pool);
  return server;
}

// ---- run ----

asio::awaitable<std::expected<void, std::string>> BleServer::run(
    BleServer server, kelvarin_api::channels::ShutdownReceiver shutdown) {
  // Each registration step below either succeeds or ends run with an error text, after releasing
  // whatever was already registered.
  auto loop = server.loop_;
  // 1. the connection (the daemon's shared one), served from the loop while run runs
  auto system_bus = server.system_bus_
                        ? server.system_bus_
                        : std::make_shared<kelvarin_devices::system_bus::SystemBus>(loop,
                                                                                     server.pool_);
  // The link comes from system_bus_ when it is set, otherwise from a new SystemBus on the loop and
  // pool. Failure here ends run before anything is registered.
  auto opened = co_await system_bus->link();
  if (!opened)
    co_return std::unexpected("BlueZ D-Bus session unavailable (" + opened.error() +
                              "); is bluetoothd running and reachable on the system bus?");
  auto link = *opened;

  // Run gathers what the tasks and callbacks share. ctx and events are filled in further down.
  auto run = std::make_shared<Run>();
  run->config = server.config_;
  run->link = link;
  run->machine = server.claim_machine_;
  run->pool = server.pool_;

  // 2., 3. the controller and its address
  auto adapter = co_await resolve_adapter(*link, server.config_.adapter);
  if (!adapter) co_return std::unexpected(adapter.error());
  run->adapter = *adapter;
  // The address is only used for the log. "unknown" is kept when it cannot be read.
  std::string address_text = "unknown";
  if (auto address = co_await bus::get_property(*link, adapter->path, kAdapter, "Address");
      address && address->containsValueOfType<std::string>())
    address_text = bus::upper(address->get<std::string>());
  server_log().info("Selected Bluetooth controller adapter={} address={} selector={}",
                    adapter->name, address_text,
                    server.config_.adapter.value_or("<first listed>"));

  // 4., 5. powered; pairable only while nobody has claimed the device
  if (auto powered = co_await set_flag(*link, adapter->path, "Powered", true); !powered)
    co_return std::unexpected(
        "Failed to power on Bluetooth adapter '" + adapter->name + "' (" + powered.error().text() +
        "); this usually means the daemon user lacks the `bluetooth` group (BlueZ polkit requires "
        "it for Adapter1.Set*)");
  // Pairable starts as the opposite of the claim state; the on_change hook below keeps it in step
  // afterwards.
  const bool claimed = run->machine->is_claimed();
  if (auto pairable = co_await set_flag(*link, adapter->path, "Pairable", !claimed); !pairable)
    co_return std::unexpected("Failed to mark adapter '" + adapter->name + "' pairable (" +
                              pairable.error().text() +
                              "); same root cause as set_powered — confirm the daemon user is in "
                              "the `bluetooth` group");
  server_log().info("BLE management server starting adapter={}", adapter->name);

  // Subscribed before the agent and the monitor are created, because both open event queues from
  // it.
  run->events = bus::BluezEvents::subscribe(link);

  // 9 (made early: the drain shares the pending list's lock). The unbond
  // channel's receiver goes to the worker.
  auto [unbond_tx, unbond_rx] = rt::make_bounded_queue<std::string>(loop, kUnbondChannelCapacity);
  // ctx holds the pending-list lock and the unbond sender, so it must exist before the drain and
  // before the worker starts.
  run->ctx = std::make_shared<RequestContext>(loop, server.pool_, run->machine, server.service_,
                                              std::move(unbond_tx), server.pending_);

  // 7. bond removals left from earlier runs
  co_await drain_pending_unbonds(*run);

  // All objects of this run are exported below one fresh base path.
  const std::string base = next_base_path();
  Registered registered;
  Exported exported;
  std::unique_ptr<agent::Agent> pairing_agent;
  // Releases whatever registered records so far, then returns the given text as the error.
  auto fail = [&](std::string text) -> asio::awaitable<std::expected<void, std::string>> {
    co_await release(run, registered, server.timing_.unregister_wait);
    co_return std::unexpected(std::move(text));
  };
  const std::string agent_failure =
      "); without this, pairing falls back to a PIN entry on the phone and no Numeric Comparison "
      "overlay appears on the TV. Likely cause: the daemon user lacks the `bluetooth` group.";

  // 8. the pairing agent
  auto built = agent::Agent::build(
      agent::AgentParts{link, run->events, server.display_, run->machine, server.pool_,
                        server.timing_.hide_limit},
      base + "/agent");
  // Building the agent object, RegisterAgent and RequestDefaultAgent failures all use the same
  // error wording.
  if (!built) {
    std::string text = "Failed to register BlueZ pairing agent (" + built.error() + agent_failure;
    co_return co_await fail(std::move(text));
  }
  pairing_agent = std::move(*built);
  {
    auto registered_agent =
        co_await call_path(*link, "/org/bluez", kAgentManager, "RegisterAgent",
                           pairing_agent->path(), std::string(agent::kCapability));
    if (!registered_agent) {
      std::string text = "Failed to register BlueZ pairing agent (" +
                         registered_agent.error().text() + agent_failure;
      co_return co_await fail(std::move(text));
    }
    // Recorded before RequestDefaultAgent, so a failure there still unregisters the agent.
    registered.agent = pairing_agent->path();
    auto made_default = co_await call_path(*link, "/org/bluez", kAgentManager,
                                           "RequestDefaultAgent", pairing_agent->path());
    if (!made_default) {
      std::string text = "Failed to register BlueZ pairing agent (" +
                         made_default.error().text() + agent_failure;
      co_return co_await fail(std::move(text));
    }
  }

  // Pairing opens and closes with the claim.
  std::weak_ptr<Run> weak_run = run;
  // Each claim change spawns an update of Pairable, and failures are only logged. The weak capture
  // makes the hook do nothing after the run has ended.
  run->machine->on_change([weak_run] {
    auto r = weak_run.lock();
    if (!r) return;
    const bool open = !r->machine->is_claimed();
    auto update = [](std::shared_ptr<Run> r, bool open) -> asio::awaitable<void> {
      if (auto set = co_await set_flag(*r->link, r->adapter.path, "Pairable", open); !set)
        server_log().warn("Could not change whether the adapter is pairable pairable={} error={}",
                          open, set.error().text());
    };
    rt::spawn(r->link->executor(), "ble pairable", update(r, open));
  });

  // 10. the GATT application
  export_application(run, exported, base);
  {
    // The application is registered with empty options. registered.application is set only after
    // this call succeeds.
    auto done = co_await call_path(*link, adapter->path, kGattManager, "RegisterApplication",
                                   exported.app_path, bus::Properties{});
    if (!done) {
      std::string text = done.error().text();
      co_return co_await fail(std::move(text));
    }
    registered.application = exported.app_path;
  }

  // 11.-13. the advertisement
  const std::string advertised = advertised_name(server.config_.device_name);
  // A name shortened by advertised_name is logged, so the shortened form is visible.
  if (advertised != server.config_.device_name)
    server_log().warn(
        "device name too long for the BLE advertising PDU; advertising a truncated name so the "
        "management service UUID still fits device={} advertised={} max_bytes={}",
        debug_quote(server.config_.device_name), debug_quote(advertised), kMaxAdvertisedNameBytes);
  export_advertisement(run, exported, base, advertised);
  {
    auto done =
        co_await call_path(*link, adapter->path, kAdvertisingManager, "RegisterAdvertisement",
                           exported.advertisement_path, bus::Properties{});
    if (!done) {
      std::string text = done.error().text();
      co_return co_await fail(std::move(text));
    }
    registered.advertisement = exported.advertisement_path;
  }
  server_log().info("BLE management advertising started device={} advertised={} service={}",
                    debug_quote(server.config_.device_name), debug_quote(advertised), kServiceUuid);

  // 14. the three tasks
  auto forwarder = rt::spawn(loop, "ble events forwarder", events_forwarder(server.service_, run->ctx));
  // The monitor's queue is opened here, before the coroutine takes its device snapshot, so device
  // changes made during that enumeration still reach it.
  auto monitor =
      rt::spawn(loop, "ble disconnect monitor", disconnect_monitor(run, run->events->open()));
  auto worker = rt::spawn(loop, "ble unbond worker", unbond_worker(run, std::move(unbond_rx)));

  // 15. serve until shutdown, or until the bus connection is lost (the bus daemon restarted
  // or went away): nothing reaches this server after that, so it ends with an error.
  using namespace asio::experimental::awaitable_operators;
  auto stopping = [](bool stop) { return stop; };
  // wait_for with stopping completes once the shutdown value is true. The || operator cancels
  // whichever side is still waiting.
  const auto ended = co_await (shutdown.wait_for(stopping) || link->wait_closed());
  // The connection counts as lost only when the bus side finished and the link is really closed. A
  // closed-wait that returns while the link is still open is treated as a normal shutdown.
  const bool lost = ended.index() == 1 && !link->is_open();

  // 16.-18.
  if (!lost) server_log().info("BLE management server shutting down");
  // Each task is cancelled and joined in turn, so all three have finished before release runs.
  for (auto* task : {&forwarder, &monitor, &worker}) {
    task->cancel();
    co_await task->join();
  }
  // On a lost connection the unregistrations fail at once; the Bluetooth daemon drops what a
  // closed connection registered by itself.
  co_await release(run, registered, server.timing_.unregister_wait);
  // Closed only after the tasks that read its queues have ended.
  run->events->close();
  // A lost connection still returns an error after cleanup, carrying the close reason.
  if (lost)
    co_return std::unexpected("system bus connection lost (" + link->close_reason() + ")");
  co_return std::expected<void, std::string>();
}

}  // namespace kelvarin_ble::server
