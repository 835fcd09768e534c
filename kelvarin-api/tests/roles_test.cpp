/*
 * Checks the role table: kManagementMethods must list 36 method names with none repeated, may_call
 * must give the expected answer for each role on a sample of reading, shell and administration
 * methods, and the refusal message must name both the method and the role. In the sampled cases
 * the roles nest: an observer may call only reading methods, the shell may also call the shell
 * methods, and the admin may call every one of them. Names that are not in the table are allowed
 * for every role, so rejecting them is left to the dispatcher.
 */
#include "kelvarin_api/roles.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelvarin_api::roles {
namespace {

using commands::ClientRole;

TEST(Roles, TableNamesEveryManagementMethodOnce) {
  std::set<std::string_view> names;
  // insert returns false in .second for a name it already holds, so each duplicate is reported by
  // its name.
  for (const auto& m : kManagementMethods) EXPECT_TRUE(names.insert(m.method).second) << m.method;
  EXPECT_EQ(names.size(), 36u);
  // subscribe_events is left out of the table, so no role check applies to it.
  EXPECT_FALSE(names.contains("subscribe_events"));  // the protocol's own, not a management method
}

TEST(Roles, WhoMayCallWhat) {
  struct Case {
    std::string_view method;
    bool observer, shell, admin;
  };
  // Each row gives the expected answer for Observer, Shell and Admin.
  const Case cases[] = {
      // reading
      {"health", true, true, true},
      {"service_state", true, true, true},
      {"list_entries", true, true, true},
      {"get_entry", true, true, true},
      {"current_session", true, true, true},
      {"get_volume", true, true, true},
      {"list_windows", true, true, true},
      {"ping", true, true, true},
      // what the shell does for the child
      {"launch", false, true, true},
      {"stop_current", false, true, true},
      {"set_volume", false, true, true},
      {"toggle_mute", false, true, true},
      {"brightness_up", false, true, true},
      {"act_on_window", false, true, true},
      // administration
      {"adjust_tokens", false, false, true},
      {"upsert_override", false, false, true},
      {"list_overrides", false, false, true},
      {"extend_current", false, false, true},
      {"reload_config", false, false, true},
      {"set_auto_brightness", false, false, true},
      {"set_display_mode", false, false, true},
      {"usage_all", false, false, true},
      {"logout", false, false, true},
      // not a management method: left to the dispatcher's "method_not_found"
      {"Subscribe_events", true, true, true},
      {"LOGOUT", true, true, true},
  };
  // The two case-changed names in the last rows are not found in the table, which shows that
  // lookup is exact and case-sensitive.
  for (const auto& c : cases) {
    EXPECT_EQ(may_call(ClientRole::Observer, c.method), c.observer) << c.method;
    EXPECT_EQ(may_call(ClientRole::Shell, c.method), c.shell) << c.method;
    EXPECT_EQ(may_call(ClientRole::Admin, c.method), c.admin) << c.method;
  }
}

TEST(Roles, RefusalMessageNamesMethodAndRole) {
  // The role is written with its capitalised name, Shell, and the method is quoted.
  EXPECT_EQ(permission_denied_message(ClientRole::Shell, "logout"),
            "method 'logout' is not allowed for role Shell");
}

}  // namespace
}  // namespace kelvarin_api::roles
