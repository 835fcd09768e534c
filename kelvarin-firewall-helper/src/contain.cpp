#include "contain.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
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

// Mounts a copy of what `from` is onto what `onto` is (both O_PATH descriptors), with the mount
// attributes `attributes` (MOUNT_ATTR_*) set on the copy before it is attached; the others are
// those of the mount `from` lies on.
std::expected<void, std::string> bind_onto(int from, int onto, uint64_t attributes = 0) {
  UniqueFd tree(
      static_cast<int>(open_tree(from, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH)));
  if (!tree) return std::unexpected("open_tree: " + os_text(errno));
  if (attributes != 0) {
    mount_attr attr{};
    attr.attr_set = attributes;
    if (mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0)
      return std::unexpected("mount_setattr: " + os_text(errno));
  }
  if (move_mount(tree.get(), "", onto, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
    return std::unexpected("move_mount: " + os_text(errno));
  return {};
}

using MountOptions = std::vector<std::pair<std::string, std::string>>;

// A new tmpfs with `options`, not yet attached anywhere.
std::expected<UniqueFd, std::string> new_tmpfs(const MountOptions& options) {
  UniqueFd context(fsopen("tmpfs", FSOPEN_CLOEXEC));
  if (!context) return std::unexpected("fsopen tmpfs: " + os_text(errno));
  for (const auto& [key, value] : options)
    if (fsconfig(context.get(), FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0) != 0)
      return std::unexpected(fmt::format("tmpfs option {}: {}", key, os_text(errno)));
  if (fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    return std::unexpected("tmpfs: " + os_text(errno));
  UniqueFd mount(fsmount(context.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
  if (!mount) return std::unexpected("fsmount tmpfs: " + os_text(errno));
  return mount;
}

// The empty directory that covers a runtime directory: the user's, small.
std::expected<UniqueFd, std::string> new_runtime_cover(uint32_t uid, uint32_t gid) {
  return new_tmpfs({{"mode", "0700"},
                    {"uid", std::to_string(uid)},
                    {"gid", std::to_string(gid)},
                    {"size", "16m"},
                    {"nr_inodes", "4096"}});
}

// A /tmp of the command's own, as a fresh system's is: root's, sticky and open to all. Its size
// is the kernel's default (half the memory): the command and its children keep their files there.
std::expected<UniqueFd, std::string> new_tmp() {
  return new_tmpfs({{"mode", "1777"}, {"uid", "0"}, {"gid", "0"}});
}

// Who a directory made below belongs to, and its mode.
struct DirOwner {
  mode_t mode;
  uint32_t uid;
  uint32_t gid;
};

// Makes the directories of `path` in `root` that are not there yet (links are not followed), each
// given to `owner` with its mode, and answers a descriptor of the last one (of `root` for an
// empty path).
std::expected<UniqueFd, std::string> make_directories(int root, std::string_view path,
                                                      const DirOwner& owner) {
  UniqueFd at(dup(root));
  for (size_t start = 0; start <= path.size();) {
    const auto slash = path.find('/', start);
    const std::string component(path.substr(start, slash - start));
    start = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    if (component.empty()) continue;
    if (mkdirat(at.get(), component.c_str(), owner.mode) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("cannot make {}: {}", path, os_text(errno)));
    UniqueFd next(
        openat(at.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next || fchown(next.get(), owner.uid, owner.gid) != 0 ||
        fchmod(next.get(), owner.mode) != 0)
      return std::unexpected(fmt::format("cannot make {}: {}", path, os_text(errno)));
    at = std::move(next);
  }
  return at;
}

// Directories made in a fresh /tmp for what is carried there: root's, and open for the user to
// pass through.
constexpr DirOwner kPassThrough{0755, 0, 0};

// Makes the empty file (and the directories above it, the user's, mode 0700) at `path` in `root`
// and answers an O_PATH descriptor of it.
std::expected<UniqueFd, std::string> make_placeholder(int root, const std::string& path,
                                                      uint32_t uid, uint32_t gid) {
  const auto slash = path.rfind('/');
  auto dir = make_directories(
      root, slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash),
      {0700, uid, gid});
  if (!dir) return std::unexpected(dir.error());
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd file(openat(dir->get(), name.c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected("cannot make " + path + ": " + os_text(errno));
  return UniqueFd(openat(dir->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// Where the directory `fd` is, as this process's root sees it now; nothing when that cannot be
// told.
std::optional<std::string> path_of(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0 || buffer[0] != '/') return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

// A system temporary directory (/tmp, /var/tmp) that the command gets a fresh one of.
struct TmpDir {
  std::string path;      // as named
  std::string resolved;  // where it is, links followed
  UniqueFd dir;
};

struct RuntimeDir {
  std::string path;
  UniqueFd dir;
  std::vector<std::pair<std::string, UniqueFd>> kept;
  // When the directory lies below a TmpDir: which one, and the path below it. The covered
  // directory goes along into the command's fresh one, so its kept sockets stay where they were.
  std::optional<size_t> in_tmp;
  std::string below_tmp;
  UniqueFd cover;  // the covering tmpfs, once mounted
};

// Opens /tmp and /var/tmp (following links: where they lead is the system's choice), once each
// when one leads to the other. A missing one is skipped.
std::expected<std::vector<TmpDir>, std::string> open_tmp_dirs() {
  std::vector<TmpDir> found;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const char* path : {"/tmp", "/var/tmp"}) {
    UniqueFd dir(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
      if (errno == ENOENT) continue;
      return std::unexpected(fmt::format("cannot open {}: {}", path, os_text(errno)));
    }
    struct stat st {};
    if (fstat(dir.get(), &st) != 0)
      return std::unexpected(fmt::format("cannot look at {}: {}", path, os_text(errno)));
    if (std::find(seen.begin(), seen.end(), std::pair(st.st_dev, st.st_ino)) != seen.end())
      continue;
    seen.emplace_back(st.st_dev, st.st_ino);
    auto resolved = path_of(dir.get());
    if (!resolved) return std::unexpected(fmt::format("cannot tell where {} leads", path));
    found.push_back({path, std::move(*resolved), std::move(dir)});
  }
  return found;
}

// Notes in `runtime` which of `tmps` it lies below, if any.
std::expected<void, std::string> place_in_tmp(RuntimeDir& runtime,
                                              const std::vector<TmpDir>& tmps) {
  if (tmps.empty()) return {};
  const auto where = path_of(runtime.dir.get());
  if (!where)
    return std::unexpected(fmt::format("cannot tell where the runtime directory {} lies",
                                       runtime.path));
  for (size_t i = 0; i < tmps.size(); ++i) {
    const std::string prefix = tmps[i].resolved == "/" ? "/" : tmps[i].resolved + "/";
    if (where->size() > prefix.size() && where->starts_with(prefix)) {
      runtime.in_tmp = i;
      runtime.below_tmp = where->substr(prefix.size());
      return {};
    }
  }
  return {};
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
  auto tmps = open_tmp_dirs();
  if (!tmps) return std::unexpected(tmps.error());
  std::vector<RuntimeDir> dirs;
  std::vector<std::pair<dev_t, ino_t>> seen;
  std::vector<UniqueFd> covered;
  UniqueFd x11;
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
    RuntimeDir runtime{path, std::move(dir), {}, std::nullopt, {}, {}};
    for (const auto& name : plan.kept)
      if (UniqueFd socket = open_users_socket(runtime.dir.get(), name, uid))
        runtime.kept.emplace_back(name, std::move(socket));
    if (auto placed = place_in_tmp(runtime, *tmps); !placed)
      return std::unexpected(placed.error());
    dirs.push_back(std::move(runtime));
  }
  for (const auto& path : plan.sockets) {
    UniqueFd socket(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (socket && is_users(socket.get(), uid, S_IFSOCK)) covered.push_back(std::move(socket));
  }
  // The X server's sockets stay: X programs need them. A link there is not followed.
  if (!tmps->empty() && tmps->front().path == "/tmp")
    x11 = UniqueFd(openat(tmps->front().dir.get(), ".X11-unix",
                          O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  as_user.reset();  // the mounts below are root's again

  if (!covered.empty()) {
    UniqueFd null(open("/dev/null", O_PATH | O_CLOEXEC));
    if (!null) return std::unexpected("cannot open /dev/null: " + os_text(errno));
    for (const auto& socket : covered)
      if (auto bound = bind_onto(null.get(), socket.get()); !bound)
        return std::unexpected("cannot cover a socket of the session: " + bound.error());
  }
  for (auto& runtime : dirs) {
    auto empty = new_runtime_cover(uid, gid);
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
    runtime.cover = std::move(*empty);
  }

  // A fresh /tmp and /var/tmp: the sockets other programs of the user listen on there (a
  // terminal multiplexer's, say) would run commands outside the filter.
  for (size_t i = 0; i < tmps->size(); ++i) {
    const TmpDir& tmp = (*tmps)[i];
    auto fresh = new_tmp();
    if (!fresh) return std::unexpected(fresh.error());
    if (move_mount(fresh->get(), "", tmp.dir.get(), "",
                   MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
      return std::unexpected(fmt::format("cannot give the command a {} of its own: {}", tmp.path,
                                         os_text(errno)));
    // A runtime directory there goes along, covered as it is, with the sockets kept in it.
    for (const auto& runtime : dirs) {
      if (runtime.in_tmp != i) continue;
      auto onto = make_directories(fresh->get(), runtime.below_tmp, kPassThrough);
      if (!onto) return std::unexpected(onto.error());
      UniqueFd tree(static_cast<int>(open_tree(
          runtime.cover.get(), "",
          OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH)));
      if (!tree ||
          move_mount(tree.get(), "", onto->get(), "",
                     MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        return std::unexpected(fmt::format("cannot carry the runtime directory {} into {}: {}",
                                           runtime.path, tmp.path, os_text(errno)));
    }
    if (x11 && tmp.path == "/tmp") {
      auto onto = make_directories(fresh->get(), ".X11-unix", kPassThrough);
      if (!onto) return std::unexpected(onto.error());
      // Read-only (X programs only connect there): what the command wrote there would be left
      // in the host's /tmp for the user's programs outside its filter, and a socket it listened
      // on there would be within their reach.
      if (auto bound = bind_onto(x11.get(), onto->get(),
                                 MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
          !bound)
        return std::unexpected("cannot keep /tmp/.X11-unix: " + bound.error());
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
