// Which management methods each client role may call: the one table of
// management method names and the access each needs. The management
// dispatcher's method list must stay in step with this table (its tests
// compare the two).
//
// Plain constant data; any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "kelvarin_api/commands.h"

namespace kelvarin_api::roles {

// The least a client must be to call a method.
enum class Access : std::uint8_t {
  Read,   // reading only: every role (Observer, Shell, Admin)
  Shell,  // what the on-device shell needs: Shell and Admin
  Admin,  // administration (tokens, overrides, reload, settings, logout): Admin only
};

struct MethodAccess {
  std::string_view method;
  Access access;
};

// Every management method, in the order of the management operations.
inline constexpr std::array<MethodAccess, 36> kManagementMethods{{
    {"health", Access::Read},
    {"service_state", Access::Read},
    {"list_entries", Access::Read},
    {"get_entry", Access::Read},
    {"list_groups", Access::Read},
    {"current_session", Access::Read},
    {"launch", Access::Shell},
    {"stop_current", Access::Shell},
    {"extend_current", Access::Admin},
    {"list_overrides", Access::Admin},
    {"get_override", Access::Admin},
    {"upsert_override", Access::Admin},
    {"delete_override", Access::Admin},
    {"adjust_tokens", Access::Admin},
    {"usage_all", Access::Admin},
    {"usage_entry", Access::Admin},
    {"get_volume", Access::Read},
    {"set_volume", Access::Shell},
    {"set_mute", Access::Shell},
    {"volume_up", Access::Shell},
    {"volume_down", Access::Shell},
    {"toggle_mute", Access::Shell},
    {"get_brightness", Access::Read},
    {"set_brightness", Access::Shell},
    {"brightness_up", Access::Shell},
    {"brightness_down", Access::Shell},
    {"set_auto_brightness", Access::Admin},
    {"toggle_auto_brightness", Access::Admin},
    {"get_hud_scale", Access::Read},
    {"get_display_state", Access::Read},
    {"set_display_mode", Access::Admin},
    {"ping", Access::Read},
    {"reload_config", Access::Admin},
    {"logout", Access::Admin},
    {"list_windows", Access::Read},
    {"act_on_window", Access::Shell},
}};

// The access a method needs; nullopt for a name that is not a management
// method (compared exactly, case-sensitive).
std::optional<Access> method_access(std::string_view method);

// Whether `role` may call `method`. A name that is not a management method is
// allowed here, so that the dispatcher answers it with "method_not_found".
bool may_call(commands::ClientRole role, std::string_view method);

// The "permission_denied" message for a refused call.
std::string permission_denied_message(commands::ClientRole role, std::string_view method);

}  // namespace kelvarin_api::roles
