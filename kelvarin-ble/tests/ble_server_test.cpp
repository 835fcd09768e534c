// The BLE server against a fake Bluetooth daemon on a private bus: start-up
// and shutdown order, step failures, the pending bond removals, the pairing
// agent, and what each phone can read.
#include "kelvarin_ble/ble_server.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "kelvarin_ble/bus.h"
#include "kelvarin_ble/framing.h"
#include "kelvarin_util/runtime/task.h"
#include "kelvarin_testsupport/fake_bluez.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/recording_service.h"
#include "kelvarin_testsupport/system_bus.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_testsupport/wait.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kelvarin_ble;
using kelvarin_testsupport::FakeBluez;
using kelvarin_testsupport::wait_until;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using kelvarin_host_api::pairing::PairingDisplayHandle;
using kelvarin_host_api::pairing::PairingMethod;

// Every show and hide, in order, from any thread; `on_show` runs inside
// each show.
class RecordingDisplay : public kelvarin_host_api::pairing::PairingDisplay {
 public:
  // The hook runs while the mutex is held, so a hook must not call back into this display. Handles
  // count up from 1 in show order.
  PairingDisplayHandle show(const std::string& device, std::uint32_t passkey,
                            PairingMethod method) override {
    std::lock_guard lock(mutex_);
    if (on_show_) on_show_();
    log_.push_back("show " + device + " " + std::to_string(passkey) + " " +
                   std::string(kelvarin_host_api::pairing::method_text(method)));
    return ++next_;
  }
  void hide(PairingDisplayHandle handle) override {
    std::lock_guard lock(mutex_);
    log_.push_back("hide " + std::to_string(handle));
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void set_on_show(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_show_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> on_show_;
  std::vector<std::string> log_;
  // The first show returns 1, matching the "hide 1" and "hide 2" lines the tests expect.
  PairingDisplayHandle next_ = 0;
};

// Frames a payload the way the server expects; .value() throws if framing fails, which fails the
// test.
Bytes encoded(std::string_view payload) {
  return framing::encode_frame(std::span<const std::uint8_t>(
                                   reinterpret_cast<const std::uint8_t*>(payload.data()),
                                   payload.size()))
      .value();
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// The calls of `calls` that start with one of the prefixes, in order.
std::vector<std::string> only(const std::vector<std::string>& calls,
                              std::initializer_list<const char*> prefixes) {
  std::vector<std::string> out;
  for (const auto& call : calls)
    for (const char* prefix : prefixes)
      if (call.rfind(prefix, 0) == 0) out.push_back(call.substr(0, call.find(' ')));
  return out;
}

class BleServerBusTest : public ::testing::Test {
 protected:
  // The process-wide system bus address points at the private bus before anything opens it. The
  // loop thread runs io until the work guard is reset.
  BleServerBusTest() {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    loop_thread = std::thread([this] { io.run(); });
  }
  // The server stops first while the loop still runs. Then the fake daemon goes, the work guard is
  // dropped, the loop is stopped and joined, and the pool is joined last.
  ~BleServerBusTest() override {
    stop_server();
    fake.reset();
    work.reset();
    io.stop();
    loop_thread.join();
    pool.join();
  }

  // Runs `task` on the loop thread and waits for its value.
  template <typename T>
  T on_loop(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      throw std::runtime_error("loop task did not finish");
    return future.get();
  }
  // Blocks the calling thread until the item has run on the loop, so it must not be called from
  // the loop thread itself.
  void on_loop(std::function<void()> work_item) {
    std::promise<void> done;
    asio::post(io, [&] {
      work_item();
      done.set_value();
    });
    done.get_future().wait();
  }

  void start_fake(std::initializer_list<std::pair<const char*, const char*>> adapters = {
                      {"hci0", "00:11:22:33:44:55"}}) {
    fake = std::make_unique<FakeBluez>(bus.address());
    for (const auto& [name, address] : adapters) fake->add_adapter(name, address);
  }

  // The device name is long enough to be cut in the advertisement, and the record sits one
  // directory below the temporary root.
  server::BleServerConfig config(std::optional<std::string> adapter = std::nullopt) {
    return {"Living Room TV", "0.3.5", dir.path() / "state" / "admin.toml",
            dir.path() / ".factory-reset-ble", std::move(adapter)};
  }

  std::expected<server::BleServer, std::string> create(server::BleServerConfig c) {
    return server::BleServer::create(std::move(c), service, display, io.get_executor(),
                                     pool.get_executor());
  }

  // Creates and starts the server; `run_result` fills when run returns.
  void start_server(server::BleServerConfig c, server::ServerTiming timing = {}) {
    auto made = create(std::move(c));
    ASSERT_TRUE(made.has_value()) << made.error();
    made->set_timing(timing);
    // The machine is taken before run consumes the server, so tests can query the claim state
    // afterwards.
    machine = made->claim_machine();
    // The shutdown flag is made and run is spawned on the loop thread; run_result becomes ready
    // with run's outcome.
    on_loop([&] {
      shutdown.emplace(kelvarin_api::channels::make_shutdown_flag(io.get_executor()));
      run_result = asio::co_spawn(io, server::BleServer::run(std::move(*made), shutdown->subscribe()),
                                  asio::use_future);
    });
  }

  // True once the fake daemon holds a registered advertisement, the last start-up step.
  bool advertising() {
    return wait_until([&] { return fake->advertisement().has_value(); });
  }

  // Does nothing when no server was started. Because get makes the future invalid, a second call
  // after the destructor's call also does nothing.
  std::expected<void, std::string> stop_server() {
    if (!run_result.valid()) return {};
    on_loop([&] { kelvarin_api::channels::request_shutdown(*shutdown); });
    if (run_result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return std::unexpected(std::string("run did not end"));
    return run_result.get();
  }

  // For runs that end on their own, such as a failed start-up step; no shutdown is requested.
  std::expected<void, std::string> run_outcome() {
    if (run_result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return std::unexpected(std::string("run did not end"));
    return run_result.get();
  }

  // A framed request, written in chunks of at most `chunk` bytes.
  void call(const std::string& device, std::uint32_t id, const std::string& method,
            json params = nullptr, std::size_t chunk = 20) {
    json request = {{"id", id}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    const Bytes bytes = encoded(request.dump());
    // With the default 20 bytes a request takes several writes, which exercises the server's
    // reassembly. Each write uses MTU 23.
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      Bytes part(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + chunk));
      // The fake returns an empty string on success, otherwise an error name.
      ASSERT_EQ(fake->write(device, server::kRequestUuid, part, 23), "");
    }
  }

  // One whole message of an outbox, read as a phone does.
  std::optional<json> read_message(const std::string& device, const char* uuid,
                                   std::uint16_t mtu = 23) {
    // Reads at most 4000 chunks. An empty read gives nullopt, so "nothing queued" and "not this
    // phone's" look the same here. Each chunk must fit outbox_chunk_size for the MTU, and the
    // first complete frame is parsed as JSON.
    framing::FrameReader reader(framing::kMaxFramePayload);
    for (int reads = 0; reads < 4000; ++reads) {
      auto got = fake->read(device, uuid, mtu);
      EXPECT_EQ(got.error, "");
      if (got.value.empty()) return std::nullopt;
      EXPECT_LE(got.value.size(), server::outbox_chunk_size(mtu));
      reader.push(got.value);
      if (auto next = reader.next_frame().value()) return json::parse(next->begin(), next->end());
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the bus and the temporary directory go last, after
  // the destructor has joined the loop and the pool.
  kelvarin_testsupport::PrivateBus bus;
  kelvarin_testsupport::TempDir dir;
  asio::io_context io;
  // Keeps io.run from returning while the loop is idle; it is reset in the destructor so run can
  // end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      std::in_place, io.get_executor()};
  asio::thread_pool pool{2};
  std::thread loop_thread;
  std::unique_ptr<FakeBluez> fake;
  // Built on the loop executor; its event_bus is where the tests send events.
  std::shared_ptr<kelvarin_testsupport::RecordingManagementService> service =
      std::make_shared<kelvarin_testsupport::RecordingManagementService>(io.get_executor());
  std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
  std::shared_ptr<claim::ClaimMachine> machine;
  std::optional<kelvarin_api::channels::ShutdownFlag> shutdown;
  std::future<std::expected<void, std::string>> run_result;
};

// ---- pure helpers ----

TEST(BleServerNames, AdvertisedNameAndChunkSize) {
  // A name that fits is kept whole. A cut name keeps whole UTF-8 sequences only: in "Café-bar" the
  // two-byte letter fits and stays, while in the "Sale…" name the same letter would cross the
  // limit and is dropped.
  EXPECT_EQ(server::advertised_name("kelvarin"), "kelvarin");
  EXPECT_EQ(server::advertised_name("Living Room TV"), "Livin\xE2\x80\xA6");
  // The sixth byte inside "é" (two bytes at 4..5): cut before it.
  EXPECT_EQ(server::advertised_name("Sale\xC3\xA9-de-jeu"), "Sale\xE2\x80\xA6");
  EXPECT_EQ(server::advertised_name("Caf\xC3\xA9-bar"), "Caf\xC3\xA9\xE2\x80\xA6");
  // MTU minus one, clamped to 20..512: 0 and 21 give 20, 23 gives 22, 185 gives 184, and 513 and
  // 600 give 512.
  for (auto [mtu, chunk] : std::vector<std::pair<std::uint16_t, std::size_t>>{
           {0, 20}, {21, 20}, {23, 22}, {185, 184}, {513, 512}, {600, 512}})
    EXPECT_EQ(server::outbox_chunk_size(mtu), chunk) << mtu;
  server::BleServerConfig c{"Den", "0.3.5", "/x", "/y", std::nullopt};
  // Keys come in this fixed order, protocol_version is 1, and claim_state follows the flag.
  EXPECT_EQ(server::device_info_json(c, false),
            R"({"protocol_version":1,"firmware_version":"0.3.5","claim_state":"unclaimed","device_name":"Den"})");
}

// ---- the controller ----

TEST_F(BleServerBusTest, AdapterChoice) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> adapters;
    std::optional<std::string> selector;
    std::string chosen;        // empty: an error
    std::vector<std::string> error_parts;
    std::vector<std::string> not_in_error;
  };
  const std::string hint = "not a controller address or `hciN` name";
  // Without a selector the first name in text order wins, so hci10 beats hci2. A selector matches
  // an hciN name, or an address in any letter case. A miss lists the adapters present; the hint
  // appears for "hci7" but not for an address selector.
  const std::vector<Case> cases = {
      {{{"hci1", "00:00:00:00:00:01"}, {"hci0", "00:00:00:00:00:00"}}, std::nullopt, "hci0", {}, {}},
      {{{"hci2", "00:00:00:00:00:02"}, {"hci1", "00:00:00:00:00:01"}}, std::nullopt, "hci1", {}, {}},
      {{{"hci2", "00:00:00:00:00:02"}, {"hci10", "00:00:00:00:00:10"}}, std::nullopt, "hci10", {}, {}},
      {{{"hci0", "00:00:00:00:00:00"}, {"hci1", "00:00:00:00:00:01"}}, "hci1", "hci1", {}, {}},
      {{{"hci0", "AA:BB:CC:DD:EE:00"}, {"hci1", "AA:BB:CC:DD:EE:01"}},
       "aa:bb:cc:dd:ee:01", "hci1", {}, {}},
      {{{"hci0", "AA:BB:CC:DD:EE:00"}, {"hci1", "AA:BB:CC:DD:EE:01"}},
       "hci7", "",
       {"Configured Bluetooth adapter 'hci7' is not present.", hint,
        "Available: hci0 (AA:BB:CC:DD:EE:00), hci1 (AA:BB:CC:DD:EE:01)"},
       {}},
      {{{"hci0", "AA:BB:CC:DD:EE:00"}}, "AA:BB:CC:DD:EE:09", "",
       {"'AA:BB:CC:DD:EE:09' is not present.\n  Available: hci0 (AA:BB:CC:DD:EE:00)"}, {hint}},
      {{}, "AA:BB:CC:DD:EE:09", "", {"Available: (none)"}, {hint}},
      {{}, std::nullopt, "", {"No default Bluetooth adapter ("}, {}},
  };
  for (const auto& c : cases) {
    fake = std::make_unique<FakeBluez>(bus.address());
    for (const auto& [name, address] : c.adapters) fake->add_adapter(name, address);
    // Each case opens its own bus link and pumps it while resolve_adapter runs, then cancels and
    // joins the pump before returning.
    auto chosen = on_loop([](std::optional<std::string> selector, asio::any_io_executor pool)
                              -> asio::awaitable<std::expected<server::AdapterChoice, std::string>> {
      auto link = (co_await bus::BusLink::open_system(co_await asio::this_coro::executor, pool)).value();
      auto pump = kelvarin_util::runtime::spawn(link->executor(), "pump", link->pump());
      auto result = co_await server::resolve_adapter(*link, selector);
      pump.cancel();
      co_await pump.join();
      co_return result;
    }(c.selector, pool.get_executor()));
    const std::string label = c.selector.value_or("<none>");
    if (c.chosen.empty()) {
      ASSERT_FALSE(chosen.has_value()) << label;
      for (const auto& part : c.error_parts)
        EXPECT_NE(chosen.error().find(part), std::string::npos) << label << ": " << chosen.error();
      for (const auto& part : c.not_in_error)
        EXPECT_EQ(chosen.error().find(part), std::string::npos) << label << ": " << chosen.error();
    } else {
      ASSERT_TRUE(chosen.has_value()) << label << ": " << chosen.error();
      EXPECT_EQ(chosen->name, c.chosen) << label;
      // The chosen path is the adapter's object path under /org/bluez.
      EXPECT_EQ(chosen->path, "/org/bluez/" + c.chosen);
    }
    fake.reset();
  }
}

// ---- start-up and shutdown ----

TEST_F(BleServerBusTest, StartsAdvertisesAndShutsDownInOrder) {
  kelvarin_testsupport::LogCapture logs;
  start_fake();
  start_server(config());
  ASSERT_TRUE(advertising());
  const auto calls = fake->calls();
  // Start-up order: two Set calls (Powered and Pairable), then the agent is registered and made
  // default, then the GATT application is registered, and the advertisement comes last.
  EXPECT_EQ(only(calls, {"Set", "Register", "RequestDefault"}),
            (std::vector<std::string>{"Set", "Set", "RegisterAgent", "RequestDefaultAgent",
                                      "RegisterApplication", "RegisterAdvertisement"}));
  EXPECT_TRUE(contains(calls, "Set hci0 Powered true"));
  EXPECT_TRUE(contains(calls, "Set hci0 Pairable true"));
  EXPECT_TRUE(fake->powered("hci0"));
  EXPECT_FALSE(fake->default_agent().empty());
  // The agent is registered with the DisplayYesNo capability.
  EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                         [](const auto& c) { return c.find("RegisterAgent ") == 0 && c.ends_with(" DisplayYesNo"); }),
            calls.end());

  auto app = fake->application();
  ASSERT_TRUE(app.has_value());
  ASSERT_EQ(app->services.size(), 1u);
  EXPECT_EQ(app->services[0].uuid, server::kServiceUuid);
  EXPECT_TRUE(app->services[0].primary);
  ASSERT_EQ(app->characteristics.size(), 4u);
  // The characteristics come in this order with exactly these flags. Device info is readable
  // without encryption, while request writes and response and events reads need an authenticated
  // encrypted link.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {server::kDeviceInfoUuid, {"read"}},
      {server::kRequestUuid, {"write", "write-without-response", "encrypt-authenticated-write"}},
      {server::kResponseUuid, {"read", "encrypt-authenticated-read"}},
      {server::kEventsUuid, {"read", "encrypt-authenticated-read"}}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(app->characteristics[i].uuid, expected[i].first);
    EXPECT_EQ(app->characteristics[i].flags, expected[i].second);
    EXPECT_EQ(app->characteristics[i].service, app->services[0].path);
  }
  const auto adv = *fake->advertisement();
  // The advertisement carries the cut name and the service UUID, and the cut is logged.
  EXPECT_EQ(adv, (std::map<std::string, std::string>{{"Type", "peripheral"},
                                                      {"ServiceUUIDs", server::kServiceUuid},
                                                      {"LocalName", "Livin\xE2\x80\xA6"},
                                                      {"Discoverable", "true"}}));
  EXPECT_TRUE(logs.contains("device name too long for the BLE advertising PDU"));
  EXPECT_TRUE(logs.contains("Selected Bluetooth controller adapter=hci0 address=00:11:22:33:44:55 "
                            "selector=<first listed>"));

  // Only calls made after this point are checked: shutdown releases in reverse order of
  // registration.
  const auto before = fake->calls().size();
  auto stopped = stop_server();
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  auto after = fake->calls();
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(only(after, {"Unregister"}),
            (std::vector<std::string>{"UnregisterAdvertisement", "UnregisterApplication",
                                      "UnregisterAgent"}));
  EXPECT_FALSE(fake->application().has_value());
  EXPECT_TRUE(fake->default_agent().empty());
  EXPECT_TRUE(logs.contains("BLE management server shutting down"));
}

TEST_F(BleServerBusTest, StepFailureReleasesWhatWasRegisteredInReverse) {
  struct Case {
    const char* fail;
    const char* error_start;
    std::vector<std::string> released;
  };
  // Each failing step ends run with an error that starts with the given text. It releases only
  // what was registered before that step, newest first: failures before the agent step release
  // nothing, and nothing is left advertised.
  const std::vector<Case> cases = {
      {"Set Powered", "Failed to power on Bluetooth adapter 'hci0' (org.bluez.Error.Failed: boom)", {}},
      {"Set Pairable", "Failed to mark adapter 'hci0' pairable (org.bluez.Error.Failed: boom)", {}},
      {"RegisterAgent", "Failed to register BlueZ pairing agent (org.bluez.Error.Failed: boom)", {}},
      {"RequestDefaultAgent", "Failed to register BlueZ pairing agent (", {"UnregisterAgent"}},
      {"RegisterApplication", "org.bluez.Error.Failed: boom", {"UnregisterAgent"}},
      {"RegisterAdvertisement", "org.bluez.Error.Failed: boom",
       {"UnregisterApplication", "UnregisterAgent"}},
  };
  for (const auto& c : cases) {
    start_fake();
    fake->fail(c.fail, "boom");
    start_server(config());
    auto outcome = run_outcome();
    ASSERT_FALSE(outcome.has_value()) << c.fail;
    EXPECT_EQ(outcome.error().rfind(c.error_start, 0), 0u) << c.fail << ": " << outcome.error();
    EXPECT_EQ(only(fake->calls(), {"Unregister"}), c.released) << c.fail;
    EXPECT_FALSE(fake->advertisement().has_value());
    fake.reset();
  }
}

// An unreachable system bus makes run fail, while create still succeeds.
TEST_F(BleServerBusTest, NoBusIsAnError) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvarin-test-bus", 1);
  start_server(config());
  auto outcome = run_outcome();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().rfind("BlueZ D-Bus session unavailable (", 0), 0u) << outcome.error();
}

// ---- files at start-up ----

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

TEST_F(BleServerBusTest, CreateReadsRecordAndCarriesOutSentinel) {
  kelvarin_testsupport::LogCapture logs;
  auto c = config();
  // Broken record without a sentinel: no server.
  write_file(c.admin_record_path, "[admin\n");
  // Without a sentinel, an unparseable record makes create fail.
  auto broken = create(c);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().rfind("admin store error: admin record TOML error: ", 0), 0u)
      << broken.error();

  // A sentinel with a record: record gone, its address queued, unclaimed.
  auto record = admin::AdminRecord::create("AA:BB:CC:DD:EE:01", "public", "Pixel");
  ASSERT_TRUE(admin::AdminStore(c.admin_record_path).save(record).has_value());
  write_file(c.reset_sentinel_path, "");
  auto made = create(c);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_FALSE(made->claim_machine()->is_claimed());
  EXPECT_FALSE(fs::exists(c.admin_record_path));
  EXPECT_FALSE(fs::exists(c.reset_sentinel_path));
  EXPECT_EQ(admin::PendingUnbondStore(admin::pending_unbond_path(c.admin_record_path)).list().value(),
            std::vector<std::string>{"AA:BB:CC:DD:EE:01"});
  EXPECT_TRUE(logs.contains("Factory-reset sentinel present at startup; clearing admin record"));

  // A sentinel with an unreadable record: warned, deleted, unclaimed.
  write_file(c.admin_record_path, "not toml [");
  write_file(c.reset_sentinel_path, "");
  auto again = create(c);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(logs.contains("Could not read admin record before reset; BlueZ bond will not be removed"));
  EXPECT_FALSE(fs::exists(c.admin_record_path));

  // A sentinel that cannot be deleted (a directory): no reset, at this start
  // or the next.
  fs::remove(admin::pending_unbond_path(c.admin_record_path));
  ASSERT_TRUE(admin::AdminStore(c.admin_record_path).save(record).has_value());
  fs::create_directories(c.reset_sentinel_path);
  logs.clear();
  // Over two starts the directory sentinel stays and keeps blocking the reset, while the record
  // keeps authorizing its address.
  for (int start = 0; start < 2; ++start) {
    auto kept = create(c);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_TRUE(kept->claim_machine()->authorize({"AA:BB:CC:DD:EE:01", "public"}));
  }
  EXPECT_EQ(logs.count("Factory-reset sentinel present but could not be removed; skipping reset"),
            2u);
  EXPECT_FALSE(logs.contains("clearing admin record"));
  EXPECT_TRUE(fs::is_directory(c.reset_sentinel_path));
  EXPECT_TRUE(fs::exists(c.admin_record_path));
  // No reset means no pending bond removal is recorded.
  EXPECT_FALSE(fs::exists(admin::pending_unbond_path(c.admin_record_path)));
}

TEST_F(BleServerBusTest, StartupDrainSettlesPendingBondRemovals) {
  kelvarin_testsupport::LogCapture logs;
  start_fake();
  const auto known = fake->add_device("hci0", "AA:BB:CC:DD:EE:01", true);
  auto c = config();
  admin::PendingUnbondStore pending(admin::pending_unbond_path(c.admin_record_path));
  fs::create_directories(c.admin_record_path.parent_path());
  // Three entries: a lower-case form of a known device's address, an address the daemon does not
  // know, and a text that is not an address.
  ASSERT_TRUE(pending.write({"aa:bb:cc:dd:ee:01", "AA:BB:CC:DD:EE:77", "phone"}).has_value());

  start_server(c);
  ASSERT_TRUE(advertising());
  // The lower-case entry still finds the device, which is removed and logged under its upper-case
  // address.
  EXPECT_TRUE(contains(fake->calls(), "RemoveDevice hci0 " + known));
  EXPECT_FALSE(fake->has_device(known));
  // Every entry was either settled or discarded, so the pending file is deleted.
  EXPECT_FALSE(fs::exists(pending.path()));
  EXPECT_TRUE(logs.contains("Removed BlueZ bond peer=AA:BB:CC:DD:EE:01"));
  EXPECT_TRUE(logs.contains("Pending unbond already settled; BlueZ does not know this peer "
                            "peer=AA:BB:CC:DD:EE:77"));
  EXPECT_TRUE(logs.contains("Discarding unparseable pending-unbond entry address=\"phone\""));
}

TEST_F(BleServerBusTest, StartupDrainKeepsEntriesWhenRemovalFails) {
  kelvarin_testsupport::LogCapture logs;
  start_fake();
  auto c = config();
  admin::PendingUnbondStore pending(admin::pending_unbond_path(c.admin_record_path));
  fs::create_directories(c.admin_record_path.parent_path());
  ASSERT_TRUE(pending.write({"AA:BB:CC:DD:EE:01"}).has_value());
  // RemoveDevice fails, so the entry stays in the file for the next start, and the server still
  // starts.
  fake->fail("RemoveDevice");
  fake->add_device("hci0", "AA:BB:CC:DD:EE:01", true);
  start_server(c);
  ASSERT_TRUE(advertising());
  EXPECT_TRUE(logs.contains("BlueZ bond removal failed; queued for retry at next startup "
                            "peer=AA:BB:CC:DD:EE:01"));
  EXPECT_EQ(pending.list().value(), std::vector<std::string>{"AA:BB:CC:DD:EE:01"});
}

// ---- pairing ----

TEST_F(BleServerBusTest, AgentShowsThenHidesItsOwnOverlay) {
  kelvarin_testsupport::LogCapture logs;
  start_fake();
  // The 400 ms timing lets the unanswered passkey overlay time out quickly.
  start_server(config(), server::ServerTiming{std::chrono::milliseconds(400)});
  ASSERT_TRUE(advertising());
  const auto phone = fake->add_device("hci0", "AA:BB:CC:DD:EE:01");

  // Numeric comparison that completes: shown, then hidden on Paired.
  EXPECT_EQ(fake->pair(phone, FakeBluez::PairingKind::Confirmation, 1234), "");
  ASSERT_TRUE(wait_until([&] { return display->log().size() == 2; }));
  EXPECT_EQ(display->log(),
            (std::vector<std::string>{"show AA:BB:CC:DD:EE:01 1234 compare", "hide 1"}));
  EXPECT_TRUE(logs.contains("Pairing complete; hiding passkey overlay device=AA:BB:CC:DD:EE:01"));
  EXPECT_EQ(logs.count("1234"), 0u);  // the passkey is never logged

  // Passkey entry that never completes: hidden when the limit runs out.
  const auto other = fake->add_device("hci0", "AA:BB:CC:DD:EE:02");
  // The final false leaves the pairing unfinished, so only the timer hides handle 2.
  EXPECT_EQ(fake->pair(other, FakeBluez::PairingKind::DisplayPasskey, 42, false), "");
  ASSERT_TRUE(wait_until([&] { return display->log().size() == 4; }));
  EXPECT_EQ(display->log()[2], "show AA:BB:CC:DD:EE:02 42 enter");
  EXPECT_EQ(display->log()[3], "hide 2");
  EXPECT_TRUE(logs.contains("Passkey overlay timed out without pairing-completion signal"));
}

// The overlay's watch reads Paired only after the show: a pairing finished
// after that read, or a device that went, is seen in the Bluetooth daemon's
// announcements and hides the overlay long before the 60 s limit.
TEST_F(BleServerBusTest, AgentHidesOnLaterPairingOrRemoval) {
  kelvarin_testsupport::LogCapture logs;
  start_fake();
  start_server(config());
  ASSERT_TRUE(advertising());
  int handle = 0;
  for (const bool removed : {false, true}) {
    const std::string address = removed ? "AA:BB:CC:DD:EE:02" : "AA:BB:CC:DD:EE:01";
    const auto phone = fake->add_device("hci0", address);
    auto reads_at_show = std::make_shared<std::atomic<int>>(-1);
    // The hook records how many Paired reads the daemon had served when show ran. The wait below
    // then needs one more read, which proves the watch is in place before the pairing completes or
    // the device goes.
    display->set_on_show([this, phone, reads_at_show] { *reads_at_show = fake->paired_reads(phone); });
    ASSERT_EQ(fake->pair(phone, FakeBluez::PairingKind::DisplayPasskey, 42, false), "");
    // A read after the show is the watch's own (it saw false).
    ASSERT_TRUE(wait_until([&] {
      return *reads_at_show >= 0 && fake->paired_reads(phone) > *reads_at_show;
    })) << address;
    // Cleared so no later show writes to this round's counter.
    display->set_on_show(nullptr);
    if (removed)
      fake->remove_device(phone);
    else
      fake->complete_pairing(phone);
    ++handle;
    // Each round adds one show and one hide, so after round n the log has 2n lines ending in "hide
    // n".
    ASSERT_TRUE(wait_until([&] { return display->log().size() == 2u * handle; })) << address;
    EXPECT_EQ(display->log().back(), "hide " + std::to_string(handle)) << address;
  }
  EXPECT_FALSE(logs.contains("Passkey overlay timed out"));
  EXPECT_FALSE(logs.contains("Failed to watch for pairing completion"));
}

TEST_F(BleServerBusTest, ClaimClosesPairingAndResetOpensIt) {
  start_fake();
  start_server(config());
  ASSERT_TRUE(advertising());
  EXPECT_TRUE(fake->pairable("hci0"));
  const auto admin = fake->add_device("hci0", "AA:BB:CC:DD:EE:01");
  call(admin, 1, "claim", {{"device_name", "Pixel"}});  // pairs first: protected
  auto claimed = read_message(admin, server::kResponseUuid);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ((*claimed)["result"]["identity_address"], "AA:BB:CC:DD:EE:01");
  // Pairable is polled because it need not be off yet when the reply is read.
  ASSERT_TRUE(wait_until([&] { return !fake->pairable("hci0"); }));

  // A second phone: refused pairing, shown nothing, and cannot read.
  const auto stranger = fake->add_device("hci0", "AA:BB:CC:DD:EE:02");
  const auto shown = display->log().size();
  // With pairing closed, the agent rejects the stranger without showing a passkey, and the daemon
  // refuses its encrypted read.
  EXPECT_EQ(fake->pair(stranger, FakeBluez::PairingKind::Confirmation, 999), "org.bluez.Error.Rejected");
  EXPECT_EQ(fake->read(stranger, server::kResponseUuid, 23).error, "org.bluez.Error.NotAuthorized");
  EXPECT_EQ(display->log().size(), shown);

  // The reset removes the former administrator's bond (its reply may go
  // with it) and opens pairing again.
  call(admin, 2, "factory_reset");
  // The bond removal goes through the unbond channel, so the device disappears asynchronously.
  ASSERT_TRUE(wait_until([&] { return !fake->has_device(admin); }));
  ASSERT_TRUE(wait_until([&] { return fake->pairable("hci0"); }));
  EXPECT_FALSE(machine->is_claimed());
  // Pairing is open again, so the same stranger now pairs.
  EXPECT_EQ(fake->pair(stranger, FakeBluez::PairingKind::Confirmation, 999), "");
}

TEST_F(BleServerBusTest, ClaimedStartLeavesPairingClosed) {
  start_fake();
  auto c = config();
  auto record = admin::AdminRecord::create("AA:BB:CC:DD:EE:01", "public", "Pixel");
  ASSERT_TRUE(admin::AdminStore(c.admin_record_path).save(record).has_value());
  start_server(c);
  ASSERT_TRUE(advertising());
  const auto calls = fake->calls();
  // With a record present at start-up, the adapter is set non-pairable and is never set pairable.
  EXPECT_TRUE(contains(calls, "Set hci0 Pairable false"));
  EXPECT_FALSE(contains(calls, "Set hci0 Pairable true"));
  EXPECT_FALSE(fake->pairable("hci0"));
  // A stranger is not shown a passkey.
  const auto stranger = fake->add_device("hci0", "AA:BB:CC:DD:EE:02");
  EXPECT_EQ(fake->pair(stranger, FakeBluez::PairingKind::Confirmation, 999),
            "org.bluez.Error.Rejected");
  EXPECT_TRUE(display->log().empty());
}

// A phone first seen under a private address reveals its identity address
// while pairing; the device object stays. The claim, its requests, its
// events and its disconnects all go by the identity address.
TEST_F(BleServerBusTest, AdministratorKeepsItsRightsUnderItsIdentityAddress) {
  kelvarin_testsupport::LogCapture logs;
  start_fake();
  start_server(config());
  ASSERT_TRUE(advertising());
  const auto phone = fake->add_device("hci0", "5A:10:20:30:40:50");
  fake->set_connected(phone, true);
  ASSERT_EQ(fake->pair(phone, FakeBluez::PairingKind::Confirmation, 1234), "");
  // The address changes after pairing while the device object stays the same.
  fake->set_address(phone, "AA:BB:CC:DD:EE:01");

  call(phone, 1, "claim", {{"device_name", "Pixel"}});
  auto claimed = read_message(phone, server::kResponseUuid);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ((*claimed)["result"]["identity_address"], "AA:BB:CC:DD:EE:01");
  call(phone, 2, "health");
  auto health = read_message(phone, server::kResponseUuid);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ((*health)["id"], 2);
  EXPECT_TRUE(health->contains("result")) << health->dump();

  on_loop([&] {
    service->event_bus.send(kelvarin_api::events::Event::create(
        kelvarin_api::events::payload::PolicyReloaded{}));
  });
  std::optional<json> event;
  ASSERT_TRUE(wait_until([&] { return (event = read_message(phone, server::kEventsUuid)).has_value(); }));

  // Its disconnect is the session's: a half-written request goes with it.
  const Bytes request = encoded(R"({"id":3,"method":"health"})");
  // Only the first four bytes of the frame, a half request that the disconnect must discard.
  ASSERT_EQ(fake->write(phone, server::kRequestUuid, Bytes(request.begin(), request.begin() + 4), 23),
            "");
  fake->set_connected(phone, false);
  ASSERT_TRUE(wait_until([&] {
    return logs.contains(
        "BLE peer disconnected; clearing transport session state peer=AA:BB:CC:DD:EE:01");
  }));
  fake->set_connected(phone, true);
  // Request 4 parses cleanly, so the four stale bytes were not joined to it.
  call(phone, 4, "health");
  auto after = read_message(phone, server::kResponseUuid);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)["id"], 4);
  EXPECT_TRUE(after->contains("result")) << after->dump();
}

// ---- events ----

TEST_F(BleServerBusTest, EventsForwarderSkipsOversizedEventsAndReportsLag) {
  using namespace kelvarin_api::events;
  kelvarin_testsupport::LogCapture logs;
  start_fake();
  start_server(config());
  ASSERT_TRUE(advertising());
  const auto phone = fake->add_device("hci0", "AA:BB:CC:DD:EE:01", true);
  call(phone, 1, "claim", {{"device_name", "Pixel"}});
  ASSERT_TRUE(read_message(phone, server::kResponseUuid).has_value());

  // An event too large for one frame is left out; the next one comes through.
  on_loop([&] {
    // The 70000-character field makes the event too large for one frame, so the forwarder drops it
    // with a warning and goes on.
    service->event_bus.send(Event::create(payload::InternetStatusChanged{std::string(70000, 'x'), true}));
    service->event_bus.send(Event::create(payload::PolicyReloaded{7}));
  });
  std::optional<json> event;
  ASSERT_TRUE(wait_until([&] { return (event = read_message(phone, server::kEventsUuid)).has_value(); }));
  EXPECT_EQ((*event)["payload"]["type"], "policy_reloaded");
  EXPECT_EQ((*event)["payload"]["entry_count"], 7);
  EXPECT_TRUE(logs.contains("Dropping event too large for one BLE frame"));

  // 300 events sent while the forwarder cannot run: it loses the oldest 44,
  // says so, and forwards the 256 the broadcast still holds, in order.
  on_loop([&] {
    for (std::uint64_t i = 0; i < 300; ++i)
      service->event_bus.send(Event::create(payload::PolicyReloaded{1000 + i}));
  });
  ASSERT_TRUE(wait_until([&] { return logs.contains("BLE events forwarder lagged skipped=44"); }));
  std::vector<std::uint64_t> counts;
  ASSERT_TRUE(wait_until([&] {
    // MTU 185 gives 184-byte chunks, so each message takes fewer reads.
    while (auto e = read_message(phone, server::kEventsUuid, 185))
      counts.push_back((*e)["payload"]["entry_count"].get<std::uint64_t>());
    return counts.size() >= 256;
  }));
  ASSERT_EQ(counts.size(), 256u);
  EXPECT_EQ(counts.front(), 1044u);
  EXPECT_EQ(counts.back(), 1299u);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
}

// ---- reads, writes and disconnects ----

TEST_F(BleServerBusTest, OutboxesServeOnlyTheirOwnReaders) {
  start_fake();
  start_server(config());
  ASSERT_TRUE(advertising());
  const auto admin = fake->add_device("hci0", "AA:BB:CC:DD:EE:01", true);
  const auto other = fake->add_device("hci0", "AA:BB:CC:DD:EE:02", true);

  // The 5 is a read offset; device info still answers with the whole document, which parses.
  auto info = fake->read(other, server::kDeviceInfoUuid, 23, 5);
  EXPECT_EQ(json::parse(text(info.value))["claim_state"], "unclaimed");

  // Written in 7-byte chunks.
  call(admin, 1, "claim", {{"device_name", "Pixel"}}, 7);
  // Not the peer slot's device: empty, and nothing taken.
  EXPECT_TRUE(fake->read(other, server::kResponseUuid, 23).value.empty());
  // A long-read continuation returns nothing and leaves the message.
  EXPECT_TRUE(fake->read(admin, server::kResponseUuid, 23, 5).value.empty());
  auto first = fake->read(admin, server::kResponseUuid, 185);
  ASSERT_FALSE(first.value.empty());
  // At MTU 185 each chunk is at most 184 bytes; the reader is fed until the frame is complete.
  EXPECT_LE(first.value.size(), 184u);
  framing::FrameReader reader(framing::kMaxFramePayload);
  reader.push(first.value);
  while (!reader.next_frame().value()) reader.push(fake->read(admin, server::kResponseUuid, 185).value);

  // Any phone's device-info read shows the claim.
  EXPECT_EQ(json::parse(text(fake->read(other, server::kDeviceInfoUuid, 23).value))["claim_state"],
            "claimed");

  // Events: only the administrator reads them.
  on_loop([&] {
    service->event_bus.send(kelvarin_api::events::Event::create(
        kelvarin_api::events::payload::PolicyReloaded{}));
  });
  // The phone that is not the administrator reads nothing from the events outbox.
  EXPECT_TRUE(fake->read(other, server::kEventsUuid, 23).value.empty());
  std::optional<json> event;
  ASSERT_TRUE(wait_until([&] { return (event = read_message(admin, server::kEventsUuid)).has_value(); }));
  EXPECT_EQ((*event)["payload"]["type"], "policy_reloaded");
}

TEST_F(BleServerBusTest, OnlyTheSessionsDisconnectsReset) {
  kelvarin_testsupport::LogCapture logs;
  start_fake();
  start_server(config());
  ASSERT_TRUE(advertising());
  const auto admin = fake->add_device("hci0", "AA:BB:CC:DD:EE:01", true);
  const auto other = fake->add_device("hci0", "AA:BB:CC:DD:EE:02", true);
  fake->set_connected(admin, true);
  call(admin, 1, "claim", {{"device_name", "Pixel"}});
  ASSERT_TRUE(read_message(admin, server::kResponseUuid).has_value());

  // A burst of state changes leaves one frame; other events keep theirs.
  on_loop([&] {
    using namespace kelvarin_api::events;
    service->event_bus.send(Event::create(payload::StateChanged{}));
    service->event_bus.send(Event::create(payload::PolicyReloaded{}));
    service->event_bus.send(Event::create(payload::StateChanged{}));
    service->event_bus.send(Event::create(payload::StateChanged{}));
  });
  std::vector<std::string> types;
  ASSERT_TRUE(wait_until([&] {
    while (auto e = read_message(admin, server::kEventsUuid)) types.push_back((*e)["payload"]["type"]);
    return types.size() >= 2;
  }));
  // Only the last state_changed is kept, so it comes after policy_reloaded even though one was
  // sent first.
  EXPECT_EQ(types, (std::vector<std::string>{"policy_reloaded", "state_changed"}));

  // Another phone's disconnect keeps a queued event and half a request.
  on_loop([&] {
    service->event_bus.send(kelvarin_api::events::Event::create(
        kelvarin_api::events::payload::PolicyReloaded{}));
  });
  const Bytes request = encoded(R"({"id":5,"method":"health"})");
  const Bytes head(request.begin(), request.begin() + 4);
  const Bytes tail(request.begin() + 4, request.end());
  // Half a request from the administrator, left open across the other phone's connect and
  // disconnect.
  ASSERT_EQ(fake->write(admin, server::kRequestUuid, head, 23), "");
  // Its connect line tells what is queued: wait until the event is.
  ASSERT_TRUE(wait_until([&] {
    // Toggled inside the poll because each connect logs the outbox sizes at that moment; it
    // repeats until the forwarder has queued the event.
    fake->set_connected(other, true);
    fake->set_connected(other, false);
    return logs.contains("peer=AA:BB:CC:DD:EE:02 response_frames=0 response_bytes=0 events_frames=1");
  }));
  ASSERT_TRUE(wait_until([&] { return logs.contains("nothing reset peer=AA:BB:CC:DD:EE:02"); }));
  // The tail completes the request begun before the other phone's disconnect, so its reply arrives
  // with id 5.
  ASSERT_EQ(fake->write(admin, server::kRequestUuid, tail, 23), "");
  auto five = read_message(admin, server::kResponseUuid);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ((*five)["id"], 5);

  // The administrator's disconnect drops the half frame and both outboxes.
  call(admin, 6, "health");
  // Request 6 is complete and is followed by half a frame. Both outboxes then read empty, so the
  // disconnect dropped request 6's reply, the queued events and the half frame.
  ASSERT_EQ(fake->write(admin, server::kRequestUuid, head, 23), "");
  fake->set_connected(admin, false);
  ASSERT_TRUE(wait_until([&] {
    return logs.contains(
        "BLE peer disconnected; clearing transport session state peer=AA:BB:CC:DD:EE:01");
  }));
  EXPECT_TRUE(fake->read(admin, server::kResponseUuid, 23).value.empty());
  EXPECT_TRUE(fake->read(admin, server::kEventsUuid, 23).value.empty());
  fake->set_connected(admin, true);
  // Only request 7 is answered, with nothing left over from the half frame.
  call(admin, 7, "health");
  auto seven = read_message(admin, server::kResponseUuid);
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ((*seven)["id"], 7);
}

}  // namespace
