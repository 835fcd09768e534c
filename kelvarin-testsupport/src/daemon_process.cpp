/*
 * Runs the daemon under test as a child process and reads back what it left behind. A DaemonTree
 * lays out a private bin/ and home/ with config and scripts, and daemon_environment builds an
 * environment that points every path into that tree. DaemonProcess forks and execs the binary in a
 * process group of its own, with stdout and stderr going to files. Callers poll those files with
 * wait_for_log and reap the child through running() or wait_exit(), which cache the exit status.
 * Afterwards the audit and usage tables of the daemon's SQLite database are read back read-only.
 */
#include "kelvarin_testsupport/daemon_process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/wait.h"

namespace kelvarin_testsupport::e2e {

namespace fs = std::filesystem;

namespace {}  // namespace

// Counts non-overlapping matches, because the search resumes after each match: "aaaa" holds "aa"
// twice, at 0 and 2. An empty needle counts as 0 instead of matching everywhere.
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

DaemonTree::DaemonTree() { make_layout(); }

DaemonTree::DaemonTree(OutsideTmp where) : dir_(where) { make_layout(); }

// Both constructors call this, so every tree has bin/ (first on the PATH that daemon_environment
// builds) and home/ before any file is written; create_directories leaves existing directories
// alone.
void DaemonTree::make_layout() const {
  fs::create_directories(bin_dir());
  fs::create_directories(root() / "home");
}

void DaemonTree::write_config(const std::string& toml) const {
  std::ofstream(config_path(), std::ios::trunc) << toml;
}

// Writes a sibling temporary file and renames it over the config, so a daemon watching the file
// sees either the whole old text or the whole new text, never a half-written file.
void DaemonTree::replace_config(const std::string& toml) const {
  const fs::path temp = root() / ".config.toml.saving";
  std::ofstream(temp, std::ios::trunc) << toml;
  fs::rename(temp, config_path());
}

fs::path DaemonTree::write_script(const std::string& name, const std::string& body) const {
  const fs::path path = bin_dir() / name;
  // The mode set below is 0755: the owner may do everything and group and others may read and run,
  // so a daemon started as another user can still exec the script.
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

// The copy gets an executable path of its own, "kv-" plus eight random hex digits, so pids_running
// can match it without catching other runs of the system copy. copy_file throws if that name
// already exists.
fs::path DaemonTree::private_program(const fs::path& system_program) const {
  static const char kHex[] = "0123456789abcdef";
  std::string name = "kv-";
  std::random_device random;
  for (int i = 0; i < 8; ++i) name += kHex[random() % 16];
  const fs::path path = bin_dir() / name;
  fs::copy_file(system_program, path);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

// Scans /proc for live instances. An entry counts when its name is all digits, its exe link equals
// `program` exactly and its state is not zombie. Entries that vanish or cannot be read mid-scan
// are skipped, and entries whose parent also runs `program` are dropped afterwards.
std::vector<int> pids_running(const fs::path& program) {
  std::vector<std::pair<int, int>> found;  // pid, parent pid
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code link_error;
    auto exe = fs::read_symlink(it->path() / "exe", link_error);
    if (link_error || exe != program) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    auto close = line.rfind(')');
    // Uses the last ')' because comm may itself contain ')'. For "42 (a) b) S 7 …" the state 'S'
    // sits at close+2 and the parent id 7 starts at close+3.
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    int parent = 0;
    std::istringstream(line.substr(close + 3)) >> parent;
    found.emplace_back(std::stoi(name), parent);
  }
  // A child the program forked still runs its image until its exec: it is not another instance.
  std::vector<int> pids;
  for (const auto& [pid, parent] : found) {
    const bool forked_by_one = std::any_of(found.begin(), found.end(),
                                           [&](const auto& other) { return other.first == parent; });
    if (!forked_by_one) pids.push_back(pid);
  }
  return pids;
}

// Passed to DaemonProcess, this is the daemon's whole environment, since execve gets no other
// variables and nothing from the test process carries over.
std::map<std::string, std::string> daemon_environment(const DaemonTree& tree) {
  const fs::path home = tree.root() / "home";
  return {
      {"PATH", tree.bin_dir().string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home.string()},
      {"USER", "kelvarin-test"},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_STATE_HOME", (home / ".local/state").string()},
      {"XDG_RUNTIME_DIR", (tree.root() / "xdg-runtime").string()},
      {"TZ", "UTC"},
      {"LANG", "C.UTF-8"},
      // Never the machine's own logind and NetworkManager; a test that wants
      // a system bus gives the address of its own.
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tree.root() / "no-system-bus").string()},
  };
}

DaemonProcess::DaemonProcess(const fs::path& binary, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const fs::path& output_dir)
    : out_path_(output_dir / "daemon.out"), err_path_(output_dir / "daemon.err") {
  // The argument and environment arrays are built before fork, so the child only makes system
  // calls between fork and execve.
  std::vector<std::string> argv_text{binary.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // O_CLOEXEC keeps these descriptors out of the daemon; in the child, dup2 makes fresh copies on
  // 0, 1 and 2 without that flag, and close_range drops everything from 3 up.
  int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) throw std::system_error(errno, std::generic_category(), "open");

  // Both the child and the parent set the child's process group to its own pid, so the group
  // exists whichever of them runs first. kill(-pid) in the destructor then reaches the daemon and
  // whatever it starts that stays in the group.
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The test process may block signals (gtest does not, but be sure).
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    // Not the test's own directory (the build tree): a daemon run as another user, and what it
    // starts, inherit it, and a checkout in a private home is closed to that user.
    if (::chdir(output_dir.c_str()) != 0) {
      // Exit code 126 means the directory could not be entered and 127 means execve failed, so a
      // test can tell the two apart from the status.
      static constexpr char kNoDirectory[] = "test: cannot enter the output directory\n";
      (void)!::write(2, kNoDirectory, sizeof kNoDirectory - 1);
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(out);
  ::close(err);
  ::close(in);
}

// Only a child not yet reaped is killed: first its group, for whatever the daemon started, then
// the pid itself. waitpid then collects the child so no zombie is left.
DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !exit_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string DaemonProcess::out() const {
  return read_file(out_path_);
}
std::string DaemonProcess::err() const {
  return read_file(err_path_);
}

std::vector<std::string> DaemonProcess::log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(out());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Re-reads the whole stdout file on each poll. After the deadline one more count decides, so a
// line written at the very end still counts.
bool DaemonProcess::wait_for_log(const std::string& text, std::size_t count,
                                 std::chrono::milliseconds timeout) {
  return wait_until(
             [&] {
               if (count_of(out(), text) >= count) return true;
               return !running() && count_of(out(), text) >= count;
             },
             timeout) ||
         count_of(out(), text) >= count;
}

// Reaches only the daemon itself, not the rest of its process group.
void DaemonProcess::signal(int number) const {
  ::kill(pid_, number);
}

// The first status waitpid reports is cached in exit_. Later calls answer from the cache without
// calling waitpid again, because a reaped pid may already belong to another process.
bool DaemonProcess::running() {
  if (exit_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  ExitStatus e;
  if (r == pid_ && WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (r == pid_ && WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  exit_ = e;
  return false;
}

// Returns no value when the daemon still runs at the deadline; the destructor then kills it.
std::optional<ExitStatus> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout);
  return exit_;
}

// On a timeout the exception unwinds through `process`, whose destructor kills the group and reaps
// the child.
Finished run_to_end(const fs::path& binary, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const fs::path& output_dir,
                    std::chrono::milliseconds timeout) {
  DaemonProcess process(binary, args, env, output_dir);
  auto status = process.wait_exit(timeout);
  if (!status) throw std::runtime_error("kelvarind did not end in time");
  return Finished{*status, process.out(), process.err()};
}

namespace {

// Opens read-only with a 5000 ms busy timeout, so a read that meets the daemon's write lock waits
// instead of failing at once.
SQLite::Database open_db(const fs::path& db) {
  SQLite::Database database(db.string(), SQLite::OPEN_READONLY);
  database.setBusyTimeout(5000);
  return database;
}

}  // namespace

// Rows come back in id order; an event_json that is not valid JSON makes nlohmann::json::parse
// throw.
std::vector<nlohmann::json> audit_records(const fs::path& db) {
  auto database = open_db(db);
  SQLite::Statement query(database, "SELECT event_json FROM audit_log ORDER BY id");
  std::vector<nlohmann::json> out;
  while (query.executeStep()) out.push_back(nlohmann::json::parse(query.getColumn(0).getString()));
  return out;
}

// A record without "type" contributes an empty string, so the result keeps exactly one entry per
// record.
std::vector<std::string> audit_types(const fs::path& db) {
  std::vector<std::string> out;
  for (const auto& record : audit_records(db)) out.push_back(record.value("type", ""));
  return out;
}

// Ordered by entry_id, then day, so a test can compare the result with a fixed list.
std::vector<UsageRow> usage_rows(const fs::path& db) {
  auto database = open_db(db);
  SQLite::Statement query(database,
                          "SELECT entry_id, day, duration_secs FROM usage ORDER BY entry_id, day");
  std::vector<UsageRow> out;
  while (query.executeStep()) {
    out.push_back(UsageRow{query.getColumn(0).getString(), query.getColumn(1).getString(),
                           query.getColumn(2).getInt64()});
  }
  return out;
}

}  // namespace kelvarin_testsupport::e2e
