/*
 * Tests the BLE request server. handle_write takes one chunk written by a peer and feeds it
 * through the connection's FrameReader. It decodes each frame as a JSON-RPC request, checks the
 * peer against the claim machine, runs the operation on the management service and pushes framed
 * replies into the response outbox. The fixture wires a RequestContext from an io_context, a
 * one-thread pool for file work, a ClaimMachine with its record under a temporary directory, a
 * four-slot unbond queue and a pending-unbond store beside the record. Session state, that is the
 * partial frame, the current peer and the queued replies, belongs to the loop thread. A peer
 * change, a framing error or a factory reset clears it, and a reply whose session has ended is
 * dropped.
 */
#include "kelvarin_ble/server.h"

#include "kelvarin_ble/ble_server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/recording_service.h"
#include "kelvarin_testsupport/temp_dir.h"
#include "kelvarin_util/runtime/task.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvarin_ble;
using claim::PeerIdentity;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::TmpdirScope;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// The two peers differ only in the last address byte; in each test, whichever claims first is the
// administrator.
const PeerIdentity kAdmin{"AA:BB:CC:DD:EE:01", "public"};
const PeerIdentity kOther{"AA:BB:CC:DD:EE:02", "public"};

// The payload's chars are viewed as bytes without copying; value() expects the payload to fit the
// prefix.
Bytes encoded_frame(std::string_view payload) {
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  return framing::encode_frame(bytes).value();
}

Bytes request(std::uint32_t id, std::string_view method, json params = nullptr) {
  json r = {{"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = params;
  return encoded_frame(r.dump());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class BleServerTest : public ::testing::Test {
 protected:
  // The record sits in a state/ subdirectory, so the first save has to create that directory.
  BleServerTest() { make_context(dir.path() / "state" / "admin.toml"); }
  // Joining the pool first lets a queued save or delete finish before the temporary directory is
  // removed.
  ~BleServerTest() override { pool.join(); }

  // Replaces the machine, the context and the unbond receiver together; tests call it again to
  // point at another record path.
  void make_context(const fs::path& record_path) {
    auto [tx, rx] = kelvarin_util::runtime::make_bounded_queue<std::string>(io.get_executor(), 4);
    unbond_rx.emplace(std::move(rx));
    machine = std::make_shared<claim::ClaimMachine>(io.get_executor(), pool.get_executor(),
                                                    admin::AdminStore(record_path), std::nullopt);
    ctx = std::make_shared<server::RequestContext>(
        io.get_executor(), pool.get_executor(), machine, service, std::move(tx),
        admin::PendingUnbondStore(admin::pending_unbond_path(record_path)));
  }

  // run_coroutine drives the loop until this write is fully handled, including any save on the
  // pool.
  void write(const Bytes& chunk, const PeerIdentity& peer) {
    run_coroutine(io, server::handle_write(ctx, chunk, peer));
  }

  // Every reply queued so far, read the way a phone reads them.
  std::vector<json> replies() {
    std::vector<json> out;
    // Replies are read as a phone reads them: 512-byte chunks fed to a reader with the protocol's
    // maximum. A frame left half read at the end would mean a reply was cut.
    framing::FrameReader reader(framing::kMaxFramePayload);
    for (;;) {
      auto chunk = ctx->response.read(512);
      if (chunk.empty()) break;
      EXPECT_LE(chunk.size(), 512u);
      reader.push(chunk);
      // value() turns a framing error into a failure, and the inner loop takes every whole frame
      // in a chunk before the next read.
      while (auto next = reader.next_frame().value())
        out.push_back(json::parse(next->begin(), next->end()));
    }
    EXPECT_EQ(reader.buffered(), 0u);
    return out;
  }

  json call(std::uint32_t id, std::string_view method, const PeerIdentity& peer,
            json params = nullptr) {
    write(request(id, method, std::move(params)), peer);
    auto got = replies();
    // Exactly one reply is expected. An empty json is returned otherwise, so the comparison fails
    // instead of crashing.
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? json() : got.back();
  }

  json claim_as(const PeerIdentity& peer, std::string_view name = "Pixel") {
    return call(7, "claim", peer, {{"device_name", name}});
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  kelvarin_testsupport::TempDir dir;
  std::shared_ptr<kelvarin_testsupport::RecordingManagementService> service =
      std::make_shared<kelvarin_testsupport::RecordingManagementService>(io.get_executor());
  std::optional<kelvarin_util::runtime::BoundedQueueReceiver<std::string>> unbond_rx;
  std::shared_ptr<claim::ClaimMachine> machine;
  std::shared_ptr<server::RequestContext> ctx;
};

json error_reply(std::uint32_t id, std::string_view code, std::string_view message) {
  return {{"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

TEST_F(BleServerTest, ChunkedConcatenatedAndOversizedFrames) {
  // Claiming first makes kAdmin the administrator, so health is answered rather than refused.
  claim_as(kAdmin);
  const Bytes req = request(5, "health");
  // The request arrives in writes of 1 byte, 8 bytes and the rest, and no reply appears before the
  // frame's last byte.
  write(Bytes(req.begin(), req.begin() + 1), kAdmin);
  write(Bytes(req.begin() + 1, req.begin() + 9), kAdmin);
  EXPECT_TRUE(replies().empty());
  write(Bytes(req.begin() + 9, req.end()), kAdmin);
  auto one = replies();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["id"], 5);
  EXPECT_TRUE(one[0].contains("result"));

  // Two frames in one write are handled in order, giving replies 8 then 9.
  write(concat({request(8, "health"), request(9, "stop_current", json::object())}), kAdmin);
  auto two = replies();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["id"], 8);
  EXPECT_EQ(two[1]["id"], 9);
  EXPECT_EQ(two[1], (json{{"id", 9}, {"result", nullptr}}));

  // An empty payload is a frame but not JSON; with no id to echo, the parse_error reply uses id 0.
  write(Bytes{0x00, 0x00}, kAdmin);
  auto empty = replies();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["id"], 0);
  EXPECT_EQ(empty[0]["error"]["code"], "parse_error");

  kelvarin_testsupport::LogCapture logs;
  // The oversized prefix (16385) drops the connection state, and the health request behind it in
  // the same write goes with it, so nothing is replied.
  write(concat({Bytes{0x01, 0x40}, request(10, "health")}), kAdmin);
  EXPECT_TRUE(replies().empty());
  EXPECT_TRUE(logs.contains(
      "Dropping connection state after framing error error=frame length 16385 exceeds the "
      "configured maximum 16384"));
  // The next write starts with a fresh reader and is answered normally.
  write(request(11, "health"), kAdmin);
  auto after = replies();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], 11);
}

TEST_F(BleServerTest, EveryErrorCodeWithItsMessage) {
  using Kind = kelvarin_management::types::ManagementErrorKind;
  // Before any claim.
  EXPECT_EQ(call(3, "no_such_method", kAdmin),
            error_reply(3, "not_claimed", "device is not claimed"));
  // Method names are case-sensitive: "Claim" is not claim, so it is refused like any other method
  // before the claim.
  EXPECT_EQ(call(3, "Claim", kAdmin), error_reply(3, "not_claimed", "device is not claimed"));
  // claim without params, or with a non-string device_name, is rejected as invalid_params.
  EXPECT_EQ(call(4, "claim", kAdmin)["error"]["code"], "invalid_params");
  EXPECT_EQ(call(4, "claim", kAdmin, {{"device_name", 5}})["error"]["code"], "invalid_params");
  // No refused call reached the management service.
  EXPECT_TRUE(service->calls.empty());

  // After this claim the administrator gets method_not_found for an unknown name, with the name
  // quoted, while kOther is refused whatever it calls.
  claim_as(kAdmin);
  EXPECT_EQ(call(3, "no_such_method", kAdmin),
            error_reply(3, "method_not_found", "unknown method 'no_such_method'"));
  EXPECT_EQ(claim_as(kOther), error_reply(7, "already_claimed", "device already claimed"));
  EXPECT_EQ(call(3, "health", kOther), error_reply(3, "permission_denied", "peer is not the admin"));
  EXPECT_EQ(call(3, "factory_reset", kOther),
            error_reply(3, "permission_denied", "peer is not the admin"));
  // get_entry's params are checked against its type, and an empty object fails.
  EXPECT_EQ(call(3, "get_entry", kAdmin, json::object())["error"]["code"], "invalid_params");

  const std::vector<std::pair<Kind, const char*>> kinds = {
      {Kind::NotFound, "not_found"},         {Kind::BadRequest, "bad_request"},
      {Kind::Forbidden, "forbidden"},        {Kind::Conflict, "conflict"},
      {Kind::Unprocessable, "unprocessable"}, {Kind::Internal, "internal"}};
  // Each management error kind maps to its snake_case code, and the service's message passes
  // through unchanged.
  for (const auto& [kind, code] : kinds) {
    service->error = kelvarin_management::types::ManagementError{kind, std::string("because ") + code};
    EXPECT_EQ(call(12, "stop_current", kAdmin, json::object()),
              error_reply(12, code, std::string("because ") + code));
  }

  // A request without "params" hands null on, as the socket and HTTP do: stop_current, whose
  // one field has a default, still needs {} (or []).
  service->error.reset();
  service->calls.clear();
  // The message is the deserializer's text for a null where a struct was expected, and the service
  // is not called.
  EXPECT_EQ(call(13, "stop_current", kAdmin),
            error_reply(13, "invalid_params", "invalid type: null, expected struct Params"));
  EXPECT_TRUE(service->calls.empty());
  EXPECT_EQ(call(14, "stop_current", kAdmin, json::object()), json({{"id", 14}, {"result", nullptr}}));
  ASSERT_EQ(service->calls.size(), 1u);
  // With {} the default fills mode as "graceful" in what the service receives.
  EXPECT_EQ(service->calls[0].args, json({{"mode", "graceful"}}));

  // A repeated key is a parse error rather than last-one-wins, and it is reported with id 0 even
  // though the frame carried an id.
  write(encoded_frame("{\"id\":2,\"method\":\"health\",\"method\":\"x\"}"), kAdmin);
  auto parse = replies();
  ASSERT_EQ(parse.size(), 1u);
  EXPECT_EQ(parse[0], error_reply(0, "parse_error", "duplicate field `method`"));
}

TEST_F(BleServerTest, RequestReaderForms) {
  struct Case {
    const char* payload;
    const char* error;  // empty: readable
  };
  // 4294967295 is the largest u32 and passes; one more, or a negative id, fails with a message
  // naming u32. The array form takes id, method and optional params, so lengths 1 and 4 fail.
  const std::vector<Case> cases = {
      {R"({"id":4294967295,"method":"m"})", ""},
      {R"([3,"m"])", ""},
      {R"([3,"m",{"a":1}])", ""},
      {R"({"id":4294967296,"method":"m"})", "u32"},
      {R"({"id":-1,"method":"m"})", "u32"},
      {R"({"method":"m"})", "missing field `id`"},
      {R"({"id":1})", "missing field `method`"},
      {R"({"id":1,"method":3})", "expected a string"},
      {R"({"id":1,"method":"m"} x)", "expected end of input"},
      {R"([3])", "invalid length 1"},
      {R"([3,"m",null,4])", "invalid length 4"},
      {"", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = protocol::read_rpc_request(c.payload);
    // An empty error string marks a case that must parse.
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // Only a substring of the error is checked, so the wording around it is not pinned.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  auto array = protocol::read_rpc_request(R"([3,"m",{"a":1}])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->id, 3u);
  EXPECT_EQ(array->method, "m");
  EXPECT_EQ(kelvarin_api::strict_json::to_generic(array->params), (json{{"a", 1}}));

  namespace sj = kelvarin_api::strict_json;
  // Claim params also come as a one-element array. Unknown object keys are ignored, while
  // duplicate keys, extra array items and an absent value are refused.
  EXPECT_EQ(protocol::read_claim_params(*sj::parse(R"(["Pixel"])"))->device_name, "Pixel");
  EXPECT_EQ(protocol::read_claim_params(*sj::parse(R"({"device_name":"P","x":1})"))->device_name,
            "P");
  EXPECT_FALSE(protocol::read_claim_params(*sj::parse(R"({"device_name":"P","device_name":"Q"})")));
  EXPECT_FALSE(protocol::read_claim_params(*sj::parse(R"(["P","Q"])")));
  EXPECT_FALSE(protocol::read_claim_params(sj::Value()));
}

TEST_F(BleServerTest, ClaimRepeatClaimOtherPhoneAndFactoryReset) {
  // A reset while unclaimed succeeds with a null result and leaves the device unclaimed.
  EXPECT_EQ(call(2, "factory_reset", kAdmin), (json{{"id", 2}, {"result", nullptr}}));
  EXPECT_FALSE(machine->is_claimed());

  write(request(7, "claim", {{"device_name", "Pixel"}}), kAdmin);
  // The raw text is kept, minus its two-byte prefix, because a parsed nlohmann::json object orders
  // its keys itself and would hide the order in the bytes.
  const auto text_replies = [&] {
    std::string raw;
    for (auto c = ctx->response.read(512); !c.empty(); c = ctx->response.read(512))
      raw.append(c.begin(), c.end());
    return raw.substr(2);
  }();
  const json first = json::parse(text_replies);
  const json record = first["result"];
  const std::string token = record["http_token"];
  // The token is 64 lowercase hexadecimal characters.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Keys in ascending order in the reply's own bytes.
  const std::vector<std::string> keys = {"address_type", "bonded_at", "device_name",
                                         "http_token", "identity_address", "role"};
  // Each key must appear after the previous one, so the record is serialized with sorted keys.
  std::size_t last = 0;
  for (const auto& k : keys) {
    const auto at = text_replies.find("\"" + k + "\"");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  EXPECT_EQ(record["identity_address"], kAdmin.address);
  EXPECT_EQ(record["device_name"], "Pixel");
  EXPECT_EQ(record["role"], "admin");
  EXPECT_EQ(machine->current_http_token(), token);
  auto on_disk = admin::AdminStore(dir.path() / "state" / "admin.toml").load();
  ASSERT_TRUE(on_disk && *on_disk);
  EXPECT_EQ((*on_disk)->http_token, token);

  // The administrator again, address in lower case, another name: same record.
  EXPECT_EQ(claim_as(PeerIdentity{"aa:bb:cc:dd:ee:01", "public"}, "Renamed")["result"], record);
  // A different address type is a different peer, even with the same address.
  EXPECT_EQ(claim_as(PeerIdentity{kAdmin.address, "random"})["error"]["code"], "already_claimed");

  EXPECT_EQ(call(9, "factory_reset", kAdmin), (json{{"id", 9}, {"result", nullptr}}));
  EXPECT_FALSE(machine->is_claimed());
  EXPECT_EQ(machine->current_http_token(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "admin.toml"));
  // The reset queues the administrator's address for unbonding and also lists it in
  // ble-pending-unbond.toml beside the record.
  EXPECT_EQ(unbond_rx->try_receive(), kAdmin.address);
  EXPECT_EQ(admin::PendingUnbondStore(dir.path() / "state" / "ble-pending-unbond.toml").list().value(),
            std::vector<std::string>{kAdmin.address});

  // Another phone may claim now, with a fresh token.
  const json second = claim_as(kOther)["result"];
  EXPECT_EQ(second["identity_address"], kOther.address);
  EXPECT_NE(second["http_token"], token);
}

// A plain file stands where the record's directory should be, so the save fails and its OS error
// comes back as an internal error.
TEST_F(BleServerTest, FailedSaveLeavesTheDeviceUnclaimed) {
  const auto blocker = dir.write("plain", "x");
  make_context(blocker / "admin.toml");
  EXPECT_EQ(claim_as(kAdmin),
            error_reply(7, "internal",
                        "admin store error: admin record I/O error: Not a directory (os error 20)"));
  // The failed save leaves neither a claim nor a token behind.
  EXPECT_FALSE(machine->is_claimed());
  EXPECT_EQ(machine->current_http_token(), std::nullopt);
}

TEST_F(BleServerTest, SessionStartClearsEventsOnlyForTheAdministrator) {
  claim_as(kAdmin);
  const auto some_event = encoded_frame("{\"type\":\"x\"}");
  // One queued event and one stale reply set up what a new session should and should not clear.
  ctx->events.push(some_event);
  ctx->response.push(encoded_frame("{\"stale\":1}"));

  // Another bonded phone starting a session: its own replies go, the
  // administrator's events stay.
  auto denied = call(1, "health", kOther);
  // A non-administrator session clears the response outbox but leaves the event outbox at depth 1.
  EXPECT_EQ(denied["error"]["code"], "permission_denied");
  EXPECT_EQ(ctx->events.depth().first, 1u);

  ctx->response.push(encoded_frame("{\"stale\":2}"));
  auto ok = call(1, "health", kAdmin);  // the peer changed back: replies are cleared anyway
  EXPECT_EQ(ok["id"], 1);
  // Switching back to the administrator clears the events too.
  EXPECT_EQ(ctx->events.depth().first, 0u);

  // Same peer, id 1: the stale reply is cleared before the new one is queued.
  ctx->response.push(encoded_frame("{\"stale\":3}"));
  ctx->events.push(some_event);
  // Id 1 from the same peer also counts as a session start and clears replies and events again.
  // With id 2 below, the stale reply stays, so two replies come out.
  EXPECT_EQ(call(1, "health", kAdmin)["id"], 1);
  EXPECT_EQ(ctx->events.depth().first, 0u);
  // Other ids keep what is queued.
  ctx->response.push(encoded_frame("{\"stale\":4}"));
  write(request(2, "health"), kAdmin);
  EXPECT_EQ(replies().size(), 2u);
}

// Nothing queued in the previous administrator's time reaches the next: the events in the
// outbox, and those the forwarder has not taken from the broadcast yet, go with the reset;
// events published after it come through.
TEST_F(BleServerTest, FactoryResetDropsTheEventsQueuedBeforeIt) {
  using namespace kelvarin_api::events;
  // The forwarder copies events from the service bus into ctx->events, and io.poll runs it without
  // blocking.
  auto forwarder = kelvarin_util::runtime::spawn(io.get_executor(), "forwarder",
                                                 server::events_forwarder(service, ctx));
  io.poll();  // subscribed
  claim_as(kAdmin);
  // The event is published after the claim, and one poll forwards it into the outbox.
  service->event_bus.send(Event::create(payload::PolicyReloaded{1}));
  io.poll();
  ASSERT_EQ(ctx->events.depth().first, 1u);

  EXPECT_EQ(call(2, "factory_reset", kAdmin), (json{{"id", 2}, {"result", nullptr}}));
  EXPECT_EQ(ctx->events.depth().first, 0u);

  // Published, not yet forwarded, when the reset forgets what is queued.
  service->event_bus.send(Event::create(payload::PolicyReloaded{2}));
  // Event 2 is on the bus, not yet forwarded, when this runs; event 3 is sent afterwards.
  ctx->forget_queued();
  service->event_bus.send(Event::create(payload::PolicyReloaded{3}));
  io.poll();

  claim_as(kOther);
  std::vector<json> events;
  framing::FrameReader reader(framing::kMaxFramePayload);
  for (auto chunk = ctx->events.read(512); !chunk.empty(); chunk = ctx->events.read(512)) {
    reader.push(chunk);
    while (auto next = reader.next_frame().value())
      events.push_back(json::parse(next->begin(), next->end()));
  }
  ASSERT_EQ(events.size(), 1u);
  // Only event 3 reaches the next administrator, read back through the same 512-byte chunking.
  EXPECT_EQ(events[0]["payload"]["entry_count"], 3);
  // Cancelling and then polling lets the forwarder finish before the fixture is torn down.
  forwarder.cancel();
  io.poll();
}

TEST_F(BleServerTest, PeerChangeDropsPartialFrameAndReplies) {
  claim_as(kAdmin);
  // claim_as reads the reply to the second claim, so only the health reply below is left unread.
  claim_as(kAdmin);
  write(request(3, "health"), kAdmin);  // a reply kAdmin has not read
  const Bytes partial = request(4, "health");
  // These five bytes, the two-byte prefix and three payload bytes, stay buffered.
  write(Bytes(partial.begin(), partial.begin() + 5), kAdmin);
  // The other phone's complete request is read on its own, not joined.
  write(request(5, "health"), kOther);
  // kOther's write starts a new session, discarding kAdmin's partial frame and unread reply, so
  // only id 5 is read.
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 5);
  EXPECT_EQ(got[0]["error"]["code"], "permission_denied");
  // The rest of kAdmin's partial frame is garbage now, not a request.
  write(Bytes(partial.begin() + 5, partial.end()), kAdmin);
  // Whatever the leftover bytes produce, it is never an answer to request 4.
  for (const auto& r : replies()) EXPECT_NE(r["id"], 4);
}

// A write's frames and replies stay with the phone that wrote them while the
// administrator's first claim is still being saved: another phone writing in
// that window neither gets its frames handled as the administrator's nor
// reads the administrator's reply, and neither does the administrator's own
// framing error carry the old reply into the new session.
TEST_F(BleServerTest, OverlappingWritesKeepTheirOwnPeerAndReplies) {
  struct Case {
    const char* name;
    std::vector<std::pair<PeerIdentity, Bytes>> in_window;  // written while the save is held
    std::vector<json> replies_after;  // what the slot's phone then reads
  };
  // This is the refusal kOther gets for factory_reset, where 3 is its request's id.
  const json refused = error_reply(3, "permission_denied", "peer is not the admin");
  // Each case writes in the window while the administrator's claim waits on the held pool thread.
  // The first shows kOther's own claim and reset answered as kOther's. The others expect nothing
  // for the slot's phone.
  const std::vector<Case> cases = {
      {"an empty write, then claim and factory_reset in one write",
       {{kOther, Bytes{}},
        {kOther, concat({request(2, "claim", {{"device_name", "B"}}), request(3, "factory_reset")})}},
       {error_reply(2, "already_claimed", "device already claimed"), refused}},
      {"an empty write", {{kOther, Bytes{}}}, {}},
      {"the administrator's own framing error", {{kAdmin, Bytes{0x01, 0x40}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record path named after each case makes every case start unclaimed.
    make_context(dir.path() / c.name / "admin.toml");
    kelvarin_testsupport::LogCapture logs;

    // The pool's one thread waits at the gate, so the claim's save waits too.
    std::promise<void> gate;
    // Open sets the promise only once. Its destructor opens the gate if an assertion returns
    // early, so the pool thread is not left blocked and the fixture's join can finish.
    struct Open {
      std::promise<void>& gate;
      bool opened = false;
      void operator()() {
        if (!opened) gate.set_value();
        opened = true;
      }
      ~Open() { (*this)(); }
    } open_gate{gate};
    boost::asio::post(pool, [held = gate.get_future()] { held.wait(); });

    std::size_t running = 0;
    auto spawn_write = [&](const Bytes& bytes, const PeerIdentity& peer) {
      ++running;
      boost::asio::co_spawn(io, server::handle_write(ctx, bytes, peer),
                            [&](std::exception_ptr) { --running; });
    };
    spawn_write(request(1, "claim", {{"device_name", "A"}}), kAdmin);
    // This log line shows the claim has been decoded and is waiting for its save.
    ASSERT_TRUE(kelvarin_testsupport::run_until(io, [&] {
      return logs.contains("BLE RPC received peer=AA:BB:CC:DD:EE:01 id=1 method=\"claim\"");
    }));
    for (const auto& [peer, bytes] : c.in_window) {
      // Each window write runs until its chunk-arrival log appears, so the writes start in order.
      const auto before = logs.count("BLE request chunk arrived");
      spawn_write(bytes, peer);
      ASSERT_TRUE(kelvarin_testsupport::run_until(
          io, [&] { return logs.count("BLE request chunk arrived") > before; }));
    }
    // Everything in the window has run as far as it can.
    io.restart();
    while (io.poll() > 0) {
    }
    // The save is still held, so the claim is not visible yet.
    EXPECT_FALSE(machine->is_claimed());
    open_gate();
    ASSERT_TRUE(kelvarin_testsupport::run_until(io, [&] { return running == 0; }));

    // The administrator is the first claimer, and stays so.
    const auto token = machine->current_http_token();
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(machine->authorize(kAdmin));
    // No unbond was queued, so kOther's factory_reset did not run as the administrator's.
    EXPECT_FALSE(unbond_rx->try_receive().has_value());
    // Nothing the slot's phone can read carries the administrator's record.
    const auto got = replies();
    EXPECT_EQ(got, c.replies_after);
    for (const auto& reply : got) EXPECT_EQ(reply.dump().find(*token), std::string::npos);
    // factory_reset shows up in the log only when the window wrote it, and then only as kOther's
    // request 3.
    EXPECT_EQ(logs.count("method=\"factory_reset\""), c.replies_after.empty() ? 0u : 1u);
    EXPECT_EQ(logs.count("peer=AA:BB:CC:DD:EE:02 id=3 method=\"factory_reset\""),
              c.replies_after.empty() ? 0u : 1u);
    // The reply to kAdmin's claim is dropped because its session ended in the window; ok=true
    // shows the claim itself succeeded.
    EXPECT_TRUE(logs.contains(
        "BLE reply dropped; the session of its request has ended peer=AA:BB:CC:DD:EE:01 id=1 "
        "ok=true"));

    // The administrator lost its reply and asks again: the same record.
    const json again = claim_as(kAdmin);
    // Asking again returns the saved record, with name A and the same token, rather than making a
    // new claim.
    EXPECT_EQ(again["result"]["http_token"], *token);
    EXPECT_EQ(again["result"]["device_name"], "A");
  }
}

// The reader and the peer slot are unguarded loop-thread state: a write
// handled on any other thread must stop the daemon rather than race.
TEST_F(BleServerTest, SessionStateTouchedFromASecondThreadAborts) {
  if (!kelvarin_util::runtime::thread_checks_enabled())
    GTEST_SKIP() << "built without thread checks (NDEBUG set, KELVARIN_THREAD_CHECKS off)";
  // The threadsafe style re-runs the test binary for the death test, so the child builds its own
  // fixture.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  TmpdirScope child_scratch;  // the child's fixture makes its files in here
  claim_as(kAdmin);  // this thread owns the session state from now on
  EXPECT_DEATH(std::thread([&] {
                 boost::asio::io_context other;
                 // The write runs on a new thread with its own io_context, so the loop-thread
                 // check aborts the process with this message.
                 run_coroutine(other, server::handle_write(ctx, request(3, "health"), kAdmin));
               }).join(),
               "BLE request session state touched off the loop thread operation=handle_write");
}

TEST_F(BleServerTest, RefusedRequestsRunNoOperation) {
  // Before the claim the administrator is refused, and afterwards kOther is; none of these three
  // calls reaches the service.
  call(3, "stop_current", kAdmin, json::object());
  claim_as(kAdmin);
  call(3, "stop_current", kOther, json::object());
  call(3, "launch", kOther, {{"id", "x"}});
  EXPECT_TRUE(service->calls.empty());
  call(3, "stop_current", kAdmin, json::object());
  EXPECT_EQ(service->operations(), std::vector<std::string>{"stop_current"});
}

TEST_F(BleServerTest, OversizedReplyBecomesAnError) {
  // A 70000-character string makes the serialized reply too large for one frame, so push_response
  // queues an internal error for id 42 instead.
  kelvarin_api::commands::ResultValue big(json(std::string(70000, 'x')));
  server::push_response(ctx->response, protocol::RpcResponse{42, big});
  EXPECT_EQ(replies(), std::vector<json>{error_reply(42, "internal",
                                                      "reply too large for one BLE frame")});
}

TEST_F(BleServerTest, UnbondWaitsForRoomAndSkipsBadAddresses) {
  kelvarin_testsupport::LogCapture logs;
  // An unparsable address is logged and skipped; it is neither queued nor added to the pending
  // list.
  run_coroutine(io, server::request_unbond(ctx, "not an address"));
  EXPECT_TRUE(logs.contains("Could not parse admin identity address"));
  // Four addresses fill the four-slot queue.
  for (int i = 0; i < 4; ++i)
    run_coroutine(io, server::request_unbond(ctx, "AA:BB:CC:DD:EE:0" + std::to_string(i)));
  // The fifth waits until the worker takes one; it is on the list already.
  bool done = false;
  boost::asio::co_spawn(io, server::request_unbond(ctx, "AA:BB:CC:DD:EE:09"),
                        [&](std::exception_ptr) { done = true; });
  // The fifth address is written to the pending list before its send waits for room.
  kelvarin_testsupport::run_until(io, [&] {
    auto l = ctx->pending.list();
    return l && l->size() == 5;
  });
  EXPECT_FALSE(done);
  // Taking one address frees a slot and lets the waiting send finish.
  EXPECT_EQ(unbond_rx->try_receive(), "AA:BB:CC:DD:EE:00");
  ASSERT_TRUE(kelvarin_testsupport::run_until(io, [&] { return done; }));
  // The queue holds four again: 01, 02, 03 and 09.
  EXPECT_EQ(unbond_rx->size(), 4u);
  unbond_rx->close();
  // With the receiver closed the send fails, and the failure is logged with the peer rather than
  // raised.
  run_coroutine(io, server::request_unbond(ctx, "AA:BB:CC:DD:EE:0A"));
  EXPECT_TRUE(logs.contains(
      "unbond channel closed; BlueZ bond not removed after factory_reset peer=AA:BB:CC:DD:EE:0A"));
}

}  // namespace
