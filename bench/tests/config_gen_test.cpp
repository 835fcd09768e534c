// The generated configurations must stay loadable: the load benchmark
// starts the real daemon on them.
#include "kelvarin_bench/config_gen.h"

#include <gtest/gtest.h>

#include "kelvarin_config/config.h"

namespace kelvarin_bench::config_gen {
namespace {

using kelvarin_util::ids::EntryId;

// Even a one-entry policy must hold the launch entry, so it counts toward the requested total.
TEST(ConfigGen, EverySizeParsesWithItsEntryCountAndALaunchableEntry) {
  for (std::size_t entries : {1u, 10u, 100u, 1000u}) {
    SCOPED_TRACE(entries);
    Options options;
    options.entries = entries;
    auto policy = kelvarin_config::parse_config(generate(options));
    ASSERT_TRUE(policy.has_value()) << policy.error().message();
    EXPECT_EQ(policy->entries.size(), entries);

    const auto* launch = policy->get_entry(EntryId(kLaunchEntryId));
    ASSERT_NE(launch, nullptr);
    // The launch entry must have no gate at all: always available, with no group, quota, cooldown
    // or tokens. That way it can be launched at any moment of a run.
    EXPECT_TRUE(launch->availability.always);
    EXPECT_FALSE(launch->group.has_value());
    EXPECT_FALSE(launch->limits.daily_quota.has_value());
    EXPECT_FALSE(launch->limits.cooldown.has_value());
    EXPECT_FALSE(launch->tokens.has_value());
    const auto* process = std::get_if<kelvarin_api::types::ProcessKind>(&launch->kind.value);
    ASSERT_NE(process, nullptr);
    // The default command and argument, used when Options sets neither.
    EXPECT_EQ(process->command, "/bin/sleep");
    EXPECT_EQ(process->args, std::vector<std::string>{"3600"});
  }
}

// At 100 entries the group count is exact. The other features are checked only against lower
// bounds, so the generator may change their mix.
TEST(ConfigGen, LargePolicyHasGroupsTokensAndLimits) {
  Options options;
  options.entries = 100;
  auto policy = kelvarin_config::parse_config(generate(options));
  ASSERT_TRUE(policy.has_value()) << policy.error().message();
  EXPECT_EQ(policy->groups.size(), 9u);
  std::size_t grouped = 0, gated = 0, quota = 0, windows = 0;
  for (const auto& e : policy->entries) {
    grouped += e.group.has_value();
    gated += e.tokens.has_value();
    quota += e.limits.daily_quota.has_value();
    // An entry counts as windowed when it lists at least one availability window.
    windows += !e.availability.windows.empty();
  }
  EXPECT_GT(grouped, 50u);
  EXPECT_GT(gated, 10u);
  EXPECT_GT(quota, 30u);
  EXPECT_GT(windows, 10u);
}

// Blanks, quotes and backslashes in the state dir, command and args must survive escaping into the
// generated text and come back unchanged.
TEST(ConfigGen, StatePathsHttpApiAndQuotedCommand) {
  Options options;
  options.entries = 3;
  options.state_dir = "/tmp/bench \"dir\"";
  options.launch_command = "/opt/x\\y/sleep";
  options.launch_args = {"60", "a \"b\""};
  options.http_port = 17890;
  options.http_token = "tok-123";
  auto policy = kelvarin_config::parse_config(generate(options));
  ASSERT_TRUE(policy.has_value()) << policy.error().message();
  // The service paths must match what the socket_path and data_dir helpers derive from the same
  // state dir.
  EXPECT_EQ(policy->service.socket_path, socket_path(options.state_dir));
  EXPECT_EQ(policy->service.data_dir, data_dir(options.state_dir));
  ASSERT_TRUE(policy->service.management_api.has_value());
  EXPECT_EQ(policy->service.management_api->port, 17890);
  EXPECT_EQ(policy->service.management_api->auth_token, "tok-123");
  EXPECT_FALSE(policy->service.display.docking_enabled);
  const auto* process = std::get_if<kelvarin_api::types::ProcessKind>(
      &policy->get_entry(EntryId(kLaunchEntryId))->kind.value);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->command, "/opt/x\\y/sleep");
  EXPECT_EQ(process->args, (std::vector<std::string>{"60", "a \"b\""}));
}

}  // namespace
}  // namespace kelvarin_bench::config_gen
