/*
 * Checks that hiding_plan and bus_socket_paths turn a session's environment into the right lists.
 * The table-driven test runs each environment through hiding_plan with uid 1000 and compares three
 * lists: runtime directories to cover, names kept inside them, and socket paths. The second test
 * checks that only unix entries with absolute, correctly percent-escaped paths yield a path.
 */
#include "kelvarin_firewall_helper/hiding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kelvarin_firewall_helper::bus_socket_paths;
using kelvarin_firewall_helper::hiding_plan;
using testing::ElementsAre;
using Env = std::vector<std::pair<std::string, std::string>>;
using Paths = std::vector<std::string>;

TEST(HidingPlan, CoversTheRuntimeDirectoriesAndKeepsWhatProgramsNeed) {
  // One row: the environment given, plus the runtime_dirs, kept and sockets lists the plan must
  // equal exactly, in order.
  struct Case {
    std::string name;
    Env env;
    Paths runtime_dirs;
    Paths kept;
    Paths sockets;
  };
  // The rows expect that a trailing slash is dropped ("/run/user/1000/" gives "/run/user/1000"),
  // that the uid's directory always comes first, and that SWAYSOCK and I3SOCK naming one file give
  // a single socket.
  const Case cases[] = {
      {"nothing set: the user's runtime directory and the usual Wayland socket",
       {},
       {"/run/user/1000"},
       {"wayland-0", "pipewire-0", "pulse/native"},
       {}},
      {"the usual session",
       {{"XDG_RUNTIME_DIR", "/run/user/1000/"},
        {"WAYLAND_DISPLAY", "wayland-1"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}},
       {"/run/user/1000"},
       {"wayland-1", "pipewire-0", "pulse/native"},
       {"/run/user/1000/bus"}},
      {"a runtime directory elsewhere, an absolute Wayland socket in it, the compositor's sockets",
       {{"XDG_RUNTIME_DIR", "/tmp/rt"},
        {"WAYLAND_DISPLAY", "/tmp/rt/wayland-5"},
        {"SWAYSOCK", "/tmp/sway-ipc.1000.77.sock"},
        {"I3SOCK", "/tmp/sway-ipc.1000.77.sock"}},
       {"/run/user/1000", "/tmp/rt"},
       {"wayland-5", "pipewire-0", "pulse/native"},
       {"/tmp/sway-ipc.1000.77.sock"}},
      {"relative or odd values name nothing",
       {{"XDG_RUNTIME_DIR", "rt"},
        {"WAYLAND_DISPLAY", "../wayland-0"},
        {"SWAYSOCK", "sway.sock"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-x"}},
       {"/run/user/1000"},
       {"pipewire-0", "pulse/native"},
       {}},
      {"a Wayland socket outside the runtime directory is not bound back",
       {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"WAYLAND_DISPLAY", "/srv/wl/wayland-0"}},
       {"/run/user/1000"},
       {"pipewire-0", "pulse/native"},
       {}},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation below with the row's name.
    SCOPED_TRACE(c.name);
    // Uid 1000 is why every row expects "/run/user/1000".
    const auto plan = hiding_plan(c.env, 1000);
    EXPECT_EQ(plan.runtime_dirs, c.runtime_dirs);
    EXPECT_EQ(plan.kept, c.kept);
    EXPECT_EQ(plan.sockets, c.sockets);
  }
}

TEST(HidingPlan, BusAddressesGiveTheirUnixPaths) {
  EXPECT_THAT(bus_socket_paths("unix:path=/run/user/1000/bus"), ElementsAre("/run/user/1000/bus"));
  // Of the four ';'-separated addresses, only the second gives a path, with "%20" decoded to a
  // space; the abstract, tcp and relative ones give nothing.
  EXPECT_THAT(bus_socket_paths("unix:abstract=/tmp/dbus-1,guid=ab;unix:guid=cd,path=/tmp/b%20us;"
                               "tcp:host=localhost,port=1;unix:path=relative"),
              ElementsAre("/tmp/b us"));
  // A broken escape names no path rather than another one.
  EXPECT_THAT(bus_socket_paths("unix:path=/tmp/bus%2"), ElementsAre());
  // A non-hex escape, like the truncated one above, yields nothing.
  EXPECT_THAT(bus_socket_paths("unix:path=/tmp/bus%zz"), ElementsAre());
  EXPECT_THAT(bus_socket_paths(""), ElementsAre());
}

}  // namespace
