// The daemon process after its command line: start-up (`Service::create`)
// and its life until shutdown (`Service::run`).
//
// create, in order: load the configuration, choose the socket and the data
// directory (command line, else configuration, else defaults), create the
// data directory (0700), lock it for this daemon alone (data_lock.h), open
// the store and record service_started, create the host adapter and the
// device controllers, the core engine, settle a session an earlier run left
// unsettled (recovery.h), and start listening on
// the local socket. Every step runs to its end; nothing is spawned. A
// failure comes back as the report the process prints. The shutdown flag is
// looked at between the steps: once it is true the remaining steps are
// skipped and the record comes back cut short.
//
// run: builds the event bus, the shared engine and the management service,
// starts the background tasks, watches the configuration file, then runs the
// main loop (main_loop.h) until the shutdown flag turns true, and finally the
// shutdown sequence (loop_handlers.h). A record cut short (or a flag already
// true) starts nothing: the stop is recorded ("service_stopped", when the
// store was opened) and run returns success.
//
// Threading contract: both run on the loop thread (the executor given to
// create); blocking helpers of the host run on the pool executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "kelvarin_api/channels.h"
#include "kelvarin_core/engine.h"
#include "kelvarin_host_api/brightness.h"
#include "kelvarin_host_api/light.h"
#include "kelvarin_host_api/volume.h"
#include "kelvarin_host_linux/adapter.h"
#include "kelvarin_ipc/server.h"
#include "kelvarin_store/stack.h"
#include "kelvarin_store/traits.h"
#include "kelvarin_util/rate_limit.h"
#include "kelvarind/args.h"
#include "kelvarind/data_lock.h"
#include "kelvarind/failure.h"
#include "kelvarin_devices/input_devices.h"
#include "kelvarin_devices/internet.h"

namespace kelvarind::service {

inline constexpr const char* kVersion = KELVARIND_VERSION;
inline constexpr const char* kDatabaseFile = "kelvarind.db";
inline constexpr std::uint32_t kRateLimitRequests = 30;
// The setting that keeps the default audio sink docking moved away from (its node name; empty:
// none).
inline constexpr const char* kSavedSinkKey = "docking_previous_default_sink";

// Whether automatic brightness starts switched on, for a device with a light
// sensor: the stored setting "auto_brightness_enabled" ("true" exactly is on,
// any other stored text off), else the configuration's flag; a store error is
// logged and the configuration's flag used.
bool auto_brightness_start_value(kelvarin_store::traits::Store& store, bool configured);

class Service {
 public:
  // `shutdown` is the flag the signal task sets (installed before create).
  static boost::asio::awaitable<std::expected<Service, failure::Failure>> create(
      const args::Args& args, boost::asio::any_io_executor loop,
      boost::asio::any_io_executor pool, kelvarin_api::channels::ShutdownFlag shutdown);

  // Consumes the service. Never fails.
  static boost::asio::awaitable<std::expected<void, failure::Failure>> run(Service service);

 private:
  explicit Service(kelvarin_api::channels::ShutdownFlag shutdown)
      : shutdown_(std::move(shutdown)) {}
  // The end of a start cut short by a stop request.
  static boost::asio::awaitable<void> stop_unstarted(Service service);

  boost::asio::any_io_executor loop_;
  boost::asio::any_io_executor pool_;
  std::filesystem::path config_path_;
  kelvarin_api::channels::ShutdownFlag shutdown_;
  // Every start-up step ran (false when a stop request cut it short).
  bool started_ = false;
  // Held from before the store is opened until the service is destroyed
  // (after the shutdown sequence has written its last record).
  data_lock::DataDirLock data_lock_;
  std::shared_ptr<kelvarin_core::engine::CoreEngine> engine_;
  std::shared_ptr<kelvarin_host_linux::adapter::LinuxHost> host_;
  std::shared_ptr<kelvarin_host_api::volume::VolumeController> volume_;
  std::shared_ptr<kelvarin_host_api::brightness::BrightnessController> brightness_;
  std::shared_ptr<kelvarin_host_api::light::LightSensor> light_sensor_;
  std::shared_ptr<kelvarin_ipc::server::IpcServer> ipc_;
  // The top of the store stack (kelvarin_store::stack), its pending
  // writes' writer and the count of its writes.
  std::shared_ptr<kelvarin_store::traits::Store> store_;
  std::shared_ptr<kelvarin_store::pending::PendingWritesStore> pending_;
  std::shared_ptr<const kelvarin_store::write_count::WriteCount> store_writes_;
  std::shared_ptr<kelvarin_util::rate_limit::RateLimiter> rate_limiter_;
  // Built once from the start-up policy when it has a target to probe; a
  // reload does not rebuild it.
  std::optional<kelvarin_devices::internet::InternetMonitor> internet_monitor_;
  // Built once from the start-up policy when an entry requires input
  // devices.
  std::optional<kelvarin_devices::input_devices::InputMonitor> input_monitor_;
};

}  // namespace kelvarind::service
