/*
 * Exports a BlueZ Agent1 object that accepts Numeric Comparison and Passkey Display pairing
 * requests while the device is unclaimed, and rejects every other agent method. Each accepted
 * request returns to BlueZ at once and spawns a coroutine. That coroutine shows the passkey on the
 * pairing display, races a watch on the device's Paired property against a deadline, then hides
 * the overlay. Agent owns the D-Bus object and a Shared block. Method handlers hold only a weak
 * reference to Shared, so calls that arrive after the Agent is gone are rejected. Display calls
 * run through run_blocking on the pool executor.
 */
#include "kelvarin_ble/agent.h"

#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/async_mutex.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/runtime/task.h"

namespace kelvarin_ble::agent {

namespace asio = boost::asio;
namespace rt = kelvarin_util::runtime;
using kelvarin_host_api::pairing::PairingDisplayHandle;

namespace {

// The interface name under which every agent method is registered.
constexpr const char* kAgentInterface = "org.bluez.Agent1";
// The error name sent back for every refused request, through rejected().
constexpr const char* kRejected = "org.bluez.Error.Rejected";

// A function-local static, so the log target is built once, on first use, and then shared by all
// callers.
const kelvarin_util::log::Target& agent_log() {
  static const kelvarin_util::log::Target target("kelvarin_ble::agent");
  return target;
}

sdbus::Error rejected() { return sdbus::Error(kRejected, "Request was rejected."); }

}  // namespace

// State that a spawned overlay coroutine needs. It is held by shared_ptr, so an overlay that is
// still showing keeps the parts and the lock alive even after the Agent itself is destroyed.
struct Agent::Shared {
  // parts is declared before overlay_lock, so it is initialised first and parts.link is already
  // valid when the lock is bound to the link's executor.
  explicit Shared(AgentParts p) : parts(std::move(p)), overlay_lock(parts.link->executor()) {}
  AgentParts parts;
  rt::AsyncMutex overlay_lock;
};

namespace {

// Done when the device is paired or its object went; the error of the first
// lookup that failed otherwise.
asio::awaitable<std::expected<void, std::string>> wait_for_paired(
    std::shared_ptr<bus::BusLink> link, std::string path, std::shared_ptr<bus::EventQueue> queue) {
  // The current value is checked first, because a device that is already paired sends no later
  // Paired change to wait for.
  auto paired = co_await bus::get_property(*link, path, bus::kDeviceInterface, "Paired");
  if (!paired) co_return std::unexpected(paired.error().text());
  // A missing, non-bool or false Paired value falls through to waiting for events.
  if (paired->containsValueOfType<bool>() && paired->get<bool>()) co_return std::expected<void, std::string>();
  for (;;) {
    auto event = co_await queue->next();
    // An empty event means the queue has ended. This is treated like completion, so the overlay is
    // hidden rather than left until the limit.
    if (!event) co_return std::expected<void, std::string>();
    if (auto* changed = std::get_if<bus::PropertiesChanged>(&*event)) {
      // Only a change on this device's Device1 interface that sets Paired to true ends the wait.
      // Every other property change is skipped.
      if (changed->path == path && changed->interface == bus::kDeviceInterface &&
          bus::property<bool>(changed->changed, "Paired").value_or(false))
        co_return std::expected<void, std::string>();
    } else if (auto* removed = std::get_if<bus::InterfacesRemoved>(&*event)) {
      if (removed->path == path) co_return std::expected<void, std::string>();
    }
  }
}

// Shows the passkey, then hides that overlay once the device is paired or
// the limit (counted from the request) ran out.
asio::awaitable<void> show_then_hide(std::shared_ptr<Agent::Shared> shared, std::string path,
                                     std::uint32_t passkey, PairingMethod method,
                                     std::shared_ptr<bus::EventQueue> queue,
                                     asio::steady_timer::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto& parts = shared->parts;
  // The address is used only for logging. An address that cannot be read is shown as "?".
  std::string device = co_await bus::device_address(*parts.link, path);
  if (device.empty()) device = "?";
  if (method == PairingMethod::Compare) {
    agent_log().info("Numeric Comparison pairing requested; displaying passkey on TV device={}",
                     device);
  } else {
    agent_log().info(
        "Passkey Entry pairing requested; displaying passkey on TV (phone will prompt for entry) "
        "device={}",
        device);
  }
  auto display = parts.display;
  auto show = [display, device, passkey, method] { return display->show(device, passkey, method); };
  // The show call blocks, so it runs on the pool. The returned handle is kept so the same overlay
  // can be hidden later.
  const PairingDisplayHandle handle = co_await rt::run_blocking(parts.pool, std::move(show));

  // The timer uses the absolute deadline taken at request time, so the time spent resolving the
  // address and showing the overlay counts against the limit.
  asio::steady_timer limit(parts.link->executor(), deadline);
  // The queue goes with the watch: nothing piles up in it while the overlay
  // waits out the limit or is hidden.
  auto outcome = co_await (wait_for_paired(parts.link, path, std::move(queue)) ||
                           limit.async_wait(asio::use_awaitable));
  // Index 0 means the pairing watch finished first and index 1 means the timer fired. The ||
  // operator cancels whichever side is still pending.
  if (outcome.index() == 0) {
    const auto& waited = std::get<0>(outcome);
    if (waited) {
      agent_log().info("Pairing complete; hiding passkey overlay device={}", device);
    } else {
      agent_log().warn(
          "Failed to watch for pairing completion; hiding overlay after timeout device={} error={}",
          device, waited.error());
      // When the watch itself failed, the overlay still stays up until the original deadline
      // before it is hidden.
      co_await limit.async_wait(asio::use_awaitable);
    }
  } else {
    agent_log().info("Passkey overlay timed out without pairing-completion signal; hiding device={}",
                     device);
  }
  // Hides run one at a time under the shared lock, so hide calls from overlapping requests never
  // run at once.
  auto guard = co_await shared->overlay_lock.lock();
  auto hide = [display, handle] { display->hide(handle); };
  co_await rt::run_blocking(parts.pool, std::move(hide));
}

// A pairing request: refused while claimed, else answered at once and shown.
void handle_request(const std::shared_ptr<Agent::Shared>& shared, const sdbus::ObjectPath& device,
                    std::uint32_t passkey, PairingMethod method) {
  auto& parts = shared->parts;
  if (parts.claim_machine->is_claimed()) {
    agent_log().info("Pairing refused: the device has an administrator method={}",
                     kelvarin_host_api::pairing::method_text(method));
    // sdbus-c++ turns a thrown sdbus::Error into a D-Bus error reply, so BlueZ sees the request as
    // rejected.
    throw rejected();
  }
  // The deadline is fixed here, before any async work, so later delays cannot extend how long the
  // overlay stays up.
  const auto deadline = asio::steady_timer::clock_type::now() + parts.hide_limit;
  // Opened before the answer, so a Paired change right after it is seen.
  auto queue = parts.events->open();
  // Only spawned, not awaited. The handler returns straight away with an empty reply, which tells
  // BlueZ the request was accepted while the overlay runs on the link's executor.
  rt::spawn(parts.link->executor(), "pairing overlay",
            show_then_hide(shared, device, passkey, method, std::move(queue), deadline));
}

}  // namespace

// Creates the Agent1 object at path. A failed registration returns the bus error text. On success
// the returned Agent keeps the object exported for as long as it lives.
std::expected<std::unique_ptr<Agent>, std::string> Agent::build(AgentParts parts, std::string path) {
  std::unique_ptr<Agent> agent(new Agent());
  agent->path_ = path;
  agent->shared_ = std::make_shared<Shared>(std::move(parts));
  std::weak_ptr<Shared> weak = agent->shared_;
  try {
    auto object = sdbus::createObject(agent->shared_->parts.link->connection(), path);
    // Release and Cancel are accepted as no-ops.
    object->registerMethod("Release").onInterface(kAgentInterface).implementedAs([] {});
    object->registerMethod("Cancel").onInterface(kAgentInterface).implementedAs([] {});
    // Numeric Comparison: the passkey is displayed and the confirmation is answered at once
    // through handle_request.
    object->registerMethod("RequestConfirmation")
        .onInterface(kAgentInterface)
        .implementedAs([weak](const sdbus::ObjectPath& device, const std::uint32_t& passkey) {
          auto shared = weak.lock();
          // The Shared block is already destroyed, so the request is refused rather than shown.
          if (!shared) throw rejected();
          handle_request(shared, device, passkey, PairingMethod::Compare);
        });
    // Passkey Entry shown on this side. The third argument (the entered-digit count) is ignored.
    object->registerMethod("DisplayPasskey")
        .onInterface(kAgentInterface)
        .implementedAs([weak](const sdbus::ObjectPath& device, const std::uint32_t& passkey,
                              const std::uint16_t&) {
          auto shared = weak.lock();
          if (!shared) throw rejected();
          handle_request(shared, device, passkey, PairingMethod::Enter);
        });
    // Authorization, PIN codes, passkey requests and service authorization are always refused.
    object->registerMethod("RequestAuthorization")
        .onInterface(kAgentInterface)
        .implementedAs([](const sdbus::ObjectPath&) { throw rejected(); });
    object->registerMethod("RequestPinCode")
        .onInterface(kAgentInterface)
        .implementedAs([](const sdbus::ObjectPath&) -> std::string { throw rejected(); });
    object->registerMethod("DisplayPinCode")
        .onInterface(kAgentInterface)
        .implementedAs([](const sdbus::ObjectPath&, const std::string&) { throw rejected(); });
    object->registerMethod("RequestPasskey")
        .onInterface(kAgentInterface)
        .implementedAs([](const sdbus::ObjectPath&) -> std::uint32_t { throw rejected(); });
    object->registerMethod("AuthorizeService")
        .onInterface(kAgentInterface)
        .implementedAs([](const sdbus::ObjectPath&, const std::string&) { throw rejected(); });
    // The object is stored only after registration completes, so a throw partway through leaves
    // the agent without an object.
    object->finishRegistration();
    agent->object_ = std::move(object);
  } catch (const sdbus::Error& e) {
    // The D-Bus error message is preferred; the exception text is used when that message is empty.
    return std::unexpected(e.getMessage().empty() ? std::string(e.what()) : e.getMessage());
  }
  return agent;
}

// Defined here, where Shared is a complete type, so the member pointing to it can be destroyed.
Agent::~Agent() = default;

}  // namespace kelvarin_ble::agent
