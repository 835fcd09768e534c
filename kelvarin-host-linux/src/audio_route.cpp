/*
 * Reads PipeWire's object graph from `pw-dump` JSON, finds its audio sinks and the current default
 * sink, and makes an HDMI/DisplayPort sink the default with `wpctl`. Parsing goes from
 * read_pw_dump down through read_object to read_info/read_props and read_entry, producing a
 * PwGraph of SinkNodes flagged by is_external_sink. PipeWireAudioRouter runs every tool and every
 * memory call on the pool executor. route_to_external remembers the sink that was default before
 * it, and restore later sets that sink back by name. The remembered name lives in
 * previous_default_ under lock_, and may be persisted through the optional SinkMemory load/save
 * callbacks.
 */
#include "kelvarin_host_linux/audio_route.h"

#include <array>

#include "device_tool.h"
#include "kelvarin_api/strict_json.h"
#include "kelvarin_host_linux/command.h"
#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/blocking.h"

namespace kelvarin_host_linux::audio_route {
namespace {

namespace sj = kelvarin_api::strict_json;

const kelvarin_util::log::Target& route_log() {
  static const kelvarin_util::log::Target target("kelvarin_host_linux::audio_route");
  return target;
}

// Holds only the string-valued props that routing needs; `empty` records whether the props map had
// no members at all, and read_pw_dump skips an object whose props are empty.
struct Properties {
  std::optional<std::string> media_class;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> alsa_path;
  bool empty = true;
};

// A non-object is an error, but unknown keys and known keys with non-string values are passed over
// without error.
sj::Result<Properties> read_props(const sj::Value& value) {
  if (!value.is_object()) return std::unexpected(sj::invalid_type(value, "a map"));
  Properties props;
  props.empty = value.members().empty();
  for (const auto& [key, v] : value.members()) {
    if (!v.is_string()) continue;
    if (key == "media.class")
      props.media_class = v.as_string();
    else if (key == "node.name")
      props.name = v.as_string();
    else if (key == "node.description")
      props.description = v.as_string();
    else if (key == "api.alsa.path")
      props.alsa_path = v.as_string();
  }
  return props;
}

sj::Result<Properties> read_info(const sj::Value& value) {
  static constexpr std::array<sj::Field, 1> kFields = {{{"props", sj::Presence::Defaulted}}};
  static const sj::RecordShape kInfo{"struct RawPwInfo", kFields};
  Properties props;
  // Only the "props" member of "info" is read; if the callback never runs, props keeps empty =
  // true, so read_pw_dump skips the object.
  auto read = sj::read_record(value, kInfo, [&](std::size_t, const sj::Value& v) -> sj::Status {
    return sj::assign(read_props(v), props);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return props;
}

struct MetadataEntry {
  std::string key;
  sj::Value value;
};

sj::Result<MetadataEntry> read_entry(const sj::Value& value) {
  static constexpr std::array<sj::Field, 2> kFields = {
      {{"key", sj::Presence::Defaulted}, {"value", sj::Presence::Defaulted}}};
  static const sj::RecordShape kEntry{"struct RawMetadataEntry", kFields};
  MetadataEntry entry;
  // Field 0 is "key" and must be a string; "value" is kept as a raw sj::Value because its shape
  // depends on the key, and only default.audio.sink values are looked into.
  auto read = sj::read_record(value, kEntry, [&](std::size_t field, const sj::Value& v) {
    if (field == 0) return sj::assign(sj::read_string(v), entry.key);
    entry.value = v;
    return sj::Status{};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return entry;
}

struct PwObject {
  std::optional<std::uint32_t> id;
  std::string type;
  std::optional<Properties> props;
  std::vector<MetadataEntry> metadata;
};

sj::Result<PwObject> read_object(const sj::Value& value) {
  static constexpr std::array<sj::Field, 4> kFields = {{
      {"id", sj::Presence::Defaulted},
      {"type", sj::Presence::Defaulted},
      {"info", sj::Presence::Defaulted},
      {"metadata", sj::Presence::Defaulted},
  }};
  static const sj::RecordShape kObject{"struct RawPwObject", kFields};
  PwObject object;
  // Field indices follow kFields: 0 id, 1 type, 2 info, and 3 (default) metadata; id and info go
  // through read_optional, so they may be absent.
  auto read = sj::read_record(value, kObject, [&](std::size_t field, const sj::Value& v) {
    switch (field) {
      case 0:
        return sj::assign(sj::read_optional(v, sj::read_u32), object.id);
      case 1:
        return sj::assign(sj::read_string(v), object.type);
      case 2:
        return sj::assign(sj::read_optional(v, &read_info), object.props);
      default:
        return sj::assign(sj::read_sequence(v, &read_entry), object.metadata);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return object;
}

// Lowercases ASCII letters only; other bytes, UTF-8 included, pass unchanged, e.g. "HDMI-A"
// becomes "hdmi-a".
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

const SinkNode* find_by_name(const PwGraph& graph, std::string_view name) {
  for (const auto& sink : graph.sinks)
    if (sink.name == name) return &sink;
  return nullptr;
}

}  // namespace

// The three fields are joined with spaces and lowercased, so a match in any one counts, e.g.
// description "Intel HDMI 3" gives "… intel hdmi 3 …", which is external.
bool is_external_sink(std::string_view name, std::string_view description,
                      std::string_view alsa_path) {
  const std::string text = lower(std::string(name) + " " + std::string(description) + " " +
                                 std::string(alsa_path));
  return text.find("hdmi") != std::string::npos || text.find("displayport") != std::string::npos ||
         text.find("display-port") != std::string::npos;
}

std::expected<PwGraph, std::string> read_pw_dump(std::string_view text) {
  auto document = sj::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto objects = sj::read_sequence(*document, &read_object);
  if (!objects) return std::unexpected(std::move(objects.error()));
  PwGraph graph;
  for (const auto& object : *objects) {
    // Every matching default.audio.sink entry overwrites default_sink, so the last one in the dump
    // wins.
    if (object.type.ends_with("Metadata")) {
      for (const auto& entry : object.metadata) {
        if (entry.key != "default.audio.sink" || !entry.value.is_object()) continue;
        for (const auto& [key, v] : entry.value.members())
          if (key == "name" && v.is_string()) graph.default_sink = v.as_string();
      }
    }
    // Metadata is read before this test, so a Metadata object without id or props still supplies
    // the default sink; a sink must have an id, non-empty props and media.class exactly
    // "Audio/Sink".
    if (!object.id || !object.props || object.props->empty) continue;
    if (object.props->media_class != "Audio/Sink") continue;
    SinkNode sink;
    // A sink without node.name gets an empty name.
    sink.name = object.props->name.value_or("");
    sink.id = *object.id;
    sink.is_external = is_external_sink(sink.name, object.props->description.value_or(""),
                                        object.props->alsa_path.value_or(""));
    graph.sinks.push_back(std::move(sink));
  }
  return graph;
}

PipeWireAudioRouter::PipeWireAudioRouter(boost::asio::any_io_executor loop,
                                         boost::asio::any_io_executor pool,
                                         process::Environment env,
                                         std::optional<SinkMemory> memory)
    : pool_(std::move(pool)),
      env_(std::move(env)),
      lock_(std::move(loop)),
      memory_(std::move(memory)) {}

// Runs at most once per router: loaded_ is set before the blocking load, so a later call never
// reloads. A stored name is adopted only when nothing is remembered yet and the name is non-empty.
// Both callers in this file hold lock_ while calling it.
boost::asio::awaitable<void> PipeWireAudioRouter::load_kept() {
  if (loaded_ || !memory_) co_return;
  loaded_ = true;
  auto kept = co_await kelvarin_util::runtime::run_blocking(pool_, memory_->load);
  if (!previous_default_ && kept && !kept->empty()) {
    route_log().info("Default audio sink saved by an earlier run sink={}", *kept);
    previous_default_ = std::move(kept);
  }
}

// Stores the name, or clears it for nullopt, through memory_->save on the pool; without memory_ it
// does nothing.
boost::asio::awaitable<void> PipeWireAudioRouter::keep(std::optional<std::string> name) {
  if (!memory_) co_return;
  auto job = [save = memory_->save, name = std::move(name)] { save(name); };
  co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
}

// A failed run, a non-zero exit or unparseable output each give nullopt after a warning, and
// callers then leave routing alone.
boost::asio::awaitable<std::optional<PwGraph>> PipeWireAudioRouter::dump() {
  auto job = [env = env_]() -> std::optional<std::string> {
    auto ran = command::run({"pw-dump"}, env, kToolTimeout, kMaxDump);
    if (!ran || !ran->success()) return std::nullopt;
    return std::move(ran->out);
  };
  auto out = co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
  if (!out) {
    route_log().warn("pw-dump unavailable; skipping audio routing");
    co_return std::nullopt;
  }
  auto graph = read_pw_dump(*out);
  if (!graph) {
    route_log().warn("Failed to parse pw-dump output error={}", graph.error());
    co_return std::nullopt;
  }
  co_return std::move(*graph);
}

// True when run_tool returns a value for the `wpctl set-default <id>` run.
boost::asio::awaitable<bool> PipeWireAudioRouter::set_default(std::uint32_t id) {
  auto job = [env = env_, id] {
    return detail::run_tool({"wpctl", "set-default", std::to_string(id)}, env, kToolTimeout)
        .has_value();
  };
  co_return co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
}

// The first external sink in dump order is chosen. If it already is the default, the method
// returns before locking, so nothing is remembered or saved. A default name that matches no listed
// sink leaves previous empty, so only the switch happens.
boost::asio::awaitable<void> PipeWireAudioRouter::route_to_external() {
  auto graph = co_await dump();
  const SinkNode* external = nullptr;
  if (graph) {
    for (const auto& sink : graph->sinks) {
      if (sink.is_external) {
        external = &sink;
        break;
      }
    }
  }
  if (!external) {
    route_log().warn("No HDMI/DisplayPort audio sink found; leaving default unchanged");
    co_return;
  }
  std::optional<std::string> previous;
  if (graph->default_sink) {
    if (const SinkNode* current = find_by_name(*graph, *graph->default_sink)) {
      if (current->id == external->id) co_return;
      previous = current->name;
    }
  }
  // The dump and sink search run before the lock; external points into graph, which lives in this
  // coroutine frame and stays valid across the awaits.
  auto guard = co_await lock_.lock();
  co_await load_kept();
  // A later routing never replaces the sink saved by an earlier one.
  if (!previous_default_ && previous) {
    previous_default_ = std::move(previous);
    co_await keep(previous_default_);
  }
  if (co_await set_default(external->id))
    route_log().info("Routed audio to external display sink={}", external->name);
  else
    route_log().warn("Failed to set external audio sink as default sink={}", external->name);
}

// The name is taken and cleared, in memory and in storage, under the lock, so a second restore
// does nothing. The lookup and switch then run outside the lock. If the sink is gone, the name is
// already dropped and is not retried.
boost::asio::awaitable<void> PipeWireAudioRouter::restore() {
  std::optional<std::string> saved;
  {
    auto guard = co_await lock_.lock();
    co_await load_kept();
    saved = std::exchange(previous_default_, std::nullopt);
    if (saved) co_await keep(std::nullopt);
  }
  if (!saved) co_return;
  // Looked up afresh: the id it had may belong to another object by now.
  auto graph = co_await dump();
  const SinkNode* sink = graph ? find_by_name(*graph, *saved) : nullptr;
  if (!sink) {
    route_log().warn("Failed to restore default audio sink sink={} error=sink not found", *saved);
    co_return;
  }
  if (co_await set_default(sink->id))
    route_log().info("Restored default audio sink sink={} sink_id={}", sink->name, sink->id);
  else
    route_log().warn("Failed to restore default audio sink sink={} sink_id={}", sink->name,
                     sink->id);
}

// Returns a copy read under lock_, so it never sees a half-done route or restore.
boost::asio::awaitable<std::optional<std::string>> PipeWireAudioRouter::previous_default() {
  auto guard = co_await lock_.lock();
  co_return previous_default_;
}

}  // namespace kelvarin_host_linux::audio_route
