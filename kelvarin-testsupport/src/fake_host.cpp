/*
 * Test doubles for the host adapter, HiDPI, display and device controllers. Each method records
 * its arguments in public vectors or counters, then returns either a configured error or canned
 * state. FakeHostAdapter keeps a `leftovers` map keyed by pid: `spawn` fills it, and `stop` or an
 * emitted Exited event removes entries, so `leftover_identity` reports which fake sessions are
 * still alive. Events travel through a queue pair built at construction, where `emit` pushes on
 * the sender and `subscribe` hands out the single receiver. The `during_spawn` and `on_stop` hooks
 * let a test act partway through those calls.
 */
#include "kelvarin_testsupport/fake_host.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

namespace kelvarin_testsupport {

// Builds the event queue on the given executor and delegates, so both constructors share one path
// for storing the sender/receiver pair.
FakeHostAdapter::FakeHostAdapter(boost::asio::any_io_executor executor, host::HostCapabilities caps)
    : FakeHostAdapter(caps, kelvarin_util::runtime::make_queue<host::HostEvent>(executor)) {}

FakeHostAdapter::FakeHostAdapter(host::HostCapabilities caps, Channel channel)
    : caps_(caps), sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

void FakeHostAdapter::emit(host::HostEvent event) {
  // The leftover is dropped before the event is sent, so a subscriber reacting to Exited already
  // sees no identity for that pid.
  if (const auto* exited = std::get_if<host::host_event::Exited>(&event))
    leftovers.erase(exited->handle.pid);
  sender_.send(std::move(event));
}

host::Awaitable<host::HostResult<host::HostSessionHandle>> FakeHostAdapter::spawn(
    host::SessionId session_id, const host::EntryKind& kind, host::SpawnOptions options) {
  // Spawn attempts are recorded even when they go on to fail.
  spawns.push_back({session_id, kind, std::move(options)});
  // The hook is awaited before any error check, so a test can suspend or inspect state mid-spawn
  // regardless of the outcome.
  if (during_spawn) co_await during_spawn();
  // An injected error wins over the capability check, and no pid is consumed on either failure.
  if (spawn_error) co_return std::unexpected(*spawn_error);
  if (!caps_.supports_kind(kind.tag()))
    co_return std::unexpected(host::HostError::unsupported_kind());
  // Pids come only from successful spawns, and each one derives the rest of the identity. Pid 7
  // gives pgid 7, start_ticks 1000007 and kill_key "fake-7".
  const std::uint32_t pid = next_pid_++;
  host::LeftoverSession leftover;
  leftover.pid = pid;
  leftover.pgid = pid;
  leftover.start_ticks = 1'000'000 + pid;
  leftover.kill_key = "fake-" + std::to_string(pid);
  leftovers.insert_or_assign(pid, std::move(leftover));
  co_return host::HostSessionHandle{pid, pid, session_id};
}

host::Awaitable<host::HostResult<void>> FakeHostAdapter::stop(const host::HostSessionHandle& handle,
                                                              host::HostStopMode mode) {
  // The stop is recorded and `on_stop` runs before the error check, so both happen even on
  // failure.
  stops.emplace_back(handle, mode);
  if (on_stop) on_stop();
  // On error the leftover stays in the map, so a failed stop leaves the session's identity
  // queryable.
  if (stop_error) co_return std::unexpected(*stop_error);
  leftovers.erase(handle.pid);
  co_return host::HostResult<void>{};
}

std::optional<host::LeftoverSession> FakeHostAdapter::leftover_identity(
    const host::HostSessionHandle& handle) const {
  identity_queries.push_back(handle);
  auto it = leftovers.find(handle.pid);
  if (it == leftovers.end()) return std::nullopt;
  return it->second;
}

host::Awaitable<host::HostResult<host::LeftoverStop>> FakeHostAdapter::stop_leftover(
    const host::LeftoverSession& leftover, kelvarin_util::time::Duration graceful_timeout) {
  leftover_stops.emplace_back(leftover, graceful_timeout);
  // Does not touch `leftovers`; the reply reports whatever `leftover_was_running` is set to.
  if (stop_leftover_error) co_return std::unexpected(*stop_leftover_error);
  co_return host::LeftoverStop{leftover_was_running};
}

host::HostEventReceiver FakeHostAdapter::subscribe() {
  // The receiver is moved out on the first call, so any later call finds it empty and aborts.
  if (!receiver_) {
    std::fputs("subscribe() can only be called once\n", stderr);
    std::abort();
  }
  host::HostEventReceiver out = std::move(*receiver_);
  receiver_.reset();
  return out;
}

host::Awaitable<host::HostResult<void>> FakeHostAdapter::logout() {
  ++logouts;
  if (logout_error) co_return std::unexpected(*logout_error);
  co_return host::HostResult<void>{};
}

host::Awaitable<host::HostResult<std::vector<host::WindowInfo>>> FakeHostAdapter::list_windows() {
  // `windows_error` is shared with `act_on_window`, so one setting fails both listing and acting.
  if (windows_error) co_return std::unexpected(*windows_error);
  co_return windows;
}

host::Awaitable<host::HostResult<void>> FakeHostAdapter::act_on_window(std::uint64_t window_id,
                                                                       host::WindowAction action) {
  // Actions are recorded before the error check, so failed actions appear too.
  window_actions.emplace_back(window_id, action);
  if (windows_error) co_return std::unexpected(*windows_error);
  co_return host::HostResult<void>{};
}

host::Awaitable<void> FakeHidpiController::apply() {
  ++applies;
  applied = true;
  // The journal lets a test check the order of apply and restore calls, which the counters alone
  // cannot show.
  journal.emplace_back("apply");
  co_return;
}

host::Awaitable<void> FakeHidpiController::restore() {
  ++restores;
  applied = false;
  journal.emplace_back("restore");
  co_return;
}

host::Awaitable<double> FakeHidpiController::factor() {
  // The configured scale is reported only while applied; otherwise the factor is 1.0.
  co_return applied ? scale : 1.0;
}

host::Awaitable<host::DisplayState> FakeDisplayController::state() {
  co_return current;
}

host::Awaitable<host::DisplayState> FakeDisplayController::set_mode(host::DisplayMode mode) {
  requests.push_back(mode);
  // Every request is recorded, but the mode changes only when both displays are present; the
  // current state is returned either way.
  if (current.primary && current.secondary) current.mode = mode;
  co_return current;
}

// ---- devices ----

namespace volume = kelvarin_host_api::volume;
namespace brightness = kelvarin_host_api::brightness;
namespace light = kelvarin_host_api::light;

FakeVolumeController::Result<volume::VolumeStatus> FakeVolumeController::get_status() {
  // `fail_with` is checked before anything else, so a failing fake neither validates nor records.
  if (fail_with) co_return std::unexpected(*fail_with);
  co_return status;
}

FakeVolumeController::Result<void> FakeVolumeController::set_volume(std::uint8_t percent) {
  if (fail_with) co_return std::unexpected(*fail_with);
  // Values above `caps.max_volume` are rejected and not recorded; only accepted percents reach
  // `set_volume_calls`.
  if (percent > caps.max_volume)
    co_return std::unexpected(volume::VolumeError::out_of_range(percent));
  set_volume_calls.push_back(percent);
  status.percent = percent;
  co_return std::expected<void, volume::VolumeError>{};
}

FakeVolumeController::Result<void> FakeVolumeController::toggle_mute() {
  if (fail_with) co_return std::unexpected(*fail_with);
  status.muted = !status.muted;
  co_return std::expected<void, volume::VolumeError>{};
}

FakeVolumeController::Result<void> FakeVolumeController::set_mute(bool muted) {
  if (fail_with) co_return std::unexpected(*fail_with);
  status.muted = muted;
  co_return std::expected<void, volume::VolumeError>{};
}

FakeBrightnessController::Result<brightness::BrightnessStatus>
FakeBrightnessController::get_status() {
  if (fail_with) co_return std::unexpected(*fail_with);
  co_return brightness::BrightnessStatus{percent};
}

FakeBrightnessController::Result<void> FakeBrightnessController::set_brightness(
    std::uint8_t value) {
  if (fail_with) co_return std::unexpected(*fail_with);
  // Values above 100 are rejected without being recorded or applied.
  if (value > 100) co_return std::unexpected(brightness::BrightnessError::out_of_range(value));
  set_calls.push_back(value);
  percent = value;
  co_return std::expected<void, brightness::BrightnessError>{};
}

std::expected<float, light::LightSensorError> FakeLightSensor::read_lux() {
  // The read is counted before the failure check, so failed reads are counted too.
  ++reads;
  if (fail_with) return std::unexpected(*fail_with);
  return lux;
}

}  // namespace kelvarin_testsupport
