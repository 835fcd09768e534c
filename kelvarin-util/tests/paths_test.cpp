/*
 * Tests the default path helpers against the environment variables they read. The PathsTest
 * fixture saves and unsets each variable in kVars before a test and restores them after it, and
 * env() sets exactly the listed ones, so each table case starts from a known environment. The
 * cases show each helper's order of choice: its XDG variable first, then a path under HOME, then a
 * fixed fallback. A variable holding kNotUtf8 is passed over as if unset, while an empty or
 * relative value is used as given. in_tmp_or_var_tmp is checked separately on literal paths.
 */
#include "kelvarin_util/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kelvarin_util::paths {
namespace {

constexpr const char* kVars[] = {"XDG_CONFIG_HOME",  "XDG_DATA_HOME", "XDG_STATE_HOME",
                                 "XDG_RUNTIME_DIR",  "HOME",          "USER",
                                 "KELVARIN_DATA_DIR"};
// The cases show that the helpers pass over a variable holding this text.
constexpr const char* kNotUtf8 = "/bad\xFF";

// Clears the path variables for a test and restores them afterwards.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      // A variable set to the empty string is saved too, so TearDown can tell set-but-empty apart
      // from unset.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVars) {
      auto it = saved_.find(name);
      if (it != saved_.end()) {
        setenv(name, it->second.c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  // Sets exactly the given variables (the others stay unset).
  static void env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    // Unsetting every variable first keeps one case's variables from leaking into the next.
    for (const char* name : kVars) unsetenv(name);
    for (const auto& [name, value] : vars) setenv(name, value, 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

struct Case {
  std::initializer_list<std::pair<const char*, const char*>> vars;
  const char* expected;
};

TEST_F(PathsTest, ConfigPath) {
  // An empty XDG_CONFIG_HOME is still used and gives a relative path, a trailing slash on it does
  // not double up, and with nothing set the result falls back to /etc.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/kid"}}, "/cfg/kelvarin/config.toml"},
      {{{"HOME", "/home/kid"}}, "/home/kid/.config/kelvarin/config.toml"},
      {{}, "/etc/kelvarin/config.toml"},
      {{{"XDG_CONFIG_HOME", ""}}, "kelvarin/config.toml"},
      {{{"XDG_CONFIG_HOME", kNotUtf8}, {"HOME", "/home/kid"}},
       "/home/kid/.config/kelvarin/config.toml"},
      {{{"XDG_CONFIG_HOME", "/cfg/"}}, "/cfg/kelvarin/config.toml"},
  };
  for (const Case& c : cases) {
    env(c.vars);
    EXPECT_EQ(default_config_path().string(), c.expected);
  }
}

TEST_F(PathsTest, DataDir) {
  // With neither XDG_DATA_HOME nor HOME usable the data dir falls back to /tmp/kelvarind/data; a
  // relative XDG_DATA_HOME is joined as given.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/kid"}}, "/data/kelvarind"},
      {{{"HOME", "/home/kid"}}, "/home/kid/.local/share/kelvarind"},
      {{}, "/tmp/kelvarind/data"},
      {{{"XDG_DATA_HOME", kNotUtf8}}, "/tmp/kelvarind/data"},
      {{{"XDG_DATA_HOME", "rel"}}, "rel/kelvarind"},
  };
  for (const Case& c : cases) {
    env(c.vars);
    EXPECT_EQ(data_dir_without_env().string(), c.expected);
    // Without KELVARIN_DATA_DIR both functions agree for every case.
    EXPECT_EQ(default_data_dir().string(), c.expected);
  }
  // KELVARIN_DATA_DIR wins and gets nothing appended; the _without_env form
  // ignores it.
  env({{"KELVARIN_DATA_DIR", "/srv/k"}, {"XDG_DATA_HOME", "/data"}, {"HOME", "/home/kid"}});
  EXPECT_EQ(default_data_dir().string(), "/srv/k");
  EXPECT_EQ(data_dir_without_env().string(), "/data/kelvarind");
  env({{"KELVARIN_DATA_DIR", ""}});
  // An empty KELVARIN_DATA_DIR is returned as the empty path, with no fallback.
  EXPECT_EQ(default_data_dir().string(), "");
  env({{"KELVARIN_DATA_DIR", kNotUtf8}, {"HOME", "/h"}});
  // A KELVARIN_DATA_DIR holding kNotUtf8 is passed over, so the HOME rule applies.
  EXPECT_EQ(default_data_dir().string(), "/h/.local/share/kelvarind");
}

TEST_F(PathsTest, LogDir) {
  // An empty XDG_STATE_HOME or HOME still counts as set and gives a relative path; only with
  // neither set does the /tmp fallback apply.
  const Case cases[] = {
      {{{"XDG_STATE_HOME", "/state"}, {"HOME", "/home/kid"}}, "/state/kelvarind"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/kid"}}, "kelvarind"},
      {{{"HOME", ""}}, ".local/state/kelvarind"},
      {{{"HOME", "/home/kid"}}, "/home/kid/.local/state/kelvarind"},
      {{}, "/tmp/kelvarind/logs"},
  };
  for (const Case& c : cases) {
    env(c.vars);
    EXPECT_EQ(default_log_dir().string(), c.expected);
  }
}

TEST_F(PathsTest, SocketPath) {
  // The runtime dir wins over USER, and a trailing slash on it collapses. A set USER goes into the
  // /tmp name even when empty, while an unset USER or one holding kNotUtf8 gives "unknown".
  const Case cases[] = {
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"USER", "kid"}},
       "/run/user/1000/kelvarind/kelvarind.sock"},
      {{{"XDG_RUNTIME_DIR", "/run/user/1000/"}}, "/run/user/1000/kelvarind/kelvarind.sock"},
      {{{"USER", "kid"}}, "/tmp/kelvarind-kid/kelvarind.sock"},
      {{{"USER", ""}}, "/tmp/kelvarind-/kelvarind.sock"},
      {{}, "/tmp/kelvarind-unknown/kelvarind.sock"},
      {{{"USER", kNotUtf8}}, "/tmp/kelvarind-unknown/kelvarind.sock"},
      {{{"XDG_RUNTIME_DIR", kNotUtf8}, {"USER", "kid"}}, "/tmp/kelvarind-kid/kelvarind.sock"},
  };
  for (const Case& c : cases) {
    env(c.vars);
    EXPECT_EQ(socket_path_without_env().string(), c.expected);
  }
}

// Read as written, without looking at the disk: the paths need not exist.
TEST(InTmpOrVarTmp, ReadsThePathLexically) {
  // Dot segments, dot-dot segments and repeated slashes are resolved before the check, so
  // /usr/../tmp/x is inside and /tmp/../usr/bin/x is not. Relative paths, the bare root and names
  // that merely start with tmp are outside.
  const std::pair<const char*, bool> cases[] = {
      {"/tmp", true},
      {"/tmp/", true},
      {"/tmp/x.sh", true},
      {"/var/tmp", true},
      {"/var/tmp/a/b", true},
      {"//tmp/x", true},
      {"/var//tmp/x", true},
      {"/usr/../tmp/x", true},
      {"/./var/./tmp/x", true},
      {"/../tmp/x", true},  // ".." at the root stays there
      {"/tmpfoo", false},
      {"/tmpfoo/x", false},
      {"/var/tmpfoo/x", false},
      {"/var", false},
      {"/var/lib/tmp/x", false},
      {"/home/kid/tmp/x", false},
      {"/tmp/../usr/bin/x", false},
      {"/var/tmp/../lib/x", false},
      {"/", false},
      {"", false},
      {"tmp/x", false},
      {"./tmp/x", false},
      {"~/x", false},
      {"x.sh", false},
  };
  for (const auto& [path, inside] : cases) EXPECT_EQ(in_tmp_or_var_tmp(path), inside) << path;
}

}  // namespace
}  // namespace kelvarin_util::paths
