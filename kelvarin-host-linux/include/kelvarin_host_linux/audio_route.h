#pragma once
// Moving the default audio output to the external display's sink while it is docked, and back.
// The PipeWire graph is read with `pw-dump`, the default is changed with `wpctl set-default`.
//
// The sink that was the default before the first routing is remembered by its node name, not
// its object id: PipeWire hands a freed id to the next new object, so an id saved at docking
// may name another sink by the time of `restore`. `restore` looks the name up afresh.
//
// With a `SinkMemory`, the remembered name also outlives the daemon: it is saved there when it
// is first remembered and cleared when `restore` takes it, and a router that has nothing in
// memory reads it from there once (at its first routing or restore), so the first restore after
// a crash while docked still puts the earlier default back.
//
// Threading: operations are awaited on the loop; the tools run on the pool, each with a time
// limit (5 s; a stopped sound server would otherwise hang the docking manager, which calls
// these under its own lock). One asynchronous lock guards the remembered sink; routing holds
// it across its `wpctl` run. Neither operation fails: each logs what happened and returns.
// Log target "kelvarin_host_linux::audio_route".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_host_linux/process/environment.h"
#include "kelvarin_util/runtime/async_mutex.h"

namespace kelvarin_host_linux::audio_route {

inline constexpr std::chrono::milliseconds kToolTimeout{5'000};
// pw-dump prints the whole graph; a busy one runs to several MiB.
inline constexpr std::size_t kMaxDump = 16u << 20;

// One audio sink of the graph.
struct SinkNode {
  std::string name;  // "node.name", empty when absent
  std::uint32_t id = 0;
  bool is_external = false;  // an HDMI or DisplayPort output
  friend bool operator==(const SinkNode&, const SinkNode&) = default;
};

struct PwGraph {
  std::vector<SinkNode> sinks;              // document order
  std::optional<std::string> default_sink;  // node name of the current default sink
};

// Reads pw-dump's output; the error is the JSON reader's text.
std::expected<PwGraph, std::string> read_pw_dump(std::string_view text);

// Whether a sink with these properties belongs to an HDMI or DisplayPort output.
bool is_external_sink(std::string_view name, std::string_view description,
                      std::string_view alsa_path);

class AudioRouter {
 public:
  virtual ~AudioRouter() = default;
  // Makes the external display's sink the default, remembering the earlier default the first
  // time.
  virtual boost::asio::awaitable<void> route_to_external() = 0;
  // Puts the remembered default back, once.
  virtual boost::asio::awaitable<void> restore() = 0;
};

// Where the remembered sink's node name is kept across runs. Both are called on the pool and
// must not fail loudly: `load` answers none when nothing (or nothing readable) is kept, `save`
// with none clears it.
struct SinkMemory {
  std::function<std::optional<std::string>()> load;
  std::function<void(const std::optional<std::string>&)> save;
};

class PipeWireAudioRouter final : public AudioRouter {
 public:
  // `env` is the tools' whole environment (PATH, and where PipeWire listens).
  PipeWireAudioRouter(boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
                      process::Environment env = process::current_environment(),
                      std::optional<SinkMemory> memory = std::nullopt);

  boost::asio::awaitable<void> route_to_external() override;
  boost::asio::awaitable<void> restore() override;

  // The remembered sink's node name, if any.
  boost::asio::awaitable<std::optional<std::string>> previous_default();

 private:
  // The graph, or none (after logging why) when pw-dump is unavailable or unreadable.
  boost::asio::awaitable<std::optional<PwGraph>> dump();
  boost::asio::awaitable<bool> set_default(std::uint32_t id);
  // With the lock held: reads the kept name once, when nothing is remembered.
  boost::asio::awaitable<void> load_kept();
  boost::asio::awaitable<void> keep(std::optional<std::string> name);

  boost::asio::any_io_executor pool_;
  process::Environment env_;
  kelvarin_util::runtime::AsyncMutex lock_;
  std::optional<std::string> previous_default_;
  std::optional<SinkMemory> memory_;
  bool loaded_ = false;
};

}  // namespace kelvarin_host_linux::audio_route
