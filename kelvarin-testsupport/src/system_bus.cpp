/*
 * Runs a private D-Bus daemon for tests, a proxy that holds back what the bus sends, and an object
 * that answers logind's Inhibit and emits logind and NetworkManager signals. PrivateBus spawns
 * dbus-daemon with a generated system-type config in its temporary directory and publishes the
 * address once the socket check passes. SlowBusProxy accepts clients on its own socket, opens a
 * fresh bus connection for each, and hands both to a Pipe. Each Pipe's three threads pass client
 * bytes up at once and bus bytes down after a fixed delay.
 */
#include "kelvarin_testsupport/system_bus.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include "kelvarin_testsupport/line_client.h"
#include "kelvarin_testsupport/wait.h"

extern char** environ;

namespace kelvarin_testsupport {

namespace {
constexpr const char* kLogind = "org.freedesktop.login1.Manager";
constexpr const char* kNetwork = "org.freedesktop.NetworkManager";
}  // namespace

PrivateBus::PrivateBus() {
  const auto socket = dir_.path() / "bus";
  const auto config = dir_.path() / "bus.conf";
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)"
      << socket.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";
  const std::string config_arg = "--config-file=" + config.string();
  // --nofork keeps the daemon as the spawned child, so the destructor's SIGTERM and waitpid reach
  // it.
  const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", nullptr};
  if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) !=
      0) {
    // With no child recorded, the destructor neither signals nor waits.
    pid_ = -1;
    return;
  }
  // On a 20-second timeout, address_ stays empty even though the daemon may still run.
  if (wait_until([&] { return unix_socket_accepts(socket); }, std::chrono::seconds(20))) {
    address_ = "unix:path=" + socket.string();
  }
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Counts connections whose Unix process ID is pid, leaving out this method's own connection. Only
// unique names (leading ':') are checked, so a process owning well-known names counts once per
// connection. For example, names {":1.3", "org.freedesktop.login1"} owned by pid give 1.
std::size_t PrivateBus::connections_of(pid_t pid) const {
  auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
  auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::vector<std::string> names;
  bus->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
  const std::string own = connection->getUniqueName();
  std::size_t count = 0;
  for (const auto& name : names) {
    if (!name.starts_with(":") || name == own) continue;
    std::uint32_t owner = 0;
    try {
      bus->callMethod("GetConnectionUnixProcessID")
          .onInterface("org.freedesktop.DBus")
          .withArguments(name)
          .storeResultsTo(owner);
    } catch (const sdbus::Error&) {
      continue;  // gone between the two calls
    }
    if (static_cast<pid_t>(owner) == pid) ++count;
  }
  return count;
}

// ---- a bus that answers late ----

namespace {

// One read of a stream socket: its bytes and the descriptors that came with them (ours to
// close). 0 at the end of the stream, -1 on an error.
ssize_t receive_some(int fd, std::string& bytes, std::vector<int>& fds) {
  char buffer[65536];
  // One read takes at most 64 KiB, and the control space holds 64 descriptors.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
  iovec io{buffer, sizeof buffer};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec. Only a signal interruption is
    // retried.
    n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // On 0 or -1, bytes and fds keep their previous contents.
  if (n <= 0) return n;
  bytes.assign(buffer, static_cast<std::size_t>(n));
  fds.clear();
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // For example, two descriptors give cmsg_len = CMSG_LEN(8), so (CMSG_LEN(8) - CMSG_LEN(0)) / 4
    // = 2.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const int* data = reinterpret_cast<const int*>(CMSG_DATA(c));
    fds.insert(fds.end(), data, data + count);
  }
  return n;
}

// Writes all of `bytes`, the descriptors with the first part; closes them after.
bool send_all(int fd, std::string_view bytes, std::vector<int>& fds) {
  bool ok = true;
  while (!bytes.empty()) {
    iovec io{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    std::vector<char> control;
    // Descriptors ride only on the first successful sendmsg; later partial writes carry bytes
    // alone.
    if (!fds.empty()) {
      control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of SIGPIPE.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero result also ends the loop, so it cannot spin.
    if (n <= 0) {
      ok = false;
      break;
    }
    // Once sent, the receiver has its own copies, so the local ones are closed.
    for (int d : fds) ::close(d);
    fds.clear();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // On failure the unsent descriptors are closed too; the caller never owns them after the call.
  for (int d : fds) ::close(d);
  fds.clear();
  return ok;
}

}  // namespace

// One client's connection and its own connection to the bus.
struct SlowBusProxy::Pipe {
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
    std::vector<int> fds;
  };

  Pipe(int client_fd, int bus_fd, std::chrono::milliseconds delay)
      : client(client_fd), bus(bus_fd), delay(delay) {
    up = std::thread([this] { forward_up(); });
    down_read = std::thread([this] { read_down(); });
    down_write = std::thread([this] { write_down(); });
  }
  // stopping wakes write_down. Shutting both sockets down makes the blocked recvmsg calls return
  // 0, so the joins finish. Sockets are closed only after the joins, so no thread touches a reused
  // descriptor number.
  ~Pipe() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    ready.notify_all();
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(bus, SHUT_RDWR);
    for (auto* t : {&up, &down_read, &down_write}) t->join();
    // Queued chunks were never delivered; their descriptors are closed here.
    for (auto& chunk : queue)
      for (int d : chunk.fds) ::close(d);
    ::close(client);
    ::close(bus);
  }

  // What the client sends goes to the bus at once.
  void forward_up() {
    std::string bytes;
    std::vector<int> fds;
    // When this loop ends, shutting the bus down ends read_down. Then write_down drains the queue
    // and shuts the client down.
    while (receive_some(client, bytes, fds) > 0) {
      if (!send_all(bus, bytes, fds)) break;
    }
    ::shutdown(bus, SHUT_RDWR);
  }
  // What the bus sends waits `delay`.
  void read_down() {
    std::string bytes;
    std::vector<int> fds;
    while (receive_some(bus, bytes, fds) > 0) {
      std::lock_guard lock(mutex);
      // Each chunk is due at arrival plus delay, so order is kept. For example, delay 200 ms and a
      // read at t give due t+200 ms.
      queue.push_back({std::chrono::steady_clock::now() + delay, std::move(bytes), std::move(fds)});
      bytes.clear();
      fds.clear();
      ready.notify_all();
    }
    // bus_ended lets write_down stop once the queue is empty instead of waiting forever.
    std::lock_guard lock(mutex);
    bus_ended = true;
    ready.notify_all();
  }
  void write_down() {
    std::unique_lock lock(mutex);
    for (;;) {
      // stopping wins over queued chunks, so the destructor does not wait for their delivery.
      if (stopping) return;
      if (queue.empty()) {
        // With the bus ended and everything delivered, the client is shut down after the loop and
        // sees end of stream.
        if (bus_ended) break;
        ready.wait(lock);
        continue;
      }
      // Only this thread pops, and later chunks are due later, so waiting on the front suffices;
      // the loop re-checks after any wake.
      if (std::chrono::steady_clock::now() < queue.front().due) {
        ready.wait_until(lock, queue.front().due);
        continue;
      }
      Chunk chunk = std::move(queue.front());
      queue.pop_front();
      // Unlocked while writing, so read_down keeps queuing while a slow client blocks.
      lock.unlock();
      const bool sent = send_all(client, chunk.bytes, chunk.fds);
      lock.lock();
      if (!sent) break;
    }
    ::shutdown(client, SHUT_RDWR);
  }

  int client;
  int bus;
  std::chrono::milliseconds delay;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Chunk> queue;
  // Guarded by mutex, as are queue and bus_ended.
  bool stopping = false;
  bool bus_ended = false;
  std::thread up;
  std::thread down_read;
  std::thread down_write;
};

// Only unix:path= addresses are proxied. For any other, or if socket setup fails, address_ stays
// empty and no acceptor runs.
SlowBusProxy::SlowBusProxy(const std::string& bus_address, std::chrono::milliseconds delay)
    : delay_(delay) {
  const std::string prefix = "unix:path=";
  if (!bus_address.starts_with(prefix)) return;
  bus_path_ = bus_address.substr(prefix.size());
  const auto socket = dir_.path() / "slow-bus";
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and at most sun_path size minus one bytes are copied, so the path stays
  // NUL-terminated; a longer path is cut.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
    return;
  address_ = prefix + socket.string();
  acceptor_ = std::thread([this] { accept_loop(); });
}

SlowBusProxy::~SlowBusProxy() {
  if (acceptor_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
  }
  // Runs after the join, so no Pipe is added meanwhile. Each Pipe's destructor joins its own
  // threads.
  drop_connections();
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void SlowBusProxy::drop_connections() {
  std::lock_guard lock(mutex_);
  pipes_.clear();
}

void SlowBusProxy::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so shutdown wins over a waiting client.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Each client gets its own bus connection, so the bus sees separate peers.
    const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, bus_path_.c_str(), sizeof(addr.sun_path) - 1);
    // An unreachable bus closes the client at once.
    if (bus < 0 || ::connect(bus, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (bus >= 0) ::close(bus);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    pipes_.push_back(std::make_unique<Pipe>(client, bus, delay_));
  }
}

// ---- stand-ins for logind and NetworkManager ----

FakeSystemServices::FakeSystemServices(const std::string& bus_address, bool refuse_inhibit)
    : refuse_(refuse_inhibit) {
  connection_ = sdbus::createSessionBusConnectionWithAddress(bus_address);
  connection_->requestName("org.freedesktop.login1");
  connection_->requestName("org.freedesktop.NetworkManager");
  logind_ = sdbus::createObject(*connection_, "/org/freedesktop/login1");
  logind_->registerMethod("Inhibit").onInterface(kLogind).implementedAs(
      [this](const std::string& what, const std::string& who, const std::string& why,
             const std::string& mode) -> sdbus::UnixFd {
        // Inhibit runs on the event-loop thread while tests read from theirs.
        std::lock_guard lock(mutex_);
        // Recorded before the refusal check, so refused calls are listed too. For example, sleep,
        // app, busy, delay gives "sleep|app|busy|delay".
        calls_.push_back(what + "|" + who + "|" + why + "|" + mode);
        if (refuse_) throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "refused");
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
          throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "no socket pair");
        }
        // The kept end lets released() see the caller close its end. adopt_fd hands the other end
        // to sdbus.
        held_.push_back(pair[0]);
        return sdbus::UnixFd(pair[1], sdbus::adopt_fd);
      });
  logind_->registerSignal("PrepareForSleep").onInterface(kLogind).withParameters<bool>();
  logind_->finishRegistration();
  network_ = sdbus::createObject(*connection_, "/org/freedesktop/NetworkManager");
  network_->registerSignal("StateChanged").onInterface(kNetwork).withParameters<std::uint32_t>();
  network_->finishRegistration();
  connection_->enterEventLoopAsync();
}

FakeSystemServices::~FakeSystemServices() {
  // The loop stops before the objects and connection are torn down, and the objects go before
  // their connection.
  connection_->leaveEventLoop();
  network_.reset();
  logind_.reset();
  connection_.reset();
  for (int fd : held_) ::close(fd);
}

void FakeSystemServices::prepare_for_sleep(bool starting) {
  logind_->emitSignal("PrepareForSleep").onInterface(kLogind).withArguments(starting);
}

void FakeSystemServices::state_changed(std::uint32_t state) {
  network_->emitSignal("StateChanged").onInterface(kNetwork).withArguments(state);
}

std::vector<std::string> FakeSystemServices::inhibit_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// index counts granted Inhibit calls in order. With refuse_inhibit set none are granted, so every
// index gives false.
bool FakeSystemServices::released(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= held_.size()) return false;
  pollfd p{held_[index], POLLIN, 0};
  // A zero-timeout poll: once the caller's end closes, the held end reports a hang-up or readable
  // end of stream.
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN)) != 0;
}

}  // namespace kelvarin_testsupport
