// The management methods and which of them each client role may call.
//
// Every management method is one tag type in `methods` that carries its name
// and the access it needs, and ManagementMethods lists the tags in the order
// of the management operations. Both tables that name methods are made from
// that list: the role table below, and the management dispatcher's, which
// pairs each tag with the method's params record and operation
// (kelvarin_management/dispatch.h). A method is therefore named in one place,
// and the two tables cannot disagree on names, order or count. The tags live
// here rather than beside the dispatcher because the local request rules
// (kelvarin-ipc) check roles and must not depend on the management service.
//
// Plain constant data; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_api/commands.h"

namespace kelvarin_api::roles {

// The least a client must be to call a method.
enum class Access : std::uint8_t {
  Read,   // reading only: every role (Observer, Shell, Admin)
  Shell,  // what the on-device shell needs: Shell and Admin
  Admin,  // administration (tokens, overrides, reload, settings, logout): Admin only
};

// A method's name as a template argument: Method<"health", Access::Read>.
template <std::size_t N>
struct MethodName {
  char text[N]{};
  consteval MethodName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The base of every method tag: the method's exact name and its access.
template <MethodName Name, Access A>
struct Method {
  static constexpr std::string_view name = Name.view();
  static constexpr Access access = A;
};

// A list of method tags.
template <class... Tags>
struct MethodList {};

namespace methods {
// ---- state ----
struct Health : Method<"health", Access::Read> {};
struct ServiceState : Method<"service_state", Access::Read> {};
struct ListEntries : Method<"list_entries", Access::Read> {};
struct GetEntry : Method<"get_entry", Access::Read> {};
struct ListGroups : Method<"list_groups", Access::Read> {};
struct CurrentSession : Method<"current_session", Access::Read> {};
// ---- the session ----
struct Launch : Method<"launch", Access::Shell> {};
struct StopCurrent : Method<"stop_current", Access::Shell> {};
struct ExtendCurrent : Method<"extend_current", Access::Admin> {};
// ---- overrides, tokens, usage ----
struct ListOverrides : Method<"list_overrides", Access::Admin> {};
struct GetOverride : Method<"get_override", Access::Admin> {};
struct UpsertOverride : Method<"upsert_override", Access::Admin> {};
struct DeleteOverride : Method<"delete_override", Access::Admin> {};
struct AdjustTokens : Method<"adjust_tokens", Access::Admin> {};
struct UsageAll : Method<"usage_all", Access::Admin> {};
struct UsageEntry : Method<"usage_entry", Access::Admin> {};
// ---- volume ----
struct GetVolume : Method<"get_volume", Access::Read> {};
struct SetVolume : Method<"set_volume", Access::Shell> {};
struct SetMute : Method<"set_mute", Access::Shell> {};
struct VolumeUp : Method<"volume_up", Access::Shell> {};
struct VolumeDown : Method<"volume_down", Access::Shell> {};
struct ToggleMute : Method<"toggle_mute", Access::Shell> {};
// ---- brightness ----
struct GetBrightness : Method<"get_brightness", Access::Read> {};
struct SetBrightness : Method<"set_brightness", Access::Shell> {};
struct BrightnessUp : Method<"brightness_up", Access::Shell> {};
struct BrightnessDown : Method<"brightness_down", Access::Shell> {};
struct SetAutoBrightness : Method<"set_auto_brightness", Access::Admin> {};
struct ToggleAutoBrightness : Method<"toggle_auto_brightness", Access::Admin> {};
// ---- display ----
struct GetHudScale : Method<"get_hud_scale", Access::Read> {};
struct GetDisplayState : Method<"get_display_state", Access::Read> {};
struct SetDisplayMode : Method<"set_display_mode", Access::Admin> {};
// ---- housekeeping ----
struct Ping : Method<"ping", Access::Read> {};
struct ReloadConfig : Method<"reload_config", Access::Admin> {};
struct Logout : Method<"logout", Access::Admin> {};
// ---- windows ----
struct ListWindows : Method<"list_windows", Access::Read> {};
struct ActOnWindow : Method<"act_on_window", Access::Shell> {};
}  // namespace methods

// Every management method, in the order of the management operations.
using ManagementMethods =
    MethodList<methods::Health, methods::ServiceState, methods::ListEntries, methods::GetEntry,
               methods::ListGroups, methods::CurrentSession, methods::Launch, methods::StopCurrent,
               methods::ExtendCurrent, methods::ListOverrides, methods::GetOverride,
               methods::UpsertOverride, methods::DeleteOverride, methods::AdjustTokens,
               methods::UsageAll, methods::UsageEntry, methods::GetVolume, methods::SetVolume,
               methods::SetMute, methods::VolumeUp, methods::VolumeDown, methods::ToggleMute,
               methods::GetBrightness, methods::SetBrightness, methods::BrightnessUp,
               methods::BrightnessDown, methods::SetAutoBrightness, methods::ToggleAutoBrightness,
               methods::GetHudScale, methods::GetDisplayState, methods::SetDisplayMode,
               methods::Ping, methods::ReloadConfig, methods::Logout, methods::ListWindows,
               methods::ActOnWindow>;

struct MethodAccess {
  std::string_view method;
  Access access;
};

namespace detail {
template <class... Tags>
consteval std::array<MethodAccess, sizeof...(Tags)> access_table(MethodList<Tags...>) {
  return {{{Tags::name, Tags::access}...}};
}
template <std::size_t N>
consteval bool names_unique(const std::array<MethodAccess, N>& table) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (table[i].method == table[j].method) return false;
    }
  }
  return true;
}
}  // namespace detail

// The role table: every management method with its access, in the order of
// ManagementMethods.
inline constexpr auto kManagementMethods = detail::access_table(ManagementMethods{});
static_assert(detail::names_unique(kManagementMethods), "a management method is listed twice");

// The access a method needs; nullopt for a name that is not a management
// method (compared exactly, case-sensitive).
std::optional<Access> method_access(std::string_view method);

// Whether `role` may call `method`. A name that is not a management method is
// allowed here, so that the dispatcher answers it with "method_not_found".
bool may_call(commands::ClientRole role, std::string_view method);

// The "permission_denied" message for a refused call.
std::string permission_denied_message(commands::ClientRole role, std::string_view method);

}  // namespace kelvarin_api::roles
