#pragma once
// A daemon of one test: a fresh tree, the real binary started on it, a client.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kelvarin_testsupport/daemon_process.h"
#include "kelvarin_testsupport/ipc_client.h"
#include "kelvarin_testsupport/wait.h"

namespace kelvarind_e2e {

using namespace kelvarin_testsupport::e2e;
using nlohmann::json;

class DaemonTest : public ::testing::Test {
 protected:
  // The command line pointing the daemon at the tree.
  std::vector<std::string> tree_args() const {
    return {"--config",   tree.config_path().string(), "--socket", tree.socket_path().string(),
            "--data-dir", tree.data_dir().string()};
  }

  // Writes the configuration and starts the daemon; waits until its main
  // loop runs.
  void start(const std::string& config, std::vector<std::string> extra = {}) {
    tree.write_config(config);
    auto args = tree_args();
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = std::make_unique<DaemonProcess>(KELVARIND_BINARY, args, daemon_environment(tree),
                                             tree.root());
    ASSERT_TRUE(daemon->wait_for_log("Service running")) << "stdout:\n"
                                                         << daemon->out() << "\nstderr:\n"
                                                         << daemon->err();
  }

  // A client that has subscribed to events.
  std::unique_ptr<IpcClient> subscriber() {
    auto client = std::make_unique<IpcClient>(tree.socket_path());
    auto reply = client->call("subscribe_events");
    EXPECT_EQ(reply["result"], json({{"ok", nullptr}})) << reply.dump();
    return client;
  }

  // Where a line of the daemon's log stands (its index), -1 when absent.
  int line_of(const std::string& text) const {
    auto lines = daemon->log_lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  DaemonTree tree;
  std::unique_ptr<DaemonProcess> daemon;
};

// A process entry running `program` (a private copy of a system program, see
// DaemonTree::private_program) with `args`, plus `extra` lines of TOML.
inline std::string program_entry(const std::string& id, const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 const std::string& extra = "") {
  json quoted_args = args;
  return "[[entries]]\nid = \"" + id + "\"\nlabel = \"" + id +
         "\"\nkind = { type = \"process\", command = " + json(program.string()).dump() +
         ", args = " + quoted_args.dump() + " }\n" + extra + "\n";
}

inline constexpr const char* kServiceHeader = R"(config_version = 1

[service.display]
docking_enabled = false

)";

// The management API's token where a test sets one, and the answer to a
// request without it.
inline constexpr const char* kToken = "s3cret-Token+/=";
inline constexpr const char* kUnauthorized =
    R"({"error":"unauthorized","message":"Valid Bearer token required"})";

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
inline long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace kelvarind_e2e
