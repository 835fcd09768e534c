// The method table against the methods as documented, written out here by
// hand: the 36 names in the order of the management operations, each
// params record's fields in declared order with how each may be left out,
// and who may call each method. The dispatcher and the role table are both
// made from one list of method tags; these tests check that list, what the
// dispatcher serves under each name, and that the role checks agree.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvarin_api/roles.h"
#include "kelvarin_management/dispatch.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/recording_service.h"

namespace {

using kelvarin_api::commands::ClientRole;
using kelvarin_api::roles::Access;
using kelvarin_api::strict_json::Field;
using kelvarin_api::strict_json::Presence;
using kelvarin_management::dispatch::dispatch_json;
using kelvarin_management::dispatch::method_table;
using kelvarin_testsupport::RecordingManagementService;

struct Documented {
  std::string name;
  // The params record: "name" required, "name?" optional, "name=" defaulted;
  // empty for a method without one.
  std::string params;
  // Read: every role; Shell: what the on-device shell does for the child
  // (Shell and Admin); Admin: administration (Admin only).
  Access access;
  // A smallest well-formed params value for a call.
  std::string call;
};

// clang-format off
const std::vector<Documented> kDocumented = {
    // state
    {"health", "", Access::Read, "null"},
    {"service_state", "", Access::Read, "null"},
    {"list_entries", "at=", Access::Read, "{}"},
    {"get_entry", "id at=", Access::Read, R"({"id":"a"})"},
    {"list_groups", "at=", Access::Read, "[]"},
    {"current_session", "", Access::Read, "null"},
    // the session
    {"launch", "id", Access::Shell, R"(["a"])"},
    {"stop_current", "mode=", Access::Shell, "{}"},
    {"extend_current", "seconds", Access::Admin, R"({"seconds":1})"},
    // overrides, tokens, usage
    {"list_overrides", "date=", Access::Admin, "{}"},
    {"get_override", "id date=", Access::Admin, R"({"id":"a"})"},
    {"upsert_override", "id date= availability? quota_delta_seconds?", Access::Admin,
     R"({"id":"a","availability":true})"},
    {"delete_override", "id date=", Access::Admin, R"({"id":"group:g"})"},
    {"adjust_tokens", "id delta_seconds", Access::Admin, R"({"id":"a","delta_seconds":-1})"},
    {"usage_all", "from= to=", Access::Admin, "{}"},
    {"usage_entry", "id from= to=", Access::Admin, R"({"id":"a"})"},
    // volume
    {"get_volume", "", Access::Read, "null"},
    {"set_volume", "percent", Access::Shell, R"({"percent":1})"},
    {"set_mute", "muted", Access::Shell, R"({"muted":true})"},
    {"volume_up", "step", Access::Shell, R"({"step":1})"},
    {"volume_down", "step", Access::Shell, R"([1])"},
    {"toggle_mute", "", Access::Shell, "null"},
    // brightness
    {"get_brightness", "", Access::Read, "null"},
    {"set_brightness", "percent", Access::Shell, R"({"percent":1})"},
    {"brightness_up", "step", Access::Shell, R"({"step":1})"},
    {"brightness_down", "step", Access::Shell, R"({"step":1})"},
    {"set_auto_brightness", "enabled", Access::Admin, R"({"enabled":true})"},
    {"toggle_auto_brightness", "", Access::Admin, "null"},
    // display
    {"get_hud_scale", "", Access::Read, "null"},
    {"get_display_state", "", Access::Read, "null"},
    {"set_display_mode", "mode", Access::Admin, R"({"mode":"mirror"})"},
    // housekeeping
    {"ping", "", Access::Read, "null"},
    {"reload_config", "", Access::Admin, "null"},
    {"logout", "", Access::Admin, "null"},
    // windows
    {"list_windows", "", Access::Read, "null"},
    {"act_on_window", "id action", Access::Shell, R"({"id":1,"action":"close"})"},
};
// clang-format on

// A record's fields written as in kDocumented.
std::string text_of(std::span<const Field> fields) {
  std::string out;
  for (const Field& f : fields) {
    if (!out.empty()) out += ' ';
    out += f.name;
    if (f.presence == Presence::Optional) out += '?';
    if (f.presence == Presence::Defaulted) out += '=';
  }
  return out;
}

TEST(MethodTable, HoldsTheDocumentedMethodsInOperationOrderWithTheirRecords) {
  const auto table = method_table();
  ASSERT_EQ(table.size(), kDocumented.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Documented& d = kDocumented[i];
    EXPECT_EQ(table[i].name, d.name) << "row " << i;
    EXPECT_EQ(text_of(table[i].params), d.params) << d.name;
    EXPECT_EQ(table[i].access, d.access) << d.name;
  }
}

TEST(MethodTable, TheRoleTableIsTheDispatchersList) {
  const auto& roles_table = kelvarin_api::roles::kManagementMethods;
  const auto table = method_table();
  ASSERT_EQ(roles_table.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(roles_table[i].method, table[i].name) << "row " << i;
    EXPECT_EQ(roles_table[i].access, table[i].access) << table[i].name;
  }
}

TEST(MethodTable, EachRoleMayCallWhatItsDocumentedAccessAllows) {
  using kelvarin_api::roles::may_call;
  using kelvarin_api::roles::method_access;
  for (const Documented& d : kDocumented) {
    EXPECT_EQ(method_access(d.name), std::optional(d.access)) << d.name;
    EXPECT_TRUE(may_call(ClientRole::Admin, d.name)) << d.name;
    EXPECT_EQ(may_call(ClientRole::Shell, d.name), d.access != Access::Admin) << d.name;
    EXPECT_EQ(may_call(ClientRole::Observer, d.name), d.access == Access::Read) << d.name;
  }
  // The event subscription is the protocol's own, not a management method.
  EXPECT_EQ(method_access("subscribe_events"), std::nullopt);
}

// Every documented name reaches the operation of that name, and only it.
TEST(MethodTable, EveryMethodCallsItsOwnOperation) {
  boost::asio::io_context io;
  RecordingManagementService service{io.get_executor()};
  for (const Documented& d : kDocumented) {
    service.calls.clear();
    auto r = kelvarin_testsupport::run_coroutine(
        io, dispatch_json(service, d.name, nlohmann::json::parse(d.call)));
    ASSERT_TRUE(r.has_value()) << d.name << ": " << r.error().message();
    EXPECT_EQ(service.operations(), std::vector<std::string>{d.name});
  }
}

}  // namespace
