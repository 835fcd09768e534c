#pragma once
// A cgroup subtree of one test in the machine's cgroup2 hierarchy, with an application slice:
// <mount>/kelvarin-test-<pid>-<n>/app.slice. Tests put processes into scopes
// there (a runtime's own scopes, stale ones of an earlier instance) and point the code under
// test at the slice. Needs root; `problem()` says why it cannot be used otherwise.
//
// The destructor kills every process left in the subtree and removes it, deepest first.
// Header-only. Not thread-safe; use it from the test's own thread.

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvarin_testsupport {

class CgroupTree {
 public:
  // `mount`: where the hierarchy is mounted; by default the first cgroup2 mount.
  explicit CgroupTree(std::filesystem::path mount = {}) : mount_(std::move(mount)) {
    if (::geteuid() != 0) {
      problem_ = "needs root to make cgroups";
      return;
    }
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; mount_.empty() && std::getline(mounts, line);) {
      const auto dash = line.find(" - ");
      if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
      std::istringstream fields(line.substr(0, dash));
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      mount_ = point;
      break;
    }
    struct statfs fs {};
    if (mount_.empty() || ::statfs(mount_.c_str(), &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC) {
      problem_ = "no cgroup2 hierarchy is mounted";
      return;
    }
    static int counter = 0;
    root_ =
        mount_ / ("kelvarin-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::error_code error;
    std::filesystem::create_directories(slice(), error);
    if (error) problem_ = "cannot make " + slice().string() + ": " + error.message();
  }

  ~CgroupTree() {
    if (root_.empty() || !std::filesystem::exists(root_)) return;
    if (std::ofstream kill(root_ / "cgroup.kill"); kill) kill << "1";
    std::vector<std::filesystem::path> dirs;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root_, error), end; !error && it != end;
         it.increment(error))
      if (it->is_directory()) dirs.push_back(it->path());
    dirs.push_back(root_);
    // Deepest first; a cgroup stays busy until its killed processes are gone.
    std::sort(dirs.begin(), dirs.end(),
              [](const auto& a, const auto& b) { return a.string().size() > b.string().size(); });
    for (const auto& dir : dirs) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::rmdir(dir.c_str()) != 0 && errno == EBUSY &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  CgroupTree(const CgroupTree&) = delete;
  CgroupTree& operator=(const CgroupTree&) = delete;

  // Empty when the tree is usable.
  const std::string& problem() const { return problem_; }
  // Where the cgroup2 hierarchy is mounted.
  const std::filesystem::path& mount() const { return mount_; }
  // The test's own cgroup, the top of the subtree.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path slice() const { return root_ / "app.slice"; }

  // Makes the cgroup `name` in the slice and returns its path.
  std::filesystem::path make_scope(const std::string& name) const {
    std::filesystem::create_directories(slice() / name);
    return slice() / name;
  }

  // Moves `pid` into the cgroup `name` of the slice (made when missing); false when it failed.
  bool move(pid_t pid, const std::string& name) const {
    std::ofstream procs(make_scope(name) / "cgroup.procs");
    procs << pid << std::flush;
    return procs.good();
  }

 private:
  std::string problem_;
  std::filesystem::path mount_;
  std::filesystem::path root_;
};

}  // namespace kelvarin_testsupport
