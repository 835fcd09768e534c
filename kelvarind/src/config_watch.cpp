/*
 * Watches the directory that holds the config file with inotify and sends a ReloadSignal when an
 * event there names the config file or the kernel reports lost events. start opens a non-blocking
 * inotify descriptor, makes the path absolute and normal, watches its parent directory and spawns
 * read_events on the loop. The State is shared by the watcher and that coroutine, so it lives
 * until both are done. Destroying the watcher closes the stream, which ends the read coroutine
 * with operation_aborted.
 */
#include "kelvarind/config_watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <system_error>

#include "kelvarin_util/runtime/task.h"
#include "kelvarind/failure.h"
#include "kelvarind/logging.h"

namespace kelvarind::config_watch {

namespace {

// Creation, content, attributes, and a name arriving: what editors do when
// they save. Deletion and moving away are not reloads.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO;

}  // namespace

struct ConfigWatcher::State {
  State(boost::asio::any_io_executor loop, int fd, std::filesystem::path path, ReloadSender tx)
      : stream(loop, fd), config_path(std::move(path)), signals(std::move(tx)) {
    // Only the last path component is kept, because inotify names each event's file relative to
    // the watched directory.
    config_name = config_path.filename().string();
  }
  boost::asio::posix::stream_descriptor stream;
  std::filesystem::path config_path;
  std::string config_name;
  ReloadSender signals;
};

std::filesystem::path absolute_form(const std::filesystem::path& config_path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(config_path, ec);
  // If the absolute form cannot be built, the path is kept as given and only normalised; for
  // example "a/../config.toml" becomes "config.toml".
  if (ec) abs = config_path;
  return abs.lexically_normal();
}

bool asks_for_reload(std::uint32_t mask, std::string_view name, std::string_view config_name) {
  if ((mask & IN_Q_OVERFLOW) != 0) return true;  // changes were lost: read the file again
  if ((mask & kWatchMask) == 0) return false;
  // An event without a name, such as one about the directory itself, cannot match. For example,
  // IN_MODIFY on "config.toml" with config_name "config.toml" asks for a reload, but IN_DELETE on
  // it does not.
  return !config_name.empty() && name == config_name;
}

namespace {

boost::asio::awaitable<void> read_events(std::shared_ptr<ConfigWatcher::State> state);

}  // namespace

ConfigWatcher::ConfigWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

ConfigWatcher::~ConfigWatcher() {
  boost::system::error_code ignored;
  state_->stream.close(ignored);
}

const std::filesystem::path& ConfigWatcher::config_path() const {
  return state_->config_path;
}

std::expected<std::unique_ptr<ConfigWatcher>, SetupError> ConfigWatcher::start(
    boost::asio::any_io_executor loop, const std::filesystem::path& config_path,
    ReloadSender signals) {
  // IN_NONBLOCK lets the asio stream drive the descriptor, and IN_CLOEXEC keeps it out of spawned
  // children.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(SetupError{SetupStep::CreateWatcher,
                                      failure::os_error_text({errno, std::system_category()})});
  }
  auto path = absolute_form(config_path);
  // From here the State's stream owns fd, so the early returns below close it when state is
  // destroyed.
  auto state = std::make_shared<State>(loop, fd, path, std::move(signals));
  auto dir = path.parent_path();
  // Refuses a path with no file name or with no distinct parent, such as "/".
  if (!path.has_filename() || dir.empty() || dir == path) {
    return std::unexpected(SetupError{SetupStep::NoParent, {}});
  }
  // IN_ONLYDIR makes the call fail if the parent is not a directory.
  if (::inotify_add_watch(fd, dir.c_str(), kWatchMask | IN_ONLYDIR) < 0) {
    return std::unexpected(SetupError{SetupStep::WatchDirectory,
                                      failure::os_error_text({errno, std::system_category()})});
  }
  // Spawned only after every check has passed, so a failed start leaves no coroutine running.
  kelvarin_util::runtime::spawn(loop, "config watch", read_events(state));
  return std::unique_ptr<ConfigWatcher>(new ConfigWatcher(std::move(state)));
}

namespace {

// Handles one read's worth of inotify records. False once the watch is gone.
bool dispatch(ConfigWatcher::State& state, const char* data, std::size_t n) {
  std::size_t offset = 0;
  // Records vary in length: each header is followed by len bytes of name padded with NULs. The
  // loop stops when fewer bytes than one header remain.
  while (offset + sizeof(inotify_event) <= n) {
    inotify_event header{};
    // Copied out because a record inside the char buffer need not be aligned for inotify_event.
    std::memcpy(&header, data + offset, sizeof header);
    std::string_view name;
    if (header.len > 0) {
      const char* start = data + offset + sizeof(inotify_event);
      // strnlen drops the padding NULs so that the name can compare equal to config_name.
      name = std::string_view(start, ::strnlen(start, header.len));
    }
    offset += sizeof(inotify_event) + header.len;
    // IN_IGNORED means the kernel removed the watch, for example because the directory was deleted
    // or unmounted, so no more events will come.
    if ((header.mask & IN_IGNORED) != 0) {
      logging::daemon_log().warn("Config directory is no longer watched, auto-reload disabled");
      return false;
    }
    if (asks_for_reload(header.mask, name, state.config_name)) {
      logging::daemon_log().debug("Config file changed mask={:#x}", header.mask);
      state.signals.send(ReloadSignal{});
    }
  }
  return true;
}

boost::asio::awaitable<void> read_events(std::shared_ptr<ConfigWatcher::State> state) {
  // Allocated once and reused for every read.
  auto buffer = std::make_unique<std::array<char, 16 * 1024>>();
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await state->stream.async_read_some(
        boost::asio::buffer(*buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // The destructor closes the stream, which cancels this read; ending quietly here is the normal
    // stop.
    if (ec == boost::asio::error::operation_aborted || !state->stream.is_open()) co_return;
    if (ec) {
      logging::daemon_log().warn("Config watch read failed, auto-reload disabled error={}",
                                 ec.message());
      co_return;
    }
    if (!dispatch(*state, buffer->data(), n)) co_return;
  }
}

}  // namespace

}  // namespace kelvarind::config_watch
