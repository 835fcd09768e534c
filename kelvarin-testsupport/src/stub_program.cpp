// Stand-in for an external program in tests. A copy (or hard link) of this binary is placed on
// PATH under the program's name; beside it, "<name>.stub" (JSON) says what to do:
//   record_dir         where to write "<name>.<pid>.json" describing this start
//   exit_code          status to exit with (default 0)
//   run_ms             how long to live before exiting; -1 = until signalled (capped at 120 s)
//   ignore_term        ignore SIGTERM (children too)
//   stdout_bytes       written to standard output at start (array of byte values)
//   stderr_bytes       written to standard error at start (array of byte values)
//   children           children forked into the same process group, living until signalled
//   detached_children  children that leave the group (setsid) and live until signalled
//   raise_signal       end by raising this signal instead of exiting
// The record holds argv, the whole environment, pid, ppid, pgid, sid, cwd, the open
// descriptors, what standard input is, the pids of the children, and the monotonic clock at
// start in nanoseconds (file times are too coarse to order two quick starts).

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kLongestLifeMs = 120'000;

std::string read_link(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

void live_for(int ms) {
  if (ms < 0 || ms > kLongestLifeMs) ms = kLongestLifeMs;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = read_link("/proc/self/exe");
  nlohmann::json config = nlohmann::json::object();
  {
    std::ifstream in(exe + ".stub");
    if (in) config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded()) config = nlohmann::json::object();
  }
  if (config.value("ignore_term", false)) ::signal(SIGTERM, SIG_IGN);

  std::vector<int> children;
  for (int i = 0; i < config.value("children", 0) + config.value("detached_children", 0); ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      if (i >= config.value("children", 0)) ::setsid();
      live_for(-1);
      ::_exit(0);
    }
    if (child > 0) children.push_back(child);
  }

  if (config.contains("record_dir")) {
    nlohmann::json record;
    record["exe"] = exe;
    record["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
    record["env"] = nlohmann::json::object();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string pair(*entry);
      auto equals = pair.find('=');
      if (equals == std::string::npos) continue;
      record["env"][pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    record["pid"] = ::getpid();
    record["ppid"] = ::getppid();
    record["pgid"] = ::getpgid(0);
    record["sid"] = ::getsid(0);
    record["cwd"] = std::filesystem::current_path().string();
    record["fds"] = open_descriptors();
    record["stdin"] = read_link("/proc/self/fd/0");
    record["children"] = children;
    record["started_ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();

    const std::string name = std::filesystem::path(exe).filename().string();
    const std::string dir = config["record_dir"].get<std::string>();
    const std::string final_path = dir + "/" + name + "." + std::to_string(::getpid()) + ".json";
    const std::string temp_path = final_path + ".tmp";
    {
      std::ofstream out(temp_path);
      out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::filesystem::rename(temp_path, final_path);
  }

  auto bytes = [&](const char* key) {
    auto values = config.value(key, std::vector<unsigned char>());
    return std::string(values.begin(), values.end());
  };
  write_all(1, bytes("stdout_bytes"));
  write_all(2, bytes("stderr_bytes"));

  live_for(config.value("run_ms", 0));

  if (int signal = config.value("raise_signal", 0); signal != 0) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
  return config.value("exit_code", 0);
}
