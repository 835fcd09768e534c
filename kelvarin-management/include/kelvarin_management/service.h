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

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "kelvarin_api/channels.h"
#include "kelvarin_api/events.h"
#include "kelvarin_api/types.h"
#include "kelvarin_management/types.h"

namespace kelvarin_management::service {

using kelvarin_api::types::BrightnessInfo;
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
// offset, read at the call.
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
};

}  // namespace kelvarin_management::service
