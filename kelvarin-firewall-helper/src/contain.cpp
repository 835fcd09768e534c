#include "contain.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "kelvarin_util/unique_fd.h"

namespace kelvarin_firewall_helper {
namespace {

using kelvarin_util::fd::UniqueFd;

std::string os_text(int error) {
  return std::strerror(error);
}

bool is_users(int fd, uint32_t uid, mode_t type) {
  struct stat st {};
  return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == uid;
}

// An O_PATH descriptor of the socket at `path` relative to `dir` (never following a link on the
// way), when it is a socket of `uid`'s; empty otherwise.
UniqueFd open_users_socket(int dir, const std::string& path, uint32_t uid) {
  UniqueFd at(dup(dir));
  size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string component = path.substr(start, slash - start);
    const bool last = slash == std::string::npos;
    UniqueFd next(openat(at.get(), component.c_str(),
                         O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY)));
    if (!next) return UniqueFd();
    if (last) return is_users(next.get(), uid, S_IFSOCK) ? std::move(next) : UniqueFd();
    at = std::move(next);
    start = slash + 1;
  }
}

// Mounts a copy of what `from` is onto what `onto` is (both O_PATH descriptors).
std::expected<void, std::string> bind_onto(int from, int onto) {
  UniqueFd tree(
      static_cast<int>(open_tree(from, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH)));
  if (!tree) return std::unexpected("open_tree: " + os_text(errno));
  if (move_mount(tree.get(), "", onto, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
    return std::unexpected("move_mount: " + os_text(errno));
  return {};
}

// A new tmpfs owned by the user, not yet attached anywhere.
std::expected<UniqueFd, std::string> new_tmpfs(uint32_t uid, uint32_t gid) {
  UniqueFd context(fsopen("tmpfs", FSOPEN_CLOEXEC));
  if (!context) return std::unexpected("fsopen tmpfs: " + os_text(errno));
  const std::pair<std::string, std::string> options[] = {{"mode", "0700"},
                                                         {"uid", std::to_string(uid)},
                                                         {"gid", std::to_string(gid)},
                                                         {"size", "16m"},
                                                         {"nr_inodes", "4096"}};
  for (const auto& [key, value] : options)
    if (fsconfig(context.get(), FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0) != 0)
      return std::unexpected(fmt::format("tmpfs option {}: {}", key, os_text(errno)));
  if (fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    return std::unexpected("tmpfs: " + os_text(errno));
  UniqueFd mount(fsmount(context.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
  if (!mount) return std::unexpected("fsmount tmpfs: " + os_text(errno));
  return mount;
}

// Makes the empty file (and the directories above it, owned by the user) at `path` in `root`
// and answers an O_PATH descriptor of it.
std::expected<UniqueFd, std::string> make_placeholder(int root, const std::string& path,
                                                      uint32_t uid, uint32_t gid) {
  UniqueFd at(dup(root));
  size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string component = path.substr(start, slash - start);
    if (slash == std::string::npos) {
      UniqueFd file(
          openat(at.get(), component.c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file) return std::unexpected("cannot make " + path + ": " + os_text(errno));
      return UniqueFd(openat(at.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (mkdirat(at.get(), component.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected("cannot make " + component + ": " + os_text(errno));
    UniqueFd next(
        openat(at.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next || fchown(next.get(), uid, gid) != 0)
      return std::unexpected("cannot make " + component + ": " + os_text(errno));
    at = std::move(next);
    start = slash + 1;
  }
}

struct RuntimeDir {
  std::string path;
  UniqueFd dir;
  std::vector<std::pair<std::string, UniqueFd>> kept;
};

// The compositor's sockets that sway makes in /tmp when it has no runtime directory.
void add_sway_sockets_in_tmp(uint32_t uid, std::vector<UniqueFd>& covered) {
  UniqueFd tmp(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tmp) return;
  DIR* listing = fdopendir(dup(tmp.get()));
  if (!listing) return;
  const std::string prefix = fmt::format("sway-ipc.{}.", uid);
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".sock")) continue;
    if (UniqueFd socket = open_users_socket(tmp.get(), std::string(name), uid))
      covered.push_back(std::move(socket));
  }
  closedir(listing);
}

// The filesystem ids of the user for as long as it lives (root's again after it), the other
// powers untouched: the paths a request names are looked up as the user would look them up, so
// that nothing beyond the user's reach is covered, nor its existence told by the answer.
class AsUser {
 public:
  AsUser(uint32_t uid, uint32_t gid) {
    setfsgid(gid);
    setfsuid(uid);
    // An id that is not valid changes nothing and answers the current one.
    taken_ = setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(uid) &&
             setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(gid);
  }
  ~AsUser() {
    setfsuid(0);
    setfsgid(0);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

}  // namespace

std::expected<void, std::string> contain(const HidingPlan& plan, uint32_t uid, uint32_t gid) {
  // Everything is opened and checked first, while the paths still show the host's view.
  std::vector<RuntimeDir> dirs;
  std::vector<std::pair<dev_t, ino_t>> seen;
  std::vector<UniqueFd> covered;
  std::optional<AsUser> as_user(std::in_place, uid, gid);
  if (!as_user->taken()) return std::unexpected("cannot look the session's paths up as the user");
  for (const auto& path : plan.runtime_dirs) {
    // Links are followed: what counts is what is found, which must be the user's own.
    UniqueFd dir(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
      // What the user cannot reach, the command cannot either.
      if (errno == ENOENT || errno == EACCES) continue;
      return std::unexpected(
          fmt::format("cannot open the runtime directory {}: {}", path, os_text(errno)));
    }
    struct stat st {};
    if (fstat(dir.get(), &st) != 0 || st.st_uid != uid)
      return std::unexpected(fmt::format(
          "the runtime directory {} is not the user's own, so what it holds cannot be hidden "
          "from the command",
          path));
    if (std::find(seen.begin(), seen.end(), std::pair(st.st_dev, st.st_ino)) != seen.end())
      continue;
    seen.emplace_back(st.st_dev, st.st_ino);
    RuntimeDir runtime{path, std::move(dir), {}};
    for (const auto& name : plan.kept)
      if (UniqueFd socket = open_users_socket(runtime.dir.get(), name, uid))
        runtime.kept.emplace_back(name, std::move(socket));
    dirs.push_back(std::move(runtime));
  }
  for (const auto& path : plan.sockets) {
    UniqueFd socket(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (socket && is_users(socket.get(), uid, S_IFSOCK)) covered.push_back(std::move(socket));
  }
  add_sway_sockets_in_tmp(uid, covered);
  as_user.reset();  // the mounts below are root's again

  if (!covered.empty()) {
    UniqueFd null(open("/dev/null", O_PATH | O_CLOEXEC));
    if (!null) return std::unexpected("cannot open /dev/null: " + os_text(errno));
    for (const auto& socket : covered)
      if (auto bound = bind_onto(null.get(), socket.get()); !bound)
        return std::unexpected("cannot cover a socket of the session: " + bound.error());
  }
  for (auto& runtime : dirs) {
    auto empty = new_tmpfs(uid, gid);
    if (!empty) return std::unexpected(empty.error());
    if (move_mount(empty->get(), "", runtime.dir.get(), "",
                   MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
      return std::unexpected(
          fmt::format("cannot cover the runtime directory {}: {}", runtime.path, os_text(errno)));
    for (const auto& [name, socket] : runtime.kept) {
      auto placeholder = make_placeholder(empty->get(), name, uid, gid);
      if (!placeholder) return std::unexpected(placeholder.error());
      if (auto bound = bind_onto(socket.get(), placeholder->get()); !bound)
        return std::unexpected(
            fmt::format("cannot keep {}/{}: {}", runtime.path, name, bound.error()));
    }
  }

  // A /proc of the command's own pid namespace.
  if (umount2("/proc", MNT_DETACH) != 0 && errno != EINVAL)
    return std::unexpected("cannot take away the host's /proc: " + os_text(errno));
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return std::unexpected("cannot mount the command's /proc: " + os_text(errno));
  return {};
}

}  // namespace kelvarin_firewall_helper
