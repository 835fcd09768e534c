// Shared set-up of the service tests: the real engine over a real SQLite
// store in a fresh directory, the policy read from a configuration file
// there, the fake host and device controllers, the two event channels with
// the local one recorded, and one hand-moved clock for the engine and the
// service.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_api/channels.h"
#include "kelvarin_config/config.h"
#include "kelvarin_core/engine.h"
#include "kelvarin_management/service.h"
#include "kelvarin_store/sqlite.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/fake_host.h"
#include "kelvarin_testsupport/manual_clock.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace kelvarin_management::testing {

namespace api = kelvarin_api::types;
namespace channels = kelvarin_api::channels;
namespace events = kelvarin_api::events;
using kelvarin_management::service::DefaultManagementService;
using kelvarin_management::service::ServiceParts;
using kelvarin_management::types::LaunchOutcome;
using kelvarin_management::types::ManagementError;
using kelvarin_management::types::ManagementErrorKind;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::LimitSubject;
using kelvarin_util::time::Duration;
using kelvarin_util::time::LocalDate;
using kelvarin_util::time::LocalDateTime;

// One process entry: [[entries]] with the given extra lines.
inline std::string entry(const std::string& id, const std::string& extra = "") {
  return "[[entries]]\nid = \"" + id + "\"\nlabel = \"Label " + id +
         "\"\nkind = { type = \"process\", command = \"/bin/true\" }\n" + extra + "\n";
}

inline std::string config(const std::string& body) {
  return "config_version = 1\n" + body;
}

class ServiceTest : public ::testing::Test {
 protected:
  // Writes the configuration, builds the engine over the store (a fresh
  // SQLite database unless a test put another store in `store`) and the
  // service. `with_sensor`: the service gets the light sensor.
  void start(const std::string& config_text, bool with_sensor = false) {
    write_config(config_text);
    auto policy = kelvarin_config::parse_config(config_text);
    ASSERT_TRUE(policy.has_value()) << policy.error().message();
    if (!store) {
      auto opened = kelvarin_store::sqlite::SqliteStore::open(dir.path() / "kelvarind.db");
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      sqlite = *opened;
      store = sqlite;
    }
    engine = std::make_shared<kelvarin_core::engine::CoreEngine>(std::move(*policy), store,
                                                                 host->capabilities(), clock);
    ServiceParts parts{
        engine_lock,
        engine,
        store,
        host,
        volume,
        brightness,
        with_sensor ? light : nullptr,
        auto_state,
        bus,
        channels::EventSink([this](const events::Event& e) { published.push_back(e); }, bus),
        dir.path() / "config.toml",
        shutdown,
        hidpi,
        display,
        clock,
    };
    parts.response_cache = cache;
    parts.pool = pool;
    given_parts = parts;
    service = std::make_shared<DefaultManagementService>(std::move(parts));
  }

  void write_config(const std::string& text) {
    std::ofstream(dir.path() / "config.toml", std::ios::trunc) << text;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return kelvarin_testsupport::run_coroutine(io, std::move(task));
  }
  void run(boost::asio::awaitable<void> task) {
    kelvarin_testsupport::run_coroutine(io, std::move(task));
  }

  // The "type" of every event published so far, in order.
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& e : published) out.emplace_back(events::type_name(e.payload));
    return out;
  }

  template <class P>
  const P& last_event() const {
    for (auto it = published.rbegin(); it != published.rend(); ++it) {
      if (const auto* p = std::get_if<P>(&it->payload)) return *p;
    }
    throw std::runtime_error("no such event");
  }

  // Starts `id` and expects the launch to be approved.
  LaunchOutcome::Approved launch_ok(const std::string& id) {
    auto r = run(service->launch(EntryId(id)));
    if (!r) throw std::runtime_error("launch failed: " + r.error().message);
    const auto* approved = std::get_if<LaunchOutcome::Approved>(&r->value);
    if (!approved) throw std::runtime_error("launch denied");
    return *approved;
  }

  boost::asio::io_context io;
  kelvarin_testsupport::TempDir dir;
  std::shared_ptr<kelvarin_store::traits::Store> store;
  std::shared_ptr<kelvarin_store::sqlite::SqliteStore> sqlite;
  std::shared_ptr<kelvarin_testsupport::FakeHostAdapter> host =
      std::make_shared<kelvarin_testsupport::FakeHostAdapter>(io.get_executor());
  std::shared_ptr<kelvarin_testsupport::FakeVolumeController> volume =
      std::make_shared<kelvarin_testsupport::FakeVolumeController>();
  std::shared_ptr<kelvarin_testsupport::FakeBrightnessController> brightness =
      std::make_shared<kelvarin_testsupport::FakeBrightnessController>();
  std::shared_ptr<kelvarin_testsupport::FakeLightSensor> light =
      std::make_shared<kelvarin_testsupport::FakeLightSensor>();
  std::shared_ptr<kelvarin_testsupport::FakeHidpiController> hidpi =
      std::make_shared<kelvarin_testsupport::FakeHidpiController>();
  std::shared_ptr<kelvarin_host_api::traits::DisplayController> display =
      std::make_shared<kelvarin_host_api::traits::NoOpDisplayController>();
  std::shared_ptr<kelvarin_util::runtime::AsyncMutex> engine_lock =
      std::make_shared<kelvarin_util::runtime::AsyncMutex>(io.get_executor());
  std::shared_ptr<kelvarin_management::auto_brightness::SharedAutoBrightness> auto_state =
      std::make_shared<kelvarin_management::auto_brightness::SharedAutoBrightness>(
          io.get_executor(), kelvarin_management::auto_brightness::AutoBrightnessState{});
  channels::EventBus bus = channels::make_event_bus(io.get_executor());
  channels::ShutdownFlag shutdown = channels::make_shutdown_flag(io.get_executor());
  std::vector<events::Event> published;
  // Starts at the system's readings, so that the clock's day is today(),
  // and then moves only when a test moves it.
  std::shared_ptr<kelvarin_testsupport::ManualClock> clock =
      std::make_shared<kelvarin_testsupport::ManualClock>(
          kelvarin_util::time::MonotonicInstant::now(), kelvarin_util::time::now());
  std::shared_ptr<kelvarin_core::engine::CoreEngine> engine;
  // The service's blocking pool when a test put one here before start
  // (none: blocking work runs on the calling thread).
  boost::asio::any_io_executor pool;
  // The service's response cache when a test put one here before start.
  std::shared_ptr<kelvarin_management::response_cache::ResponseCache> cache;
  // What the service was built from.
  std::optional<ServiceParts> given_parts;
  std::shared_ptr<DefaultManagementService> service;
};

}  // namespace kelvarin_management::testing
