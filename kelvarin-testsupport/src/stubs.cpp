/*
 * Manages a temporary directory of stub programs for tests. write_stub places the stub binary in a
 * bin directory under a chosen name with a JSON behaviour file beside it, and each stub that
 * starts writes a JSON record into the records directory. records and wait_for_records read these
 * back in start order, and kill_recorded ends recorded processes and their children. process_alive
 * and outlives_signals_so_far inspect a pid through /proc and waitid.
 */
#include "kelvarin_testsupport/stubs.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "kelvarin_testsupport/wait.h"

namespace kelvarin_testsupport::stubs {
namespace fs = std::filesystem;

StubDir::StubDir() {
  std::string pattern = (fs::temp_directory_path() / "kelvarin-stubs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  root_ = pattern;
  // Stubs may be started as another user (tests of what a name kill must not touch).
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(bin_dir());
  fs::create_directories(records_dir());
  // Records must be writable by everyone so that stubs run as another user can still write them.
  fs::permissions(records_dir(), fs::perms::all);
}

StubDir::~StubDir() {
  std::error_code ignored;
  // Errors are ignored so destruction never throws; stubs still running are not killed here.
  fs::remove_all(root_, ignored);
}

fs::path StubDir::write_stub(const std::string& name, const StubBehaviour& behaviour) {
  const fs::path path = bin_dir() / name;
  // An existing stub keeps its binary and only its behaviour file is replaced; the stub reads that
  // file each time it starts.
  if (!fs::exists(path)) {
    std::error_code error;
    // A hard link is tried first, and a copy is made when linking fails, e.g. across file systems;
    // the copy throws if it fails.
    fs::create_hard_link(KELVARIN_STUB_PROGRAM, path, error);
    if (error) fs::copy_file(KELVARIN_STUB_PROGRAM, path);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  nlohmann::json config = {
      {"record_dir", records_dir().string()},
      {"exit_code", behaviour.exit_code},
      {"run_ms", behaviour.run_ms},
      {"ignore_term", behaviour.ignore_term},
      // As byte values: the texts may hold bytes that are not UTF-8.
      {"stdout_bytes",
       std::vector<unsigned char>(behaviour.stdout_text.begin(), behaviour.stdout_text.end())},
      {"stderr_bytes",
       std::vector<unsigned char>(behaviour.stderr_text.begin(), behaviour.stderr_text.end())},
      {"children", behaviour.children},
      {"detached_children", behaviour.detached_children},
      {"raise_signal", behaviour.raise_signal},
  };
  const fs::path config_path = path.string() + ".stub";
  const fs::path temp_path = config_path.string() + ".tmp";
  {
    std::ofstream out(temp_path);
    out << config.dump();
  }
  // Writing to a temporary file and renaming it means a stub starting meanwhile reads either the
  // old or the new config whole, never a partial one.
  fs::rename(temp_path, config_path);
  return path;
}

std::string StubDir::path_with_stubs(const std::string& rest) const {
  return rest.empty() ? bin_dir().string() : bin_dir().string() + ":" + rest;
}

std::vector<StubRecord> StubDir::records(const std::string& name) const {
  // Ordered by the start each record carries: file times are too coarse to tell two quick
  // starts apart.
  std::vector<std::pair<std::int64_t, StubRecord>> found;
  std::error_code error;
  for (fs::directory_iterator it(records_dir(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with(name + ".") || !file.ends_with(".json")) continue;
    // "<name>.<pid>.json": the part between must be the pid alone.
    std::string middle = file.substr(name.size() + 1, file.size() - name.size() - 6);
    if (middle.empty() || !std::all_of(middle.begin(), middle.end(), ::isdigit)) continue;
    std::ifstream in(it->path());
    auto json = nlohmann::json::parse(in, nullptr, false);
    // Files that do not parse are skipped, and missing keys fall back to empty or zero values.
    if (json.is_discarded()) continue;
    StubRecord record;
    record.exe = json.value("exe", "");
    record.argv = json.value("argv", std::vector<std::string>{});
    record.env = json.value("env", std::map<std::string, std::string>{});
    record.pid = json.value("pid", 0);
    record.ppid = json.value("ppid", 0);
    record.pgid = json.value("pgid", 0);
    record.sid = json.value("sid", 0);
    record.cwd = json.value("cwd", "");
    record.fds = json.value("fds", std::vector<int>{});
    record.stdin_target = json.value("stdin", "");
    record.children = json.value("children", std::vector<int>{});
    found.emplace_back(json.value("started_ns", std::int64_t{0}), std::move(record));
  }
  // stable_sort keeps directory order among equal start times; records lacking started_ns read as
  // 0 and sort first.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StubRecord> result;
  for (auto& [started, record] : found) result.push_back(std::move(record));
  return result;
}

std::vector<StubRecord> StubDir::wait_for_records(const std::string& name, std::size_t count,
                                                  std::chrono::milliseconds timeout) const {
  std::vector<StubRecord> found;
  // Re-reads the whole directory on each poll; the result is what the last poll found, which on
  // timeout may be fewer than count.
  wait_until(
      [&] {
        found = records(name);
        return found.size() >= count;
      },
      timeout);
  return found;
}

void StubDir::kill_recorded(const std::vector<std::string>& names) const {
  for (const auto& name : names) {
    for (const auto& record : records(name)) {
      ::kill(record.pid, SIGKILL);
      // Killing the pid alone leaves its children, including detached ones in their own session,
      // so each recorded child pid is killed too.
      for (int child : record.children) ::kill(child, SIGKILL);
    }
  }
}

bool process_alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(in, content)) return false;
  auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return false;
  // The state letter follows the last ')' and a space, because the command name in parentheses may
  // itself hold spaces or parentheses; zombie (Z) and dead (X) count as gone.
  char state = content[close + 2];
  return state != 'Z' && state != 'X';
}

bool outlives_signals_so_far(int pid, std::chrono::milliseconds timeout) {
  // Stops the process, then waits for waitid to report the stop, which works only for this
  // process's own children; a process that ends instead counts as false.
  if (::kill(pid, SIGSTOP) != 0) return false;
  siginfo_t info{};
  const bool answered = wait_until(
      [&] {
        info = {};
        // WNOWAIT: an end stays for the owner to reap.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info,
                     WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0)
          return true;  // not a child of ours, or gone: info.si_pid stays 0
        return info.si_pid == pid;
      },
      timeout);
  if (!answered || info.si_pid != pid) return false;
  // CLD_STOPPED means the stop took effect rather than the process ending; SIGCONT resumes it in
  // either case.
  const bool stopped = info.si_code == CLD_STOPPED;
  ::kill(pid, SIGCONT);
  return stopped;
}

}  // namespace kelvarin_testsupport::stubs
