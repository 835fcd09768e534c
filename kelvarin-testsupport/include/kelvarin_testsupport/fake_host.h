#pragma once
// Fakes of the host adapter and the device controllers for tests of the
// engine, the management service and the daemon. Each records the calls it
// gets in public members and answers what the test put in its public
// settings. Loop thread only, like the real ones.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin_host_api/brightness.h"
#include "kelvarin_host_api/light.h"
#include "kelvarin_host_api/traits.h"
#include "kelvarin_host_api/volume.h"

namespace kelvarin_testsupport {

namespace host = kelvarin_host_api::traits;

class FakeHostAdapter : public host::HostAdapter {
 public:
  explicit FakeHostAdapter(boost::asio::any_io_executor executor,
                           host::HostCapabilities caps = host::HostCapabilities::linux_full());

  struct SpawnCall {
    host::SessionId session_id;
    host::EntryKind kind;
    host::SpawnOptions options;
  };

  // Settings: what the fake answers.
  std::optional<host::HostError> spawn_error;
  std::optional<host::HostError> stop_error;
  std::optional<host::HostError> logout_error;
  std::optional<host::HostError> windows_error;
  std::vector<host::WindowInfo> windows;
  bool healthy = true;
  // When set, spawn awaits it after recording the call and before it
  // answers: a test runs other operations while a launch is in flight.
  std::function<host::Awaitable<void>()> during_spawn;
  // When set, stop calls it after recording the call.
  std::function<void()> on_stop;
  // What leftover_identity answers, by pid: spawn stores {pid, pgid, start_ticks 1'000'000 +
  // pid, kill_key "fake-{pid}"} for every pid it hands out; a successful stop and an emitted
  // Exited event erase the pid's entry, as the real adapter forgets an ended program. Tests may
  // change or erase entries.
  std::map<std::uint32_t, host::LeftoverSession> leftovers;
  // What stop_leftover answers (after recording the call).
  std::optional<host::HostError> stop_leftover_error;
  bool leftover_was_running = true;

  // Records: what it was asked. Spawned sessions get pids from 1000 up.
  std::vector<SpawnCall> spawns;
  std::vector<std::pair<host::HostSessionHandle, host::HostStopMode>> stops;
  std::vector<std::pair<std::uint64_t, host::WindowAction>> window_actions;
  // Every handle leftover_identity was asked about (the operation is const, hence mutable).
  mutable std::vector<host::HostSessionHandle> identity_queries;
  std::vector<std::pair<host::LeftoverSession, kelvarin_util::time::Duration>> leftover_stops;
  int logouts = 0;

  // Puts an event on the adapter's queue, as the exit monitor would.
  void emit(host::HostEvent event);

  const host::HostCapabilities& capabilities() const override { return caps_; }
  host::Awaitable<host::HostResult<host::HostSessionHandle>> spawn(
      host::SessionId session_id, const host::EntryKind& kind, host::SpawnOptions options) override;
  host::Awaitable<host::HostResult<void>> stop(const host::HostSessionHandle& handle,
                                               host::HostStopMode mode) override;
  // Aborts on a second call, as the real adapter refuses it.
  host::HostEventReceiver subscribe() override;
  host::Awaitable<host::HostResult<void>> logout() override;
  host::Awaitable<host::HostResult<std::vector<host::WindowInfo>>> list_windows() override;
  host::Awaitable<host::HostResult<void>> act_on_window(std::uint64_t window_id,
                                                        host::WindowAction action) override;
  bool is_healthy() const override { return healthy; }
  std::optional<host::LeftoverSession> leftover_identity(
      const host::HostSessionHandle& handle) const override;
  host::Awaitable<host::HostResult<host::LeftoverStop>> stop_leftover(
      const host::LeftoverSession& leftover,
      kelvarin_util::time::Duration graceful_timeout) override;

 private:
  using Channel =
      std::pair<kelvarin_util::runtime::QueueSender<host::HostEvent>, host::HostEventReceiver>;
  FakeHostAdapter(host::HostCapabilities caps, Channel channel);

  host::HostCapabilities caps_;
  kelvarin_util::runtime::QueueSender<host::HostEvent> sender_;
  std::optional<host::HostEventReceiver> receiver_;
  std::uint32_t next_pid_ = 1000;
};

// A HiDPI controller that only counts; factor() answers `scale` while
// applied, else 1.0. `journal` gets "apply" / "restore" in call order.
class FakeHidpiController : public host::HidpiController {
 public:
  double scale = 2.0;
  bool applied = false;
  int applies = 0;
  int restores = 0;
  std::vector<std::string> journal;

  host::Awaitable<void> apply() override;
  host::Awaitable<void> restore() override;
  host::Awaitable<double> factor() override;
};

// A display controller holding its state in memory: set_mode applies any
// mode when both outputs are known, else leaves the state as it is.
class FakeDisplayController : public host::DisplayController {
 public:
  host::DisplayState current;
  std::vector<host::DisplayMode> requests;

  host::Awaitable<host::DisplayState> state() override;
  host::Awaitable<host::DisplayState> set_mode(host::DisplayMode mode) override;
};

// A volume controller holding its status in memory.
class FakeVolumeController : public kelvarin_host_api::volume::VolumeController {
 public:
  kelvarin_host_api::volume::VolumeCapabilities caps{"fake", true, true, 100};
  kelvarin_host_api::volume::VolumeStatus status{50, false};
  // When set, every operation but capabilities fails with it.
  std::optional<kelvarin_host_api::volume::VolumeError> fail_with;
  std::vector<std::uint8_t> set_volume_calls;

  const kelvarin_host_api::volume::VolumeCapabilities& capabilities() const override {
    return caps;
  }
  Result<kelvarin_host_api::volume::VolumeStatus> get_status() override;
  Result<void> set_volume(std::uint8_t percent) override;
  Result<void> toggle_mute() override;
  Result<void> set_mute(bool muted) override;
};

// A backlight holding its percent in memory.
class FakeBrightnessController : public kelvarin_host_api::brightness::BrightnessController {
 public:
  kelvarin_host_api::brightness::BrightnessCapabilities caps{"fake", "fake-backlight", true};
  std::uint8_t percent = 50;
  std::optional<kelvarin_host_api::brightness::BrightnessError> fail_with;
  std::vector<std::uint8_t> set_calls;

  const kelvarin_host_api::brightness::BrightnessCapabilities& capabilities() const override {
    return caps;
  }
  Result<kelvarin_host_api::brightness::BrightnessStatus> get_status() override;
  Result<void> set_brightness(std::uint8_t value) override;
};

// A light sensor answering a settable reading.
class FakeLightSensor : public kelvarin_host_api::light::LightSensor {
 public:
  kelvarin_host_api::light::LightSensorCapabilities caps{"fake-als", true};
  float lux = 100.0f;
  std::optional<kelvarin_host_api::light::LightSensorError> fail_with;
  int reads = 0;

  const kelvarin_host_api::light::LightSensorCapabilities& capabilities() const override {
    return caps;
  }
  std::expected<float, kelvarin_host_api::light::LightSensorError> read_lux() override;
};

}  // namespace kelvarin_testsupport
