#include "kelvarin_host_linux/browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <random>

#include "kelvarin_util/log.h"
#include "kelvarin_util/os_error.h"
#include "kelvarin_util/unique_fd.h"

namespace kelvarin_host_linux::browser {
namespace {

namespace fs = std::filesystem;
using kelvarin_api::types::BrowserMode;
using kelvarin_util::fd::UniqueFd;

const kelvarin_util::log::Target& browser_log() {
  static const kelvarin_util::log::Target target("kelvarin_host_linux::browser");
  return target;
}

std::error_code errno_code(int error) {
  return {error, std::generic_category()};
}

// One name below `dir`, never through a link and never out of `dir` (the kernel refuses both
// with ELOOP, resp. EXDEV).
UniqueFd open_dir_beneath(int dir, const char* relative) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return UniqueFd(static_cast<int>(fd));
  }
}

// The root itself is the host's (its home directory, or the directory the daemon was given),
// so a link there is followed.
UniqueFd open_root(const fs::path& root) {
  return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Opens `relative` below the root one name at a time, creating the missing directories.
std::expected<UniqueFd, std::error_code> make_dirs_beneath(int root, const fs::path& relative) {
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno_code(errno));
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(errno_code(errno));
    UniqueFd next = open_dir_beneath(current.get(), name.c_str());
    if (!next) return std::unexpected(errno_code(errno));
    current = std::move(next);
  }
  return current;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string temp_name(const std::string& final_name) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + final_name + "." + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random() % 1'000'000'007) +
         ".tmp";
}

// One directory on the way down from the profile: its identity (to know it again when we come
// back up through ".."), its name in its parent, and the subdirectories still to remove.
struct Level {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  std::vector<std::string> subdirs;
};

// Unlinks every non-directory in `dir` (links included, never followed) and answers the
// names of its subdirectories. Errors go to `note`.
template <class Note>
std::vector<std::string> clear_files(int dir, Note&& note) {
  std::vector<std::string> subdirs;
  UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) {
    note(errno);
    return subdirs;
  }
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) {
    note(errno);
    return subdirs;
  }
  (void)copy.release();  // the stream owns it now
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) note(errno);
  ::closedir(stream);
  for (auto& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(std::move(name));
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      note(errno);
    }
  }
  return subdirs;
}

// Removes everything inside the directory `top`; links and other files are unlinked, never
// followed. The tree may be as deep as a program cares to make it: the walk keeps its way down
// in memory (no recursion) and holds at most three descriptors at any time, climbing back
// through ".." only to the very directory it came from. Returns the first error (0 when all
// went).
int remove_contents(int top) {
  int first_error = 0;
  auto note = [&first_error](int error) {
    if (first_error == 0) first_error = error;
  };
  UniqueFd current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!current) return errno;
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return errno;
  std::vector<Level> path;
  path.push_back(Level{st.st_dev, st.st_ino, {}, clear_files(current.get(), note)});
  for (;;) {
    Level& here = path.back();
    if (!here.subdirs.empty()) {
      const std::string name = std::move(here.subdirs.back());
      here.subdirs.pop_back();
      UniqueFd sub(
          ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub || ::fstat(sub.get(), &st) != 0) {
        if (errno != ENOENT) note(errno);
        continue;
      }
      current = std::move(sub);
      auto subdirs = clear_files(current.get(), note);
      path.push_back(Level{st.st_dev, st.st_ino, name, std::move(subdirs)});
      continue;
    }
    if (path.size() == 1) return first_error;
    // Back up to the parent, which must still be the directory we came down through (a tree
    // moved meanwhile is not followed elsewhere).
    UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!up || ::fstat(up.get(), &st) != 0) return first_error != 0 ? first_error : errno;
    const Level& parent = path[path.size() - 2];
    if (st.st_dev != parent.dev || st.st_ino != parent.ino)
      return first_error != 0 ? first_error : EXDEV;
    current = std::move(up);
    const std::string name = std::move(path.back().name);
    path.pop_back();
    if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      note(errno);
  }
}

}  // namespace

std::string sanitize_filename(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_multibyte = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      in_multibyte = false;
      const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_';
      out.push_back(keep ? c : '_');
    } else if (byte >= 0xC0) {
      // The first byte of a character outside ASCII: one "_" for the whole character.
      in_multibyte = true;
      out.push_back('_');
    } else if (!in_multibyte) {
      // A continuation byte with nothing before it.
      out.push_back('_');
    }
  }
  if (out.empty() || out == "." || out == "..") return "entry";
  return out;
}

fs::path user_data_dir(const fs::path& root, const BrowserSpec& spec) {
  return root / kProfilesDir / sanitize_filename(spec.profile_id);
}

std::string policy_json(const BrowserSpec& spec) {
  // Members are inserted in ascending order of their names and kept so.
  nlohmann::ordered_json policy = nlohmann::ordered_json::object();
  if (spec.disable_dev_tools) policy["DeveloperToolsAvailability"] = 2;
  if (spec.disable_extensions) policy["ExtensionInstallBlocklist"] = nlohmann::ordered_json{"*"};
  if (spec.disable_incognito) policy["IncognitoModeAvailability"] = 1;
  if (!spec.url_allowlist.empty()) {
    policy["URLAllowlist"] = spec.url_allowlist;
    // An allow list only means something when everything else is blocked.
    auto blocked = nlohmann::ordered_json::array({"*"});
    for (const auto& pattern : spec.url_blocklist) blocked.push_back(pattern);
    policy["URLBlocklist"] = std::move(blocked);
  } else if (!spec.url_blocklist.empty()) {
    policy["URLBlocklist"] = spec.url_blocklist;
  }
  return policy.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<fs::path, std::error_code> write_policy_file(const fs::path& root,
                                                           const BrowserSpec& spec) {
  const std::string name = sanitize_filename(spec.policy_id()) + ".json";
  const fs::path path = root / kPoliciesDir / name;
  UniqueFd root_fd = open_root(root);
  if (!root_fd) return std::unexpected(errno_code(errno));
  auto dir = make_dirs_beneath(root_fd.get(), fs::path(kPoliciesDir));
  if (!dir) return std::unexpected(dir.error());

  // Whatever sits at the name was put there by someone else when it is no regular file.
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(errno_code(ELOOP));
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_code(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(errno_code(EINVAL));
  } else if (errno != ENOENT) {
    return std::unexpected(errno_code(errno));
  }

  const std::string bytes = policy_json(spec);
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temp = temp_name(name);
    file.reset(::openat(dir->get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file && errno != EEXIST) return std::unexpected(errno_code(errno));
  }
  if (!file) return std::unexpected(errno_code(EEXIST));
  if (!write_all(file.get(), bytes)) {
    const int error = errno;
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return std::unexpected(errno_code(error));
  }
  if (::close(file.release()) != 0) {
    const int error = errno;
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return std::unexpected(errno_code(error));
  }
  // A rename replaces the name itself; it never writes through whatever the name pointed at.
  if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return std::unexpected(errno_code(error));
  }
  return path;
}

std::vector<std::string> chrome_flags(const BrowserSpec& spec,
                                      const std::optional<fs::path>& profile_dir) {
  std::vector<std::string> flags;
  if (profile_dir) flags.push_back("--user-data-dir=" + profile_dir->string());
  if (spec.mode == BrowserMode::Windowed) {
    if (spec.start_url) flags.push_back(*spec.start_url);
  } else if (spec.start_url) {
    flags.push_back("--app=" + *spec.start_url);
  } else {
    browser_log().warn(
        "browser.mode is kiosk/app but no start_url; launching a normal window policy_id={}",
        spec.policy_id());
  }
  return flags;
}

std::string_view flatpak_script() {
  return "mkdir -p /etc/opt/chrome/policies/managed; ln -sf \"$KELVARIN_POLICY\" "
         "/etc/opt/chrome/policies/managed/kelvarin.json; exec /app/bin/chrome \"$@\"";
}

std::vector<std::string> chrome_flatpak_argv(std::string_view app_id, const fs::path& policy_path,
                                             const process::Environment& env,
                                             const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv = {"flatpak", "run", "--command=bash",
                                   "--env=KELVARIN_POLICY=" + policy_path.string()};
  for (const auto& [name, value] : env) argv.push_back("--env=" + name + "=" + value);
  argv.emplace_back(app_id);
  argv.emplace_back("-c");
  argv.emplace_back(flatpak_script());
  argv.emplace_back("bash");
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return argv;
}

void wipe_profile_dir(const fs::path& root, const fs::path& dir) {
  auto& log = browser_log();
  auto fail = [&](int error) {
    log.warn("Failed to wipe browser profile error={} dir={}", kelvarin_util::os_error::text(error),
             dir.string());
  };
  const fs::path relative = dir.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." || relative == ".") {
    // Only a directory below the root is ever recorded; anything else is left alone.
    fail(EXDEV);
    return;
  }
  UniqueFd root_fd = open_root(root);
  if (!root_fd) {
    if (errno != ENOENT) fail(errno);
    return;
  }
  const fs::path parent_path = relative.has_parent_path() ? relative.parent_path() : fs::path(".");
  UniqueFd parent = open_dir_beneath(root_fd.get(), parent_path.c_str());
  if (!parent) {
    if (errno != ENOENT) fail(errno);
    return;
  }
  const std::string name = relative.filename().string();
  UniqueFd profile = open_dir_beneath(parent.get(), name.c_str());
  if (!profile) {
    if (errno != ENOENT) fail(errno);
    return;
  }
  if (int error = remove_contents(profile.get()); error != 0) {
    fail(error);
    return;
  }
  profile.reset();
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    fail(errno);
    return;
  }
  log.info("Wiped browser profile dir={}", dir.string());
}

}  // namespace kelvarin_host_linux::browser
