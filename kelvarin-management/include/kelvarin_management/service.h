// The management service: every administrator operation, whichever
// transport (local socket, HTTP, BLE) it arrives by.
//
// ManagementService is the interface its users hold through a
// std::shared_ptr. Every operation but subscribe_events is a coroutine on
// the loop thread; it owns copies of its arguments, so the caller only has
// to keep the service alive until the operation completes. An operation
// abandoned by its caller (a client gone, a timeout) stops at its current
// suspension point; nothing is undone.
//
// Fallible operations answer std::expected<T, ManagementError>; the others
// cannot fail. No operation throws, except that a cancelled operation ends
// with the runtime's cancellation exception.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kelvarin_api/channels.h"
#include "kelvarin_api/events.h"
#include "kelvarin_api/types.h"
#include "kelvarin_host_api/brightness.h"
#include "kelvarin_host_api/light.h"
#include "kelvarin_host_api/traits.h"
#include "kelvarin_host_api/volume.h"
#include "kelvarin_management/auto_brightness.h"
#include "kelvarin_management/response_cache.h"
#include "kelvarin_management/types.h"
#include "kelvarin_util/runtime/async_mutex.h"

namespace kelvarin_core::engine {
class Clock;
class CoreEngine;
}  // namespace kelvarin_core::engine
namespace kelvarin_store::traits {
class Store;
}
namespace kelvarin_config::policy {
struct Entry;
struct Policy;
}  // namespace kelvarin_config::policy

namespace kelvarin_management::service {

using kelvarin_api::types::BrightnessInfo;
using kelvarin_api::types::BrightnessRestrictions;
using kelvarin_api::types::DailyOverride;
using kelvarin_api::types::DisplayMode;
using kelvarin_api::types::DisplayState;
using kelvarin_api::types::EntryView;
using kelvarin_api::types::GroupView;
using kelvarin_api::types::HealthStatus;
using kelvarin_api::types::ServiceStateSnapshot;
using kelvarin_api::types::SessionInfo;
using kelvarin_api::types::StopMode;
using kelvarin_api::types::TokenStatus;
using kelvarin_api::types::UsageStat;
using kelvarin_api::types::VolumeInfo;
using kelvarin_api::types::VolumeRestrictions;
using kelvarin_api::types::WindowAction;
using kelvarin_api::types::WindowInfo;
using kelvarin_management::types::LaunchOutcome;
using kelvarin_management::types::ManagementError;
using kelvarin_management::types::ManagementErrorKind;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::time::LocalDate;
using kelvarin_util::time::LocalDateTime;

template <class T>
using Awaitable = boost::asio::awaitable<T>;
// A fallible operation.
template <class T>
using Op = boost::asio::awaitable<std::expected<T, ManagementError>>;

using kelvarin_api::channels::EventReceiver;

// Today's local date: the date of kelvarin_util::time::now() in its own
// offset, read at the call. (The dispatcher and the service read their
// injected clock instead.)
LocalDate today();

class ManagementService {
 public:
  virtual ~ManagementService() = default;

  // ---- state (never fail) ----
  virtual Awaitable<HealthStatus> health() = 0;
  virtual Awaitable<ServiceStateSnapshot> service_state() = 0;
  // Views evaluated at `at`, in policy order.
  virtual Awaitable<std::vector<EntryView>> list_entries(LocalDateTime at) = 0;
  // NotFound "No entry with id '{id}'".
  virtual Op<EntryView> get_entry(EntryId id, LocalDateTime at) = 0;
  virtual Awaitable<std::vector<GroupView>> list_groups(LocalDateTime at) = 0;
  virtual Awaitable<std::optional<SessionInfo>> current_session() = 0;

  // ---- the session ----
  virtual Op<LaunchOutcome> launch(EntryId id) = 0;
  virtual Op<void> stop_current(StopMode mode) = 0;
  // Positive (or zero) seconds extend, negative ones shorten; the answer
  // is the new deadline, none for a session without one.
  virtual Op<std::optional<LocalDateTime>> extend_current(std::int64_t seconds) = 0;

  // ---- overrides, tokens, usage ----
  virtual Op<std::vector<DailyOverride>> list_overrides(LocalDate date) = 0;
  virtual Op<std::optional<DailyOverride>> get_override(LimitSubject subject, LocalDate date) = 0;
  virtual Op<DailyOverride> upsert_override(LimitSubject subject, LocalDate date,
                                            std::optional<bool> availability,
                                            std::optional<std::int64_t> quota_delta_seconds) = 0;
  // Whether an override existed (and was removed).
  virtual Op<bool> delete_override(LimitSubject subject, LocalDate date) = 0;
  virtual Op<TokenStatus> adjust_tokens(LimitSubject subject, std::int64_t delta_seconds) = 0;
  virtual Op<std::vector<UsageStat>> usage_all(LocalDate from, LocalDate to) = 0;
  virtual Op<std::vector<UsageStat>> usage_entry(EntryId id, LocalDate from, LocalDate to) = 0;

  // ---- volume ----
  virtual Op<VolumeInfo> get_volume() = 0;
  virtual Op<VolumeInfo> set_volume(std::uint8_t percent) = 0;
  virtual Op<VolumeInfo> set_mute(bool muted) = 0;
  virtual Op<VolumeInfo> volume_up(std::uint8_t step) = 0;
  virtual Op<VolumeInfo> volume_down(std::uint8_t step) = 0;
  virtual Op<VolumeInfo> toggle_mute() = 0;

  // ---- brightness ----
  virtual Op<BrightnessInfo> get_brightness() = 0;
  virtual Op<BrightnessInfo> set_brightness(std::uint8_t percent) = 0;
  virtual Op<BrightnessInfo> brightness_up(std::uint8_t step) = 0;
  virtual Op<BrightnessInfo> brightness_down(std::uint8_t step) = 0;
  virtual Op<BrightnessInfo> set_auto_brightness(bool enabled) = 0;
  virtual Op<BrightnessInfo> toggle_auto_brightness() = 0;

  // ---- display (never fail) ----
  virtual Awaitable<double> get_hud_scale() = 0;
  virtual Awaitable<DisplayState> get_display_state() = 0;
  virtual Awaitable<DisplayState> set_display_mode(DisplayMode mode) = 0;

  // ---- housekeeping ----
  virtual Awaitable<void> ping() = 0;
  // The number of entries of the new policy.
  virtual Op<std::uint64_t> reload_config() = 0;
  // Asks the daemon to shut down and returns at once.
  virtual Awaitable<void> logout() = 0;

  // ---- windows ----
  virtual Op<std::vector<WindowInfo>> list_windows() = 0;
  virtual Op<void> act_on_window(std::uint64_t id, WindowAction action) = 0;

  // A new receiver of every event published from now on. Loop thread only.
  virtual EventReceiver subscribe_events() = 0;

  // Where the dispatcher keeps the read methods' answers; nullptr: nowhere,
  // each is built afresh. Loop thread only.
  virtual response_cache::ResponseCache* response_cache() { return nullptr; }
};

// What the daemon hands the service at start-up; all shared with it.
struct ServiceParts {
  // The core engine and the lock every engine call is made under (the
  // daemon's engine lock; the engine has none of its own).
  std::shared_ptr<kelvarin_util::runtime::AsyncMutex> engine_lock;
  std::shared_ptr<kelvarin_core::engine::CoreEngine> engine;
  std::shared_ptr<kelvarin_store::traits::Store> store;
  std::shared_ptr<kelvarin_host_api::traits::HostAdapter> host;
  std::shared_ptr<kelvarin_host_api::volume::VolumeController> volume;
  std::shared_ptr<kelvarin_host_api::brightness::BrightnessController> brightness;
  // Null when the device has no available light sensor.
  std::shared_ptr<kelvarin_host_api::light::LightSensor> light_sensor;
  // Never null; created by the daemon even without a light sensor.
  std::shared_ptr<auto_brightness::SharedAutoBrightness> auto_brightness;
  // The daemon's event bus; used only to hand out receivers.
  kelvarin_api::channels::EventBus event_bus;
  // Publishes an event on both event channels (local clients and the bus);
  // every event of the service goes through it.
  kelvarin_api::channels::EventSink event_sink;
  // The configuration file the daemon loaded; reload_config reads it again.
  std::filesystem::path config_path;
  // The daemon's shutdown flag; logout sets it.
  kelvarin_api::channels::ShutdownFlag shutdown;
  std::shared_ptr<kelvarin_host_api::traits::HidpiController> hidpi;
  std::shared_ptr<kelvarin_host_api::traits::DisplayController> display;
  // Where the service reads the time it hands the engine (launch, stop,
  // token adjustments) and the running session's remaining time: the
  // engine's own clock. Null: kelvarin_core::engine::system_clock(), which
  // is also the engine's when it was given none.
  std::shared_ptr<kelvarin_core::engine::Clock> clock = nullptr;
  // Where reload_config reads and parses the file and where the
  // administrator's override, setting and token writes wait for the store
  // (the blocking pool; adjust_tokens holds no engine lock meanwhile); when
  // empty, on the calling thread.
  boost::asio::any_io_executor pool = {};
  // Held by every reload of the daemon from reading the file to installing
  // its policy, so reloads run one at a time in the order they were asked
  // for and an older read never replaces a newer one. May be null.
  std::shared_ptr<kelvarin_util::runtime::AsyncMutex> reload_lock = nullptr;
  // Where the read methods' answers are kept (response_cache.h); null: they
  // are built for every request.
  std::shared_ptr<response_cache::ResponseCache> response_cache = nullptr;
  // Blocks until every store write made so far is on disk (run on `pool`
  // when there is one). A launch waits for it before the program starts -
  // the session, and so the way to find its program after a crash, is on
  // disk first - and again before it answers, with the program's pid. Null:
  // every write is on disk when it returns.
  std::function<void()> sync_store = nullptr;
};

// The output log of a session started at `started`: in `dir`, named from
// the entry id (spaces, "/" and "\\" made "_") and the local start time:
// "My_Game_2_20260314_071502.log".
std::filesystem::path session_log_path(const std::filesystem::path& dir, const EntryId& id,
                                       const LocalDateTime& started);
// What the host needs besides the entry's kind to launch `entry` (asked for
// as `id`) at `started`: everything copied from the policy.
kelvarin_host_api::traits::SpawnOptions spawn_options(const kelvarin_config::policy::Policy& policy,
                                                      const kelvarin_config::policy::Entry& entry,
                                                      const EntryId& id,
                                                      const LocalDateTime& started);

// The brightness restrictions in force, read from an engine whose lock the
// caller holds: the running session's entry's own when it declares any,
// else the service-wide ones.
BrightnessRestrictions resolve_brightness_restrictions(
    const kelvarin_core::engine::CoreEngine& engine);
// The same for volume.
VolumeRestrictions resolve_volume_restrictions(const kelvarin_core::engine::CoreEngine& engine);

// The implementation over the engine, the store, the host and the devices.
// Built once by the daemon and shared; it keeps no mutable state of its own.
// Each operation takes the engine lock once per engine step and never holds
// it while it awaits another component; the auto-brightness lock is never
// held together with it.
class DefaultManagementService final : public ManagementService {
 public:
  explicit DefaultManagementService(ServiceParts parts);

  Awaitable<HealthStatus> health() override;
  Awaitable<ServiceStateSnapshot> service_state() override;
  Awaitable<std::vector<EntryView>> list_entries(LocalDateTime at) override;
  Op<EntryView> get_entry(EntryId id, LocalDateTime at) override;
  Awaitable<std::vector<GroupView>> list_groups(LocalDateTime at) override;
  Awaitable<std::optional<SessionInfo>> current_session() override;

  // Decides and starts under one engine lock hold, so two launches never
  // both start. Denied: the engine's reasons. NotFound "Entry not found";
  // Internal "Spawn failed: {host error}"; Conflict when the session was
  // ended while its process was being started (that process is stopped).
  Op<LaunchOutcome> launch(EntryId id) override;
  // NotFound "No active session". The engine ends the session and the
  // events go out before the process is stopped; a failed stop of the
  // process is Internal with the host's text.
  Op<void> stop_current(StopMode mode) override;
  // NotFound "No active session".
  Op<std::optional<LocalDateTime>> extend_current(std::int64_t seconds) override;

  Op<std::vector<DailyOverride>> list_overrides(LocalDate date) override;
  Op<std::optional<DailyOverride>> get_override(LimitSubject subject, LocalDate date) override;
  Op<DailyOverride> upsert_override(LimitSubject subject, LocalDate date,
                                    std::optional<bool> availability,
                                    std::optional<std::int64_t> quota_delta_seconds) override;
  Op<bool> delete_override(LimitSubject subject, LocalDate date) override;
  Op<TokenStatus> adjust_tokens(LimitSubject subject, std::int64_t delta_seconds) override;
  Op<std::vector<UsageStat>> usage_all(LocalDate from, LocalDate to) override;
  Op<std::vector<UsageStat>> usage_entry(EntryId id, LocalDate from, LocalDate to) override;

  // Volume and brightness obey the restrictions in force: a forbidden
  // change fails (Forbidden) without touching the device, a value outside
  // the bounds is clamped (relative steps too). A successful change is
  // read back and announced.
  Op<VolumeInfo> get_volume() override;
  Op<VolumeInfo> set_volume(std::uint8_t percent) override;
  Op<VolumeInfo> set_mute(bool muted) override;
  Op<VolumeInfo> volume_up(std::uint8_t step) override;
  Op<VolumeInfo> volume_down(std::uint8_t step) override;
  Op<VolumeInfo> toggle_mute() override;
  Op<BrightnessInfo> get_brightness() override;
  Op<BrightnessInfo> set_brightness(std::uint8_t percent) override;
  Op<BrightnessInfo> brightness_up(std::uint8_t step) override;
  Op<BrightnessInfo> brightness_down(std::uint8_t step) override;
  // Unprocessable "No ambient light sensor available on this host" when
  // switching on without a sensor. The choice is stored in the settings.
  Op<BrightnessInfo> set_auto_brightness(bool enabled) override;
  Op<BrightnessInfo> toggle_auto_brightness() override;

  Awaitable<double> get_hud_scale() override;
  Awaitable<DisplayState> get_display_state() override;
  Awaitable<DisplayState> set_display_mode(DisplayMode mode) override;

  Awaitable<void> ping() override;
  // Unprocessable with the configuration error's text; the old policy stays.
  Op<std::uint64_t> reload_config() override;
  Awaitable<void> logout() override;

  Op<std::vector<WindowInfo>> list_windows() override;
  Op<void> act_on_window(std::uint64_t id, WindowAction action) override;

  EventReceiver subscribe_events() override;
  response_cache::ResponseCache* response_cache() override { return parts_.response_cache.get(); }

  // One automatic-brightness step (the periodic task runs it): follows the
  // light unless automatic brightness is off, a manual change holds it off,
  // or the change would be too small. Never fails; problems are logged.
  Awaitable<void> auto_brightness_tick();
  // Reads the backlight back, announces brightness_changed and answers the
  // fresh BrightnessInfo.
  Op<BrightnessInfo> broadcast_brightness_change();

 private:
  Awaitable<VolumeRestrictions> volume_restrictions();
  Awaitable<BrightnessRestrictions> brightness_restrictions();
  Op<VolumeInfo> broadcast_volume_change();
  // (auto_available, auto_enabled)
  Awaitable<std::pair<bool, bool>> auto_status();
  Awaitable<void> register_manual_override();
  Op<BrightnessInfo> apply_auto_enabled(bool enabled);
  Awaitable<ServiceStateSnapshot> snapshot();
  // Publishes state_changed with a fresh snapshot.
  Awaitable<void> publish_state_changed();
  void publish(kelvarin_api::events::EventPayload payload);
  // parts_.sync_store, on the pool.
  Awaitable<void> sync_store();

  ServiceParts parts_;
};

}  // namespace kelvarin_management::service
