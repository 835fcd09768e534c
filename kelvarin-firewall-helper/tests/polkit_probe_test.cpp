// The installed helper as the daemon sees it: the polkit files agree with the daemon's names,
// and after the setup script has run, the daemon's probe (run as the daemon's user) finds the
// helper available through a real polkitd (see installed_helper.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "installed_helper.h"
#include "kelvarin_host_linux/firewall.h"

namespace {

namespace fs = std::filesystem;
namespace firewall = kelvarin_host_linux::firewall;
using kelvarin_firewall_helper::testing_ns::exit_code;
using kelvarin_firewall_helper::testing_ns::InstalledHelper;
using kelvarin_firewall_helper::testing_ns::kSource;
using kelvarin_firewall_helper::testing_ns::kSystemPath;
using kelvarin_firewall_helper::testing_ns::read_file;
using kelvarin_firewall_helper::testing_ns::run_tool;
using testing::HasSubstr;

TEST(PolkitFiles, NameTheDaemonsActionHelperPathAndGroup) {
  const std::string policy = read_file(kSource / "dist/polkit/org.kelvarin.firewall.policy");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(policy, match, std::regex(R"re(<action id="([^"]+)">)re")));
  EXPECT_EQ(match[1], std::string(firewall::kPolkitAction));
  ASSERT_TRUE(std::regex_search(
      policy, match,
      std::regex(R"(<annotate key="org.freedesktop.policykit.exec.path">([^<]+)</annotate>)")));
  EXPECT_EQ(match[1], std::string(firewall::kDefaultHelperPath));
  EXPECT_EQ(firewall::helper_path({}), std::string(firewall::kDefaultHelperPath));

  const std::string rules = read_file(kSource / "dist/polkit/50-kelvarin-firewall.rules");
  EXPECT_THAT(rules, HasSubstr("action.id == \"" + std::string(firewall::kPolkitAction) + "\""));
  EXPECT_THAT(rules, HasSubstr("subject.isInGroup(\"kelvarin-firewall\")"));
  EXPECT_THAT(rules, HasSubstr("polkit.Result.YES"));
}

TEST_F(InstalledHelper, ProbeFindsTheHelperAvailableAfterTheSetupScript) {
  const auto before = probe_as("nobody");
  EXPECT_EQ(before.out,
            "kelvarin-firewall-helper not installed at /usr/libexec/kelvarin-firewall-helper -- "
            "run scripts/integration-tests/setup-firewall-dev.sh (dev) or `kelvarin install "
            "firewall` (production), or set KELVARIN_FIREWALL_HELPER to its path\n");

  const auto setup =
      run_tool({"sh", (kSource / "scripts/integration-tests/setup-firewall-dev.sh").string(),
                "--build-dir", KELVARIN_BUILD_DIR, "--user", "nobody"},
               {{"PATH", std::string(kSystemPath)}});
  ASSERT_TRUE(setup.success()) << setup.out << setup.err;
  struct stat installed {};
  ASSERT_EQ(stat("/usr/libexec/kelvarin-firewall-helper", &installed), 0);
  EXPECT_EQ(installed.st_uid, 0u);
  EXPECT_EQ(installed.st_mode & 07777, 0755u);
  // Running it again changes nothing and still succeeds.
  EXPECT_TRUE(
      run_tool({"sh", (kSource / "scripts/integration-tests/setup-firewall-dev.sh").string(),
                "--build-dir", KELVARIN_BUILD_DIR, "--user", "nobody"},
               {{"PATH", std::string(kSystemPath)}})
          .success());

  // A second user outside the group, for the refusal.
  ASSERT_TRUE(
      run_tool({"useradd", "--system", "--no-create-home", "--user-group", "kelvarin-fwoutsider"},
               {{"PATH", std::string(kSystemPath)}})
          .success());

  start_polkit();
  const auto granted = probe_as("nobody");
  EXPECT_EQ(granted.out, "available\n") << granted.err;
  // Where the hierarchy lacks nsdelegate the helper refuses every command, and the probe says so
  // instead of "available".
  if (!kelvarin_firewall_helper::testing_ns::cgroup2_has_nsdelegate()) {
    const auto without = probe_as("nobody", true);
    EXPECT_EQ(exit_code(without), 1);
    EXPECT_THAT(without.out,
                HasSubstr("the cgroup2 hierarchy is mounted without nsdelegate, so the "
                          "helper refuses every filtered program"));
  }
  const auto refused = probe_as("kelvarin-fwoutsider");
  EXPECT_THAT(
      refused.out,
      HasSubstr("polkit denies non-prompted access to org.kelvarin.firewall.apply-process: "));
  EXPECT_THAT(refused.out, HasSubstr("Install dist/polkit/50-kelvarin-firewall.rules"));
}

}  // namespace
