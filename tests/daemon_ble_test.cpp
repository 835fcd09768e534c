// The BLE management channel of the real daemon, with a stand-in Bluetooth
// daemon on a system bus of the test's own playing the phones, the overlay
// program a stub on PATH, and the HTTP API reached with curl.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>

#include "daemon_fixture.h"
#include "kelvarin_ble/admin.h"
#include "kelvarin_ble/framing.h"
#include "kelvarin_testsupport/fake_bluez.h"
#include "kelvarin_testsupport/http_client.h"
#include "kelvarin_testsupport/stubs.h"
#include "kelvarin_testsupport/system_bus.h"

namespace kelvarind_e2e {
namespace {

using kelvarin_testsupport::FakeBluez;
using kelvarin_testsupport::wait_until;
using kelvarin_testsupport::http::curl;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRequest = "8c0c0003-3b21-4abc-9e3f-0a9c1f2e3d40";
constexpr const char* kResponse = "8c0c0004-3b21-4abc-9e3f-0a9c1f2e3d40";
constexpr const char* kEvents = "8c0c0005-3b21-4abc-9e3f-0a9c1f2e3d40";
constexpr const char* kDeviceInfo = "8c0c0002-3b21-4abc-9e3f-0a9c1f2e3d40";
constexpr const char* kOverlay = "kelvarin-pairing-display";

class DaemonBle : public DaemonTest {
 protected:
  DaemonBle() { fake.add_adapter("hci0", "00:11:22:33:44:55"); }
  ~DaemonBle() override { stubs.kill_recorded({kOverlay}); }

  void start_ble() {
    port = kelvarin_testsupport::http::free_tcp_port();
    tree.write_config(std::string(kServiceHeader) +
                      "[service.ble_management]\nenabled = true\ndevice_name = \"Den\"\n"
                      "admin_record_path = " + json((tree.data_dir() / "admin.toml").string()).dump() +
                      "\nreset_sentinel_path = " +
                      json((tree.data_dir() / ".factory-reset-ble").string()).dump() + "\n\n"
                      "[service.management_api]\nenabled = true\nbind = \"127.0.0.1\"\nport = " +
                      std::to_string(port) + "\n\n");
    stubs.write_stub(kOverlay, {.run_ms = -1});
    auto env = daemon_environment(tree);
    env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
    env["PATH"] = stubs.bin_dir().string() + ":" + env["PATH"];
    daemon = std::make_unique<DaemonProcess>(KELVARIND_BINARY, tree_args(), env, tree.root());
    ASSERT_TRUE(daemon->wait_for_log("BLE management advertising started")) << daemon->out();
  }

  static Bytes frame(const json& request) {
    const std::string text = request.dump();
    return kelvarin_ble::framing::encode_frame(
               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size()))
        .value();
  }

  // One request, written in chunks of 20 bytes.
  void call(const std::string& phone, std::uint32_t id, const std::string& method,
            json params = nullptr) {
    json request = {{"id", id}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    const std::string text = request.dump();
    Bytes bytes = kelvarin_ble::framing::encode_frame(
                      std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                      .value();
    for (std::size_t at = 0; at < bytes.size(); at += 20) {
      Bytes part(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 20));
      ASSERT_EQ(fake.write(phone, kRequest, part, 23), "");
    }
  }

  // One whole message from an outbox, with each read's size checked.
  std::optional<json> read_message(const std::string& phone, const char* uuid, std::uint16_t mtu,
                                   std::size_t* reads = nullptr) {
    kelvarin_ble::framing::FrameReader reader(kelvarin_ble::framing::kMaxFramePayload);
    for (std::size_t n = 1; n < 5000; ++n) {
      auto got = fake.read(phone, uuid, mtu);
      EXPECT_EQ(got.error, "");
      if (got.value.empty()) return std::nullopt;
      EXPECT_LE(got.value.size(), std::min<std::size_t>(mtu - 1u, 512));
      reader.push(got.value);
      if (auto next = reader.next_frame().value()) {
        if (reads != nullptr) *reads = n;
        return json::parse(next->begin(), next->end());
      }
    }
    return std::nullopt;
  }

  kelvarin_testsupport::http::CurlResult http_rpc(const std::string& token) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                 "Authorization: Bearer " + token, "--data-binary",
                 R"({"jsonrpc":"2.0","id":1,"method":"health"})"},
                "http://127.0.0.1:" + std::to_string(port) + "/api/v1/rpc");
  }

  kelvarin_testsupport::PrivateBus bus;
  FakeBluez fake{bus.address()};
  kelvarin_testsupport::stubs::StubDir stubs;
  int port = 0;
};

TEST_F(DaemonBle, PhonePairsClaimsReadsAndCallsHttp) {
  start_ble();
  EXPECT_TRUE(fake.pairable("hci0"));
  const auto phone = fake.add_device("hci0", "AA:BB:CC:DD:EE:01");
  fake.set_connected(phone, true);
  auto info = fake.read(phone, kDeviceInfo, 23);
  EXPECT_EQ(json::parse(std::string(info.value.begin(), info.value.end())),
            json::parse(R"({"protocol_version":1,"firmware_version":"0.3.5","claim_state":"unclaimed","device_name":"Den"})"));

  // The request characteristic needs pairing: the overlay shows, then goes
  // once the phone is paired.
  call(phone, 1, "claim", {{"device_name", "Pixel"}});
  EXPECT_TRUE(fake.paired(phone));
  ASSERT_TRUE(daemon->wait_for_log("Pairing complete; hiding passkey overlay device=AA:BB:CC:DD:EE:01"));
  const int spawned = line_of("Spawned pairing-display overlay pid=");
  ASSERT_GE(spawned, 0) << daemon->out();
  EXPECT_LT(spawned, line_of("Pairing complete; hiding passkey overlay"));
  const std::string line = daemon->log_lines()[static_cast<std::size_t>(spawned)];
  EXPECT_NE(line.find("device=AA:BB:CC:DD:EE:01 method=compare"), std::string::npos) << line;
  const int pid = std::stoi(line.substr(line.find("pid=") + 4));
  EXPECT_TRUE(wait_until([&] { return !kelvarin_testsupport::stubs::process_alive(pid); }));

  // The claim reply at MTU 23 carries the token the HTTP API now accepts.
  std::size_t reads = 0;
  auto claimed = read_message(phone, kResponse, 23, &reads);
  ASSERT_TRUE(claimed.has_value());
  const std::string token = (*claimed)["result"]["http_token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_GT(reads, 1u);
  EXPECT_FALSE(fake.pairable("hci0"));
  EXPECT_EQ(http_rpc(token).status, 200);
  EXPECT_EQ(http_rpc(std::string(64, '0')).status, 401);

  // A larger reply at MTU 185.
  call(phone, 2, "list_entries", json::object());
  auto entries = read_message(phone, kResponse, 185);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ((*entries)["id"], 2);
  EXPECT_TRUE(entries->contains("result")) << entries->dump();

  // A second phone is refused pairing and reads nothing.
  const auto stranger = fake.add_device("hci0", "AA:BB:CC:DD:EE:02");
  EXPECT_EQ(fake.pair(stranger, FakeBluez::PairingKind::Confirmation, 4242),
            "org.bluez.Error.Rejected");
  EXPECT_EQ(fake.read(stranger, kResponse, 23).error, "org.bluez.Error.NotAuthorized");
  int overlays = 0;
  for (const auto& l : daemon->log_lines())
    if (l.find("Spawned pairing-display overlay") != std::string::npos) ++overlays;
  EXPECT_EQ(overlays, 1);

  // Events reach the administrator: a reload publishes some.
  call(phone, 3, "reload_config");
  ASSERT_TRUE(read_message(phone, kResponse, 185).has_value());
  std::optional<json> event;
  ASSERT_TRUE(wait_until([&] { return (event = read_message(phone, kEvents, 185)).has_value(); }));
  EXPECT_EQ((*event)["api_version"], 1);

  // A reset revokes the token at once, removes the bond, opens pairing.
  call(phone, 4, "factory_reset");
  ASSERT_TRUE(wait_until([&] { return http_rpc(token).status == 401; }));
  ASSERT_TRUE(wait_until([&] { return !fake.has_device(phone); }));
  ASSERT_TRUE(wait_until([&] { return fake.pairable("hci0"); }));
  EXPECT_FALSE(std::filesystem::exists(tree.data_dir() / "admin.toml"));

  // SIGTERM: advertisement, application and agent go, in order, within 3 s.
  const auto before = fake.calls().size();
  const auto signalled = std::chrono::steady_clock::now();
  daemon->signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return fake.default_agent().empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
  std::vector<std::string> unregistered;
  auto calls = fake.calls();
  for (std::size_t i = before; i < calls.size(); ++i)
    if (calls[i].rfind("Unregister", 0) == 0) unregistered.push_back(calls[i].substr(0, calls[i].find(' ')));
  EXPECT_EQ(unregistered, (std::vector<std::string>{"UnregisterAdvertisement",
                                                    "UnregisterApplication", "UnregisterAgent"}));
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(daemon->wait_for_log("BLE server drained"));
}

// The passkey overlay is a tied child: a daemon killed while a pairing shows it takes it along.
TEST_F(DaemonBle, AKilledDaemonTakesItsPasskeyOverlayAlong) {
  start_ble();
  const auto phone = fake.add_device("hci0", "AA:BB:CC:DD:EE:03");
  fake.set_connected(phone, true);
  // Accepted, but the keys are not exchanged yet: the overlay stays.
  ASSERT_EQ(fake.pair(phone, FakeBluez::PairingKind::Confirmation, 123456, /*complete=*/false),
            "");
  ASSERT_TRUE(daemon->wait_for_log("Spawned pairing-display overlay pid=")) << daemon->out();
  const std::string line =
      daemon->log_lines()[static_cast<std::size_t>(line_of("Spawned pairing-display overlay pid="))];
  const int pid = std::stoi(line.substr(line.find("pid=") + 4));
  ASSERT_TRUE(kelvarin_testsupport::stubs::process_alive(pid));

  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_exit().has_value());
  EXPECT_TRUE(wait_until([&] { return !kelvarin_testsupport::stubs::process_alive(pid); }))
      << "the overlay outlived the daemon";
}

// The BLE server and the system-event watcher talk over one connection: the
// daemon holds exactly one on the bus while both run, and both work on it.
TEST_F(DaemonBle, BleAndTheSystemEventWatcherShareOneBusConnection) {
  kelvarin_testsupport::FakeSystemServices services(bus.address(), /*refuse_inhibit=*/false);
  start_ble();
  ASSERT_TRUE(daemon->wait_for_log("Watching logind and NetworkManager for system events"))
      << daemon->out();
  ASSERT_TRUE(wait_until([&] { return services.inhibit_calls().size() == 1; }, kPatience));
  EXPECT_EQ(bus.connections_of(daemon->pid()), 1u);

  auto client = subscriber();
  services.prepare_for_sleep(true);
  client->events_until("system_suspending");
  ASSERT_TRUE(wait_until([&] { return services.released(0); }, kPatience));
  const auto phone = fake.add_device("hci0", "AA:BB:CC:DD:EE:07");
  fake.set_connected(phone, true);
  auto info = fake.read(phone, kDeviceInfo, 23);
  EXPECT_EQ(info.error, "");
  EXPECT_EQ(json::parse(std::string(info.value.begin(), info.value.end()))["device_name"], "Den");
  EXPECT_EQ(bus.connections_of(daemon->pid()), 1u);

  daemon->signal(SIGTERM);
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << daemon->out();
}

// Only the session's own disconnects reset it: another phone going away
// leaves the administrator's unread reply; the administrator's own
// disconnect drops it, and a burst of state changes waits as one frame.
TEST_F(DaemonBle, OnlyTheAdministratorsDisconnectResets) {
  start_ble();
  const auto phone = fake.add_device("hci0", "AA:BB:CC:DD:EE:01");
  const auto other = fake.add_device("hci0", "AA:BB:CC:DD:EE:02", /*paired=*/true);
  fake.set_connected(phone, true);
  fake.set_connected(other, true);
  call(phone, 1, "claim", {{"device_name", "Pixel"}});
  ASSERT_TRUE(read_message(phone, kResponse, 185).has_value());

  // The other phone's reconnect line shows the reply still queued after
  // its disconnect (the monitor takes them in order).
  call(phone, 2, "ping");
  fake.set_connected(other, false);
  fake.set_connected(other, true);
  ASSERT_TRUE(daemon->wait_for_log("peer=AA:BB:CC:DD:EE:02 response_frames=1"));
  auto kept = read_message(phone, kResponse, 185);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)["id"], 2);

  // Three reloads: each publishes state_changed; one frame of it waits.
  for (std::uint32_t id = 3; id <= 5; ++id) {
    call(phone, id, "reload_config");
    ASSERT_TRUE(read_message(phone, kResponse, 185).has_value());
  }
  std::vector<std::string> types;
  while (auto event = read_message(phone, kEvents, 185)) types.push_back((*event)["payload"]["type"]);
  EXPECT_EQ(std::count(types.begin(), types.end(), "state_changed"), 1) << json(types).dump();
  EXPECT_EQ(std::count(types.begin(), types.end(), "policy_reloaded"), 3) << json(types).dump();

  call(phone, 6, "ping");
  fake.set_connected(phone, false);
  ASSERT_TRUE(daemon->wait_for_log(
      "BLE peer disconnected; clearing transport session state peer=AA:BB:CC:DD:EE:01"));
  fake.set_connected(phone, true);
  EXPECT_FALSE(read_message(phone, kResponse, 185).has_value());
}

// Holds the daemon's save of the administrator record: a read lease on the
// record's temporary file makes the daemon's open for writing wait until the
// lease is given up. The kernel tells the lease holder with SIGIO when that
// open begins.
class RecordSaveHold {
 public:
  explicit RecordSaveHold(const std::filesystem::path& temporary) {
    broken_ = false;
    struct sigaction action {};
    action.sa_handler = [](int) { broken_ = true; };
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGIO, &action, &previous_);
    std::ofstream(temporary).close();
    fd_ = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::fcntl(fd_, F_SETLEASE, F_RDLCK) != 0) error_ = std::strerror(errno);
  }
  ~RecordSaveHold() {
    release();
    ::sigaction(SIGIO, &previous_, nullptr);
  }
  const std::string& error() const { return error_; }
  // True once the daemon is waiting in its open.
  static bool reached() { return broken_; }
  void release() {
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  static inline std::atomic<bool> broken_{false};
  int fd_ = -1;
  std::string error_;
  struct sigaction previous_ {};
};

// A second phone writes while the first phone's claim is being saved: an
// empty write, then a claim and a factory_reset in one write. Its frames are
// handled as its own (the claim refused, the reset denied), and it never
// reads the first phone's reply; the first phone stays the administrator
// and gets its record again by claiming again.
TEST_F(DaemonBle, OverlappingWriterCannotActAsTheAdministrator) {
  start_ble();
  const auto phone = fake.add_device("hci0", "AA:BB:CC:DD:EE:01", /*paired=*/true);
  const auto other = fake.add_device("hci0", "AA:BB:CC:DD:EE:02", /*paired=*/true);
  fake.set_connected(phone, true);
  fake.set_connected(other, true);

  RecordSaveHold hold(tree.data_dir() / "admin.toml.tmp");
  ASSERT_EQ(hold.error(), "");
  auto first = std::async(std::launch::async, [&] {
    return fake.write(phone, kRequest, frame({{"id", 1}, {"method", "claim"}, {"params", {{"device_name", "A"}}}}), 23);
  });
  ASSERT_TRUE(wait_until([] { return RecordSaveHold::reached(); })) << daemon->out();
  EXPECT_EQ(fake.write(other, kRequest, {}, 23), "");
  Bytes both = frame({{"id", 2}, {"method", "claim"}, {"params", {{"device_name", "B"}}}});
  const Bytes reset = frame({{"id", 3}, {"method", "factory_reset"}});
  both.insert(both.end(), reset.begin(), reset.end());
  auto second = std::async(std::launch::async, [&] { return fake.write(other, kRequest, both, 23); });
  ASSERT_TRUE(daemon->wait_for_log(R"(BLE RPC received peer=AA:BB:CC:DD:EE:02 id=2 method="claim")"))
      << daemon->out();
  hold.release();
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), "");

  // The second phone reads its own two replies and nothing else.
  std::vector<json> replies;
  while (auto reply = read_message(other, kResponse, 185)) replies.push_back(*reply);
  const std::vector<json> expected = {
      {{"id", 2}, {"error", {{"code", "already_claimed"}, {"message", "device already claimed"}}}},
      {{"id", 3}, {"error", {{"code", "permission_denied"}, {"message", "peer is not the admin"}}}}};
  EXPECT_EQ(replies, expected);
  EXPECT_GE(line_of(R"(BLE RPC received peer=AA:BB:CC:DD:EE:02 id=3 method="factory_reset")"), 0);
  EXPECT_LT(line_of(R"(BLE RPC received peer=AA:BB:CC:DD:EE:01 id=3)"), 0);

  // The first phone is the administrator, on disk and over HTTP.
  auto stored = kelvarin_ble::admin::AdminStore(tree.data_dir() / "admin.toml").load();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->identity_address, "AA:BB:CC:DD:EE:01");
  for (const auto& reply : replies)
    EXPECT_EQ(reply.dump().find((*stored)->http_token), std::string::npos);
  call(phone, 4, "claim", {{"device_name", "A"}});
  auto again = read_message(phone, kResponse, 185);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["result"]["http_token"], (*stored)->http_token);
  EXPECT_EQ(http_rpc((*stored)->http_token).status, 200);
  EXPECT_TRUE(fake.has_device(phone));
}

TEST_F(DaemonBle, RestartWithSentinelClearsTheAdministrator) {
  // A record from an earlier claim and a reset left for the next start.
  const auto phone = fake.add_device("hci0", "AA:BB:CC:DD:EE:01", /*paired=*/true);
  auto record = kelvarin_ble::admin::AdminRecord::create("AA:BB:CC:DD:EE:01", "public", "Pixel");
  ASSERT_TRUE(kelvarin_ble::admin::AdminStore(tree.data_dir() / "admin.toml").save(record));
  std::ofstream(tree.data_dir() / ".factory-reset-ble") << "";
  start_ble();
  EXPECT_TRUE(daemon->wait_for_log("Factory-reset sentinel present at startup")) << daemon->out();
  EXPECT_FALSE(std::filesystem::exists(tree.data_dir() / ".factory-reset-ble"));
  EXPECT_FALSE(std::filesystem::exists(tree.data_dir() / "admin.toml"));
  EXPECT_FALSE(fake.has_device(phone));
  EXPECT_TRUE(fake.pairable("hci0"));
  EXPECT_EQ(http_rpc(record.http_token).status, 401);
  EXPECT_FALSE(std::filesystem::exists(tree.data_dir() / "ble-pending-unbond.toml"));
}

}  // namespace
}  // namespace kelvarind_e2e
