/*
 * Checks parse_args, which turns an argv vector into either Args or a ParseExit carrying an exit
 * status and the text for standard output and standard error. One table covers short and long
 * options, the --name=value form, defaults, and how KELVARIN_SOCKET and KELVARIN_DATA_DIR fill in.
 * Other tests check that bad command lines give status 2 with an error and the usage line on
 * standard error, and that help gives status 0 with every option on standard output. EnvScope sets
 * the two variables for each case.
 */
#include "kelvarind/args.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvarind::args {
namespace {

// Sets or clears the two variables for one case and puts them back after.
class EnvScope {
 public:
  // A nullopt clears the variable, so a case that wants it unset does not see the value left by
  // the case before.
  EnvScope(std::optional<std::string> socket, std::optional<std::string> data_dir) {
    set("KELVARIN_SOCKET", socket);
    set("KELVARIN_DATA_DIR", data_dir);
  }
  // Both variables are unset on exit, whatever they held before the scope began.
  ~EnvScope() {
    unsetenv("KELVARIN_SOCKET");
    unsetenv("KELVARIN_DATA_DIR");
  }

 private:
  static void set(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
};

TEST(Args, OptionsEnvironmentAndDefaults) {
  // Pins the default config location: with XDG_CONFIG_HOME at /xdg, the expected default is
  // /xdg/kelvarin/config.toml.
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> env_socket, env_data;
    std::string config;
    std::optional<std::string> socket, data_dir;
    std::string level;
  };
  // Each row gives argv and the two environment values, then the expected config, socket, data
  // directory and level; {} means unset for a variable and absent for a result.
  const Case cases[] = {
      {{"kelvarind"}, {}, {}, "/xdg/kelvarin/config.toml", {}, {}, "info"},
      {{"kelvarind", "-c", "a.toml", "-s", "s.sock", "-d", "data", "-l", "debug"},
       {},
       {},
       "a.toml",
       "s.sock",
       "data",
       "debug"},
      {{"kelvarind", "--config=b.toml", "--socket", "x", "--data-dir", "y", "--log-level=warn"},
       {},
       {},
       "b.toml",
       "x",
       "y",
       "warn"},
      // The option wins over the variable; the variable fills in without it.
      {{"kelvarind", "--socket", "opt.sock"},
       "env.sock",
       "env-data",
       "/xdg/kelvarin/config.toml",
       "opt.sock",
       "env-data",
       "info"},
      {{"kelvarind", "-d", "opt-data"},
       "env.sock",
       "env-data",
       "/xdg/kelvarin/config.toml",
       "env.sock",
       "opt-data",
       "info"},
      // An empty variable counts as unset; values are taken unchanged.
      {{"kelvarind", "-l", "Not A Level"},
       "",
       {},
       "/xdg/kelvarin/config.toml",
       {},
       {},
       "Not A Level"},
  };
  for (const auto& c : cases) {
    EnvScope env(c.env_socket, c.env_data);
    auto parsed = parse_args(c.argv);
    // The last argument labels a failing case in the output.
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << c.argv.back();
    const auto& a = std::get<Args>(parsed);
    EXPECT_EQ(a.config, c.config);
    // The expected string is lifted into an optional path, so an absent expectation compares
    // against nullopt.
    EXPECT_EQ(a.socket, c.socket ? std::optional<std::filesystem::path>(*c.socket) : std::nullopt);
    EXPECT_EQ(a.data_dir,
              c.data_dir ? std::optional<std::filesystem::path>(*c.data_dir) : std::nullopt);
    EXPECT_EQ(a.log_level, c.level);
  }
}

TEST(Args, ErrorsExitWithStatusTwoOnStandardError) {
  // An option that is not accepted, a missing value, an unknown short option, a positional
  // argument and a repeated option.
  const std::vector<std::vector<std::string>> bad = {
      {"kelvarind", "--version"}, {"kelvarind", "--config"},           {"kelvarind", "-x"},
      {"kelvarind", "extra"},     {"kelvarind", "-c", "a", "-c", "b"},
  };
  for (const auto& argv : bad) {
    auto parsed = parse_args(argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed)) << argv.back();
    const auto& e = std::get<ParseExit>(parsed);
    EXPECT_EQ(e.status, 2) << argv.back();
    EXPECT_TRUE(e.out.empty());
    // Only substrings are checked, so the wording around them can change without breaking the
    // test.
    EXPECT_NE(e.err.find("error: "), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("Usage: kelvarind [OPTIONS]"), std::string::npos) << e.err;
  }
}

TEST(Args, HelpShowsAboutAndEveryOption) {
  for (const char* flag : {"-h", "--help"}) {
    auto parsed = parse_args({"kelvarind", flag});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
    const auto& e = std::get<ParseExit>(parsed);
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.err.empty());
    for (const char* text :
         {"Policy enforcement service for child-focused computing", "-c,--config CONFIG",
          "Configuration file path (default: ~/.config/kelvarin/config.toml)", "-s,--socket SOCKET",
          "Socket path override (or set KELVARIN_SOCKET env var)", "-d,--data-dir DATA_DIR",
          "Data directory override (or set KELVARIN_DATA_DIR env var)", "-l,--log-level LOG_LEVEL",
          "Log level", "-h,--help"}) {
      EXPECT_NE(e.out.find(text), std::string::npos) << text << "\n" << e.out;
    }
  }
}

}  // namespace
}  // namespace kelvarind::args
