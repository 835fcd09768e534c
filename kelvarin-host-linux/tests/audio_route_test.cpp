/*
 * Tests PipeWire audio routing at two levels: parsing pw-dump JSON into sink nodes and a default
 * sink name, and a router that runs pw-dump and wpctl to move the default sink to an HDMI or
 * DisplayPort output and later put the old one back. Most router tests replace both programs with
 * stub scripts on PATH, and their recorded argv shows which node id wpctl was told to make the
 * default. The saved sink is kept by name, not id, so a restore looks it up in a fresh dump. A
 * SinkMemory lets that name outlive one router. The last test runs the same flow against a live
 * sound server and skips itself when none can start.
 */
#include "kelvarin_host_linux/audio_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/sound_server.h"
#include "kelvarin_testsupport/stubs.h"

namespace {

namespace route = kelvarin_host_linux::audio_route;
using kelvarin_testsupport::run_coroutine;
using kelvarin_testsupport::stubs::StubDir;
using route::SinkNode;
using testing::ElementsAre;
using testing::HasSubstr;

// A pw-dump document: the given nodes and one metadata object naming the default sink.
std::string dump(const std::vector<std::string>& nodes, const std::string& default_sink = "") {
  // Each node is followed by a comma, so the metadata object that closes the array keeps the JSON
  // valid even with no nodes. An empty default_sink leaves the metadata list empty rather than
  // naming an empty sink.
  std::string text = "[";
  for (const auto& node : nodes) text += node + ",";
  text += R"({"id": 30, "type": "PipeWire:Interface:Metadata", "metadata": [)";
  if (!default_sink.empty())
    text += R"({"subject": 0, "key": "default.audio.sink", "value": {"name": ")" + default_sink +
            R"("}})";
  text += "]}]";
  return text;
}

// extra is spliced in right after node.name inside props, so it must begin with a comma, as the
// api.alsa.path extras below do. sink(57, "tv") gives an Audio/Sink node with id 57 named tv.
std::string sink(unsigned id, const std::string& name, const std::string& extra = "") {
  return R"({"id": )" + std::to_string(id) +
         R"(, "type": "PipeWire:Interface:Node", "info": {"props": {"media.class": "Audio/Sink", "node.name": ")" +
         name + "\"" + extra + "}}}";
}

TEST(AudioRouteDump, SinksAndTheDefault) {
  const std::string text = R"([
    {"id": 40, "info": {"props": {"media.class": "Audio/Sink", "node.name": "speakers",
                                  "node.description": "Built-in Audio Analog Stereo"}}},
    {"id": 41, "info": {"props": {"media.class": "Audio/Sink", "node.name": "a",
                                  "node.description": "HDA Intel PCH HDMI 0 Output"}}},
    {"id": 42, "info": {"props": {"media.class": "Audio/Sink", "node.name": "b",
                                  "api.alsa.path": "hdmi:0"}}},
    {"id": 43, "info": {"props": {"media.class": "Audio/Sink", "node.name": "DP-out.DisplayPort"}}},
    {"id": 44, "info": {"props": {"media.class": "Audio/Sink",
                                  "node.name": "alsa_output.usb-Display-Port-Adapter"}}},
    {"id": 45, "info": {"props": {"media.class": "Audio/Sink", "node.name": 7,
                                  "node.description": ["hdmi"]}}},
    {"id": 46, "info": {"props": {"media.class": "Audio/Source", "node.name": "hdmi-mic"}}},
    {"id": 47, "info": {"props": {"media.class": "Stream/Output/Audio", "node.name": "hdmi-s"}}},
    {"info": {"props": {"media.class": "Audio/Sink", "node.name": "no-id-hdmi"}}},
    {"id": null, "info": {"props": {"media.class": "Audio/Sink", "node.name": "null-id"}}},
    {"id": 48, "info": {"props": {}}},
    {"id": 49, "info": null},
    {"id": 50, "type": "PipeWire:Interface:Metadata", "metadata": [
      {"key": "default.audio.sink", "value": {"name": "speakers"}},
      {"key": "default.audio.source", "value": {"name": "mic"}},
      {"key": "default.audio.sink", "value": {"name": "b"}},
      {"key": "default.audio.sink", "value": "not an object"}
    ]},
    {"id": 51, "type": "Other", "metadata": [
      {"key": "default.audio.sink", "value": {"name": "ignored"}}]}
  ])";
  auto graph = route::read_pw_dump(text);
  ASSERT_TRUE(graph.has_value()) << graph.error();
  // Only Audio/Sink nodes that have an id are kept, in dump order. The source, the stream, the
  // nodes with a missing or null id, and the nodes with empty props or null info are all dropped.
  // The flag is true when HDMI or DisplayPort, also spelled Display-Port, shows in the description
  // (41), the ALSA path (42) or the name (43, 44). Node 45 keeps its id, but its non-string name
  // and description read as empty and not external.
  EXPECT_THAT(graph->sinks,
              ElementsAre(SinkNode{"speakers", 40, false}, SinkNode{"a", 41, true},
                          SinkNode{"b", 42, true}, SinkNode{"DP-out.DisplayPort", 43, true},
                          SinkNode{"alsa_output.usb-Display-Port-Adapter", 44, true},
                          SinkNode{"", 45, false}));
  // Only objects of type PipeWire:Interface:Metadata are read, and among their default.audio.sink
  // entries with an object value the last one wins. Here speakers is overridden by b, the later
  // string value is skipped and the Other object is never read.
  EXPECT_EQ(graph->default_sink, "b");
}

TEST(AudioRouteDump, WrongTypesMakeTheDocumentUnreadable) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case breaks the expected shape in one place, and the error names the type wanted there.
  // The cases are a number where an object was due, an id above the u32 range (4294967296 is
  // 2^32), props as an array instead of a map, a null type, and a top-level object instead of a
  // sequence. The truncated "[" only has to fail, since an empty substring matches any message.
  const std::vector<Case> cases = {
      {"[1]", "struct RawPwObject"},
      {R"([{"id": 4294967296}])", "u32"},
      {R"([{"id": 1, "info": 5}])", "struct RawPwInfo"},
      {R"([{"id": 1, "info": {"props": []}}])", "map"},
      {R"([{"id": 1, "metadata": [3]}])", "struct RawMetadataEntry"},
      {R"([{"type": null}])", "string"},
      {R"({"id": 1})", "sequence"},
      {"[", ""},
  };
  for (const auto& c : cases) {
    auto graph = route::read_pw_dump(c.text);
    ASSERT_FALSE(graph.has_value()) << c.text;
    EXPECT_THAT(graph.error(), HasSubstr(c.error)) << c.text;
  }
}

class AudioRouterTest : public testing::Test {
 protected:
  // Every test starts with a wpctl stub that succeeds silently, so each set-default call is only
  // recorded. Tests that need pw-dump write that stub themselves.
  void SetUp() override { stubs.write_stub("wpctl", {}); }
  route::PipeWireAudioRouter router() {
    // PATH is built from the stub directory alone, so the router can reach only the stubbed
    // pw-dump and wpctl.
    return route::PipeWireAudioRouter(io.get_executor(), pool.get_executor(),
                                      {{"PATH", stubs.path_with_stubs("")}});
  }
  // Records build up over the whole test, so this returns every set-default target so far, in
  // order. Any other wpctl subcommand fails the test.
  std::vector<std::string> wpctl_ids() {
    std::vector<std::string> ids;
    for (const auto& record : stubs.records("wpctl")) {
      EXPECT_EQ(record.argv.at(1), "set-default");
      ids.push_back(record.argv.at(2));
    }
    return ids;
  }

  StubDir stubs;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  kelvarin_testsupport::LogCapture logs;
};

TEST_F(AudioRouterTest, RoutesOnceAndRestoresTheSinkByName) {
  auto r = router();
  stubs.write_stub("pw-dump", {.stdout_text = dump({sink(48, "speakers"),
                                                    sink(57, "tv", R"(, "api.alsa.path": "hdmi:0")"),
                                                    sink(58, "hdmi-2")},
                                                   "speakers")});
  // Both tv, through its hdmi:0 ALSA path, and hdmi-2 are external. Node 57 is the one chosen, and
  // wpctl is run once.
  run_coroutine(io, r.route_to_external());
  EXPECT_THAT(wpctl_ids(), ElementsAre("57"));
  // The previous default is remembered by its name, not by its id 48.
  EXPECT_EQ(run_coroutine(io, r.previous_default()), "speakers");
  EXPECT_TRUE(logs.contains(
      "info [kelvarin_host_linux::audio_route] Routed audio to external display sink=tv"));

  // Already the default: nothing runs, nothing changes.
  stubs.write_stub("pw-dump",
                   {.stdout_text = dump({sink(48, "speakers"), sink(57, "tv HDMI")}, "tv HDMI")});
  run_coroutine(io, r.route_to_external());
  EXPECT_THAT(wpctl_ids(), ElementsAre("57"));
  EXPECT_EQ(run_coroutine(io, r.previous_default()), "speakers");

  // Another routing with a different default keeps the first saved sink.
  stubs.write_stub("pw-dump", {.stdout_text = dump({sink(49, "usb"), sink(57, "tv HDMI")}, "usb")});
  // wpctl runs again for 57 here, as the ids checked after the restore show, but the saved name is
  // not overwritten with usb.
  run_coroutine(io, r.route_to_external());
  EXPECT_EQ(run_coroutine(io, r.previous_default()), "speakers");

  // The speakers came back under a new id, and their old id went to a new sink.
  stubs.write_stub("pw-dump", {.stdout_text = dump({sink(48, "headset"), sink(63, "speakers"),
                                                    sink(57, "tv HDMI")},
                                                   "tv HDMI")});
  // The restore looks speakers up by name in this dump and finds id 63. The saved id 48 would now
  // point at headset.
  run_coroutine(io, r.restore());
  EXPECT_THAT(wpctl_ids(), ElementsAre("57", "57", "63"));
  EXPECT_TRUE(logs.contains("Restored default audio sink sink=speakers sink_id=63"));
  // A successful restore clears the saved name, which is why the second restore below finds
  // nothing to do.
  EXPECT_EQ(run_coroutine(io, r.previous_default()), std::nullopt);
  run_coroutine(io, r.restore());
  EXPECT_EQ(wpctl_ids().size(), 3u) << "a second restore does nothing";
}

// The remembered sink outlives the router that saved it (a daemon killed while docked): the
// next router puts it back at its first restore, and only once.
TEST_F(AudioRouterTest, AKeptSinkIsRestoredByTheNextRouter) {
  std::optional<std::string> kept;
  int loads = 0;
  // Each call builds a fresh SinkMemory over the same kept variable, the way two routers in a row
  // would share one stored value. loads counts the reads.
  auto memory = [&] {
    return route::SinkMemory{[&] {
                               ++loads;
                               return kept;
                             },
                             [&](const std::optional<std::string>& name) { kept = name; }};
  };
  kelvarin_host_linux::process::Environment env{{"PATH", stubs.path_with_stubs("")}};
  {
    route::PipeWireAudioRouter first(io.get_executor(), pool.get_executor(), env, memory());
    stubs.write_stub("pw-dump", {.stdout_text = dump({sink(48, "speakers"),
                                                      sink(57, "tv", R"(, "api.alsa.path": "hdmi:0")")},
                                                     "speakers")});
    run_coroutine(io, first.route_to_external());
    // Routing writes the old default through the memory's second function straight away, not only
    // at restore.
    EXPECT_EQ(kept, "speakers");
  }
  route::PipeWireAudioRouter second(io.get_executor(), pool.get_executor(), env, memory());
  // Docked again after the restart: the default is the TV already, the kept sink stays.
  stubs.write_stub("pw-dump",
                   {.stdout_text = dump({sink(50, "speakers"), sink(57, "tv HDMI")}, "tv HDMI")});
  // The TV is already the default, so no wpctl call is made and the kept name is not replaced.
  run_coroutine(io, second.route_to_external());
  EXPECT_EQ(kept, "speakers");
  run_coroutine(io, second.restore());
  // Only two set-default calls are made: 57 by the first router and 50 at the restore, found by
  // name in the new dump.
  EXPECT_THAT(wpctl_ids(), ElementsAre("57", "50"));
  EXPECT_TRUE(logs.contains("Restored default audio sink sink=speakers sink_id=50"));
  // The restore writes nullopt back, so a later router would find nothing to restore.
  EXPECT_EQ(kept, std::nullopt);
  run_coroutine(io, second.restore());
  EXPECT_EQ(wpctl_ids().size(), 2u);
  EXPECT_EQ(loads, 2) << "read once per router";
  pool.join();
}

TEST_F(AudioRouterTest, FailuresLeaveTheDefaultAlone) {
  auto r = router();
  // A non-zero exit is enough to skip routing, even with a usable dump on stdout.
  stubs.write_stub("pw-dump", {.exit_code = 1, .stdout_text = dump({sink(57, "hdmi")})});
  run_coroutine(io, r.route_to_external());
  EXPECT_TRUE(logs.contains("pw-dump unavailable; skipping audio routing"));

  stubs.write_stub("pw-dump", {.stdout_text = "[1]"});
  run_coroutine(io, r.route_to_external());
  EXPECT_TRUE(logs.contains("Failed to parse pw-dump output error="));

  stubs.write_stub("pw-dump", {.stdout_text = dump({sink(48, "speakers")}, "speakers")});
  // Cleared so the next check can only match a message from the following run.
  logs.clear();
  run_coroutine(io, r.route_to_external());
  EXPECT_TRUE(logs.contains("No HDMI/DisplayPort audio sink found; leaving default unchanged"));
  // No routing has happened yet in this test, so wpctl was never called.
  EXPECT_TRUE(stubs.records("wpctl").empty());

  // Without a known default the external sink still becomes the default; nothing to restore.
  stubs.write_stub("pw-dump", {.stdout_text = dump({sink(48, "speakers"), sink(57, "hdmi")})});
  run_coroutine(io, r.route_to_external());
  EXPECT_THAT(wpctl_ids(), ElementsAre("57"));
  // Nothing was saved when there was no default, so the restore makes no call.
  run_coroutine(io, r.restore());
  EXPECT_THAT(wpctl_ids(), ElementsAre("57"));

  // A failed wpctl still saves the previous default, and restore tries it.
  stubs.write_stub("wpctl", {.exit_code = 1});
  stubs.write_stub("pw-dump",
                   {.stdout_text = dump({sink(48, "speakers"), sink(57, "hdmi")}, "speakers")});
  run_coroutine(io, r.route_to_external());
  EXPECT_TRUE(logs.contains("Failed to set external audio sink as default sink=hdmi"));
  EXPECT_EQ(run_coroutine(io, r.previous_default()), "speakers");
  // The restore resolves speakers to 48 in the current dump and tries it. Even though wpctl fails
  // again, the saved name is dropped afterwards.
  run_coroutine(io, r.restore());
  EXPECT_TRUE(logs.contains("Failed to restore default audio sink sink=speakers sink_id=48"));
  EXPECT_EQ(run_coroutine(io, r.previous_default()), std::nullopt);

  // A saved sink that has gone is reported, not guessed.
  stubs.write_stub("wpctl", {});
  // This run still sees the dump with speakers as the default, so speakers is saved again before
  // the next dump loses it.
  run_coroutine(io, r.route_to_external());
  stubs.write_stub("pw-dump", {.stdout_text = dump({sink(57, "hdmi")}, "hdmi")});
  const auto runs = stubs.records("wpctl").size();
  run_coroutine(io, r.restore());
  EXPECT_TRUE(logs.contains("Failed to restore default audio sink sink=speakers error=sink not found"));
  // When the name is missing from the dump, no wpctl run is made at all.
  EXPECT_EQ(stubs.records("wpctl").size(), runs);
  pool.join();
}

// Against a real PipeWire: a second null sink that looks like an HDMI output.
TEST(AudioRouteReal, MovesTheDefaultToTheHdmiSinkAndBack) {
  kelvarin_testsupport::sound::SoundServer server;
  if (auto why = server.start()) GTEST_SKIP() << "no PipeWire for this test: " << *why;
  // The null sink's description contains HDMI, which is what the parser takes as an external
  // output.
  ASSERT_TRUE(server.shell(
      "pactl load-module module-null-sink sink_name=kelvarin_hdmi "
      "sink_properties=device.description=HDMI_Output"));
  auto default_is = [&](const std::string& name) {
    return server.shell("wpctl inspect @DEFAULT_AUDIO_SINK@ | grep -q 'node.name = \"" + name +
                        "\"'");
  };
  // The new sink must be in the graph before routing looks for it.
  ASSERT_TRUE(kelvarin_testsupport::wait_until(
      [&] { return server.shell("pw-dump | grep -q kelvarin_hdmi"); }, std::chrono::seconds(20)));
  // The starting default is the server's own sink, kelvarin_test_sink, which the restore must
  // bring back.
  ASSERT_TRUE(default_is("kelvarin_test_sink"));

  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  kelvarin_host_linux::process::Environment env{{"PATH", "/usr/bin:/bin"}};
  // The server's client variables are added on top of the plain PATH, so the spawned pw-dump and
  // wpctl talk to this server.
  for (const auto& [name, value] : server.client_env()) env[name] = value;
  route::PipeWireAudioRouter r(io.get_executor(), pool.get_executor(), env);
  run_coroutine(io, r.route_to_external());
  // The new default is polled for through repeated wpctl inspect runs, for up to twenty seconds.
  EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return default_is("kelvarin_hdmi"); },
                                               std::chrono::seconds(20)));
  EXPECT_EQ(run_coroutine(io, r.previous_default()), "kelvarin_test_sink");
  run_coroutine(io, r.restore());
  EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return default_is("kelvarin_test_sink"); },
                                               std::chrono::seconds(20)));

  // Routed by one router that then goes away without restoring (a daemon killed while docked);
  // the next one, given the same memory, puts the analog sink back.
  std::optional<std::string> kept;
  auto memory = [&] {
    return route::SinkMemory{[&] { return kept; },
                             [&](const std::optional<std::string>& name) { kept = name; }};
  };
  {
    // The default is kelvarin_test_sink again at this point, so kept takes that name. The router
    // then goes out of scope without restoring.
    route::PipeWireAudioRouter crashed(io.get_executor(), pool.get_executor(), env, memory());
    run_coroutine(io, crashed.route_to_external());
    ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return default_is("kelvarin_hdmi"); },
                                                 std::chrono::seconds(20)));
  }
  route::PipeWireAudioRouter restarted(io.get_executor(), pool.get_executor(), env, memory());
  // The fresh router reads kept and restores by name, with no routing of its own first.
  run_coroutine(io, restarted.restore());
  EXPECT_TRUE(kelvarin_testsupport::wait_until([&] { return default_is("kelvarin_test_sink"); },
                                               std::chrono::seconds(20)));
  EXPECT_EQ(kept, std::nullopt);
  pool.join();
}

}  // namespace
