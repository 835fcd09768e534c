// The command line and start-up failures, as a shell sees them: exit status,
// standard output and standard error.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "daemon_fixture.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/nobody_service.h"

namespace kelvarind_e2e {
namespace {

class DaemonCli : public DaemonTest {
 protected:
  Finished run(std::vector<std::string> args) {
    return run_to_end(KELVARIND_BINARY, args, daemon_environment(tree), tree.root());
  }
};

TEST_F(DaemonCli, HelpGoesToStandardOutput) {
  auto r = run({"--help"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_TRUE(r.err.empty()) << r.err;
  for (const char* text :
       {"Policy enforcement service for child-focused computing", "--config CONFIG",
        "--socket SOCKET", "--data-dir DATA_DIR", "--log-level LOG_LEVEL"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

TEST_F(DaemonCli, BadOptionsExitWithStatusTwo) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--version"}, {"--config"}, {"--no-such-option"}, {"extra"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status.code, 2) << args.front();
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: kelvarind [OPTIONS]"), std::string::npos) << r.err;
    // Nothing was started, not even logging.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST_F(DaemonCli, BrokenConfigurationsAreReportedExactly) {
  const std::string config = tree.config_path().string();
  const std::string head = "Error: Failed to load config from \"" + config + "\"\n\nCaused by:\n";
  struct Case {
    std::optional<std::string> file;  // none: no file at all
    std::string report;
  };
  const Case cases[] = {
      // The system's reason once, not again as a cause of its own.
      {std::nullopt,
       head + "    Failed to read config file: No such file or directory (os error 2)\n"},
      // The version is checked before validation: nothing else is reported.
      {"config_version = 2\n[[entries]]\nid = \"\"\nlabel = \"\"\n"
       "kind = { type = \"process\", command = \"\" }\n",
       head + "    Unsupported config version: 2\n"},
      {"config_version = 1\n[service]\nsocket_path = 7\n",
       ""},  // a reading error: checked by its first lines below
  };
  for (const auto& c : cases) {
    std::filesystem::remove(tree.config_path());
    if (c.file) tree.write_config(*c.file);
    auto r = run(tree_args());
    EXPECT_EQ(r.status.code, 1);
    if (!c.report.empty()) {
      EXPECT_EQ(r.err, c.report);
    } else {
      // The reader's own text (with its source lines) is the cause, once.
      EXPECT_TRUE(r.err.starts_with(head + "    Failed to parse TOML: TOML parse error at line 3"))
          << r.err;
      EXPECT_EQ(count_of(r.err, "TOML parse error"), 1u) << r.err;
    }
    // The first log line is still written; start-up stopped before the data
    // directory was made.
    EXPECT_NE(r.out.find("kelvarind starting version=0.3.5"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(tree.data_dir()));
  }
}

TEST_F(DaemonCli, DataDirectoryThatIsAFileIsNamed) {
  tree.write_config(std::string(kServiceHeader));
  const auto file = tree.root() / "not-a-dir";
  { std::ofstream(file) << "x"; }
  auto args = tree_args();
  args.back() = file.string();
  auto r = run(args);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "Error: Failed to create data directory \"" + file.string() +
                       "\"\n\nCaused by:\n    " + file.string() +
                       " exists and is not a directory\n");
  EXPECT_FALSE(std::filesystem::exists(tree.socket_path()));
}

// Root's directory (trusted as an owner) that the daemon's user cannot
// write: said before the database would say "unable to open database file".
TEST_F(DaemonCli, DataDirectoryTheUserCannotWriteIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  tree.write_config(std::string(kServiceHeader));
  std::filesystem::create_directories(tree.data_dir());
  for (const auto& path : {tree.root(), tree.data_dir()}) ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tree.config_path().c_str(), 0644), 0);
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   KELVARIND_BINARY};
  for (const auto& arg : tree_args()) args.push_back(arg);
  auto r = run_to_end("/usr/bin/setpriv", args, daemon_environment(tree), tree.root());
  EXPECT_EQ(r.status.code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "Error: Data directory \"" + tree.data_dir().string() +
                       "\" is not writable by this user (uid 65534)\n\nCaused by:\n    "
                       "Permission denied (os error 13)\n");
  EXPECT_TRUE(std::filesystem::is_empty(tree.data_dir()));
}

TEST_F(DaemonCli, DataDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  tree.write_config(std::string(kServiceHeader));
  std::filesystem::create_directories(tree.data_dir());
  ASSERT_EQ(::chown(tree.data_dir().c_str(), 4242, 4242), 0);
  auto r = run(tree_args());
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "Error: Failed to create data directory \"" + tree.data_dir().string() +
                       "\"\n\nCaused by:\n    " + tree.data_dir().string() +
                       " is owned by uid 4242, not by this user (uid 0)\n");
  EXPECT_FALSE(std::filesystem::exists(tree.db_path()));
}

// scripts/client, as a person types it: a good call prints the answer, a
// PARAMS that is not a JSON object gets a message and status 2, no traceback.
TEST_F(DaemonCli, ClientScriptExplainsBadParams) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  start(std::string(kServiceHeader));
  const auto out = tree.root() / "client.out";
  const auto err = tree.root() / "client.err";
  auto client = [&](const std::string& params) {
    const std::string line = "KELVARIN_SOCKET='" + tree.socket_path().string() +
                             "' /usr/bin/python3 '" KELVARIN_SOURCE_DIR "/scripts/client' ping " +
                             kelvarin_testsupport::nobody::shell_word(params) + " >'" +
                             out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(client("{}"), 0) << kelvarin_testsupport::read_file(err);
  EXPECT_NE(kelvarin_testsupport::read_file(out).find("\"ok\": null"), std::string::npos)
      << kelvarin_testsupport::read_file(out);

  struct Case {
    const char* params;
    const char* message;
  };
  for (const Case& c : {Case{"{id:1}", "client: PARAMS is not valid JSON (Expecting property name "
                                       "enclosed in double quotes at character 2): {id:1}"},
                        Case{"[1]", "client: PARAMS must be a JSON object ({...}), not: [1]"},
                        Case{"", "client: PARAMS is not valid JSON"}}) {
    EXPECT_EQ(client(c.params), 2) << c.params;
    const auto text = kelvarin_testsupport::read_file(err);
    EXPECT_TRUE(text.starts_with(c.message)) << text;
    EXPECT_EQ(text.find("Traceback"), std::string::npos) << text;
  }
}


// The client as installed (away from the source tree), with no KELVARIN_SOCKET: it finds
// the daemon where the daemon puts its socket without --socket, under XDG_RUNTIME_DIR.
TEST_F(DaemonCli, InstalledClientFindsTheDefaultSocket) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  tree.write_config(std::string(kServiceHeader));
  const auto env = daemon_environment(tree);
  daemon = std::make_unique<DaemonProcess>(
      KELVARIND_BINARY,
      std::vector<std::string>{"--config", tree.config_path().string(), "--data-dir",
                               tree.data_dir().string()},
      env, tree.root());
  ASSERT_TRUE(daemon->wait_for_log("Service running")) << daemon->out() << daemon->err();

  const auto bin = tree.root() / "usr-bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(KELVARIN_SOURCE_DIR "/scripts/client", bin / "kelvarin-client");
  const auto out = tree.root() / "client.out";
  const std::string line = "env -i XDG_RUNTIME_DIR=" +
                           kelvarin_testsupport::nobody::shell_word(env.at("XDG_RUNTIME_DIR")) +
                           " /usr/bin/python3 '" + (bin / "kelvarin-client").string() +
                           "' ping >'" + out.string() + "' 2>&1";
  const int status = std::system(line.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kelvarin_testsupport::read_file(out);
  EXPECT_NE(kelvarin_testsupport::read_file(out).find("\"ok\": null"), std::string::npos)
      << kelvarin_testsupport::read_file(out);
}

}  // namespace
}  // namespace kelvarind_e2e
