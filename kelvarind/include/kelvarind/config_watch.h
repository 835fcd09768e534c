// Watching the configuration file for changes.
//
// The watcher follows the file's directory (not its subdirectories) through
// inotify and sends one ReloadSignal for every notification that creates or
// modifies the configuration file: content written, attributes changed, a
// file created or moved onto its name (how editors save). Removing the file,
// moving it away and changes to other files of the directory send nothing.
// The main loop drains the signals and reloads (service.h).
//
// Threading contract: the watcher reads inotify on the loop thread; create
// and destroy it there. Destroying it ends the watch.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kelvarin_util/runtime/queue.h"

namespace kelvarind::config_watch {

struct ReloadSignal {};

using ReloadSender = kelvarin_util::runtime::QueueSender<ReloadSignal>;
using ReloadReceiver = kelvarin_util::runtime::QueueReceiver<ReloadSignal>;

// Which step of the set-up failed; each is logged by the service with its
// own warning and the daemon then runs without automatic reload.
enum class SetupStep : std::uint8_t {
  CreateWatcher,   // inotify could not be created
  NoParent,        // the path has no parent directory
  WatchDirectory,  // the directory could not be watched
};

struct SetupError {
  SetupStep step;
  std::string error;  // the system error's text; empty for NoParent
};

// The configuration path in the form that notifications are compared with:
// absolute (a relative path joined to the current directory), with "." and
// repeated separators removed.
std::filesystem::path absolute_form(const std::filesystem::path& config_path);

// Whether one inotify record (its mask and file name within the watched
// directory) asks for a reload of the file named `config_name`.
bool asks_for_reload(std::uint32_t mask, std::string_view name, std::string_view config_name);

class ConfigWatcher {
 public:
  // Starts watching the directory of `config_path`; every matching change
  // sends one signal on `signals` (a closed queue is ignored).
  static std::expected<std::unique_ptr<ConfigWatcher>, SetupError> start(
      boost::asio::any_io_executor loop, const std::filesystem::path& config_path,
      ReloadSender signals);

  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // The absolute configuration path being watched.
  const std::filesystem::path& config_path() const;

  struct State;  // shared with the watch task

 private:
  explicit ConfigWatcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kelvarind::config_watch
