// The words of the configuration file for the reader's enumerations and
// entry kinds: one table each, in declaration order (names[i] names E(i)).
// The policy converts RawInputCompat and RawInputDevice to the API's
// enumerations by value, so these follow the API's order too.
#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "kelvarin_config/schema.h"

namespace kelvarin_config::schema::detail {

inline constexpr std::array<std::string_view, 5> kInputCompatNames = {
    "touch_to_mouse", "tablet_to_touch", "disable_touch", "gamepad_productivity", "gamepad_gpd"};

inline constexpr std::array<std::string_view, 4> kInputDeviceNames = {"mouse", "touch", "keyboard",
                                                                      "gamepad"};

// The `type` of an entry kind, one per alternative of RawEntryKind, in order.
inline constexpr std::array<std::string_view, 7> kKindNames = {"process", "snap",  "steam", "flatpak",
                                                               "vm",      "media", "custom"};
static_assert(kKindNames.size() == std::variant_size_v<decltype(RawEntryKind::value)>);

}  // namespace kelvarin_config::schema::detail
