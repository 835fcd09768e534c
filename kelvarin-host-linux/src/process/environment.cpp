/*
 * Builds the environment given to started programs. current_environment copies this process's
 * environ into a name-to-value Environment. build_inherited_env then takes only the listed names
 * from the daemon's environment whose values are valid UTF-8, adds two fixed settings, lets
 * KELVARIN_WAYLAND_DISPLAY replace WAYLAND_DISPLAY, and lays the entry's own variables over all of
 * it. Each later step overwrites the earlier ones for the same name, so the order of the steps
 * decides which value a program sees.
 */
#include "kelvarin_host_linux/process/environment.h"

#include "kelvarin_util/text.h"

extern char** environ;

namespace kelvarin_host_linux::process {

// Adding a name means raising the size in both declarations: with fewer names than slots the rest
// would be empty views, and with more it would not compile.
const std::array<std::string_view, 49>& inherited_variable_names() {
  static const std::array<std::string_view, 49> names = {
      "PATH",
      "HOME",
      "USER",
      "SHELL",
      "DISPLAY",
      "WAYLAND_DISPLAY",
      "XDG_RUNTIME_DIR",
      "XDG_SESSION_TYPE",
      "XDG_SESSION_DESKTOP",
      "XDG_CURRENT_DESKTOP",
      "XAUTHORITY",
      "XDG_DATA_HOME",
      "XDG_CONFIG_HOME",
      "XDG_CACHE_HOME",
      "XDG_STATE_HOME",
      "XDG_DATA_DIRS",
      "XDG_CONFIG_DIRS",
      "SNAP",
      "SNAP_USER_DATA",
      "SNAP_USER_COMMON",
      "SNAP_REAL_HOME",
      "SNAP_NAME",
      "SNAP_INSTANCE_NAME",
      "SNAP_ARCH",
      "SNAP_VERSION",
      "SNAP_REVISION",
      "SNAP_COMMON",
      "SNAP_DATA",
      "SNAP_LIBRARY_PATH",
      "LANG",
      "LANGUAGE",
      "LC_ALL",
      "DBUS_SESSION_BUS_ADDRESS",
      "LIBGL_ALWAYS_SOFTWARE",
      "__GLX_VENDOR_LIBRARY_NAME",
      "VK_ICD_FILENAMES",
      "MESA_LOADER_DRIVER_OVERRIDE",
      "PULSE_SERVER",
      "PULSE_COOKIE",
      "GTK_MODULES",
      "GIO_EXTRA_MODULES",
      "GSETTINGS_SCHEMA_DIR",
      "GSETTINGS_BACKEND",
      "SSL_CERT_FILE",
      "SSL_CERT_DIR",
      "CURL_CA_BUNDLE",
      "REQUESTS_CA_BUNDLE",
      "DESKTOP_SESSION",
      "GNOME_DESKTOP_SESSION_ID",
  };
  return names;
}

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view pair(*entry);
    auto equals = pair.find('=');
    // Entries without '=' or with an empty name, such as "=x", are skipped; the value keeps
    // everything after the first '=', so "A=b=c" gives A with value "b=c".
    if (equals == std::string_view::npos || equals == 0) continue;
    // A standard map's emplace does not replace, so if environ lists a name twice the first
    // occurrence is kept.
    env.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
  }
  return env;
}

Environment build_inherited_env(const Environment& entry_env, const Environment& daemon_env) {
  Environment env;
  for (auto name : inherited_variable_names()) {
    auto it = daemon_env.find(name);
    // Names missing from the daemon's environment, or whose values are not valid UTF-8, are left
    // out rather than passed on.
    if (it != daemon_env.end() && kelvarin_util::text::is_valid_utf8(it->second))
      env.insert_or_assign(it->first, it->second);
  }
  env.insert_or_assign("_JAVA_AWT_WM_NONREPARENTING", "1");
  env.insert_or_assign("PASSWORD_STORE", "gnome");
  // Runs after the list copy, so it overrides a WAYLAND_DISPLAY taken from the daemon.
  if (auto it = daemon_env.find("KELVARIN_WAYLAND_DISPLAY");
      it != daemon_env.end() && kelvarin_util::text::is_valid_utf8(it->second))
    env.insert_or_assign("WAYLAND_DISPLAY", it->second);
  // Entry variables go last and override everything above, including the two fixed settings and
  // the Wayland override.
  for (const auto& [name, value] : entry_env) env.insert_or_assign(name, value);
  return env;
}

}  // namespace kelvarin_host_linux::process
