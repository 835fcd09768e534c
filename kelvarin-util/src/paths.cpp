/*
 * Chooses default locations for the config file, data, logs and the socket from the XDG variables
 * and HOME, falling back to fixed paths under /etc or /tmp. in_tmp_or_var_tmp tells whether a path
 * lies under /tmp or /var/tmp.
 */
#include "kelvarin_util/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "kelvarin_util/text.h"

namespace kelvarin_util::paths {
namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable or one that is not UTF-8 counts as absent, so each chain moves on to its
  // next fallback.
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::filesystem::path default_config_path() {
  if (auto v = env("XDG_CONFIG_HOME"))
    return std::filesystem::path(*v) / "kelvarin" / "config.toml";
  if (auto v = env("HOME"))
    return std::filesystem::path(*v) / ".config" / "kelvarin" / "config.toml";
  return std::filesystem::path("/etc") / "kelvarin" / "config.toml";
}

std::filesystem::path data_dir_without_env() {
  if (auto v = env("XDG_DATA_HOME")) return std::filesystem::path(*v) / "kelvarind";
  if (auto v = env("HOME")) return std::filesystem::path(*v) / ".local" / "share" / "kelvarind";
  return std::filesystem::path("/tmp") / "kelvarind" / "data";
}

std::filesystem::path default_data_dir() {
  // KELVARIN_DATA_DIR is used as the directory itself, without the "kelvarind" part that the
  // fallbacks append.
  if (auto v = env("KELVARIN_DATA_DIR")) return std::filesystem::path(*v);
  return data_dir_without_env();
}

std::filesystem::path default_log_dir() {
  if (auto v = env("XDG_STATE_HOME")) return std::filesystem::path(*v) / "kelvarind";
  if (auto v = env("HOME")) return std::filesystem::path(*v) / ".local" / "state" / "kelvarind";
  return std::filesystem::path("/tmp") / "kelvarind" / "logs";
}

std::filesystem::path socket_path_without_env() {
  if (auto v = env("XDG_RUNTIME_DIR")) {
    return std::filesystem::path(*v) / "kelvarind" / "kelvarind.sock";
  }
  // Without XDG_RUNTIME_DIR the socket goes in a per-user directory, e.g. USER=svc gives
  // /tmp/kelvarind-svc/kelvarind.sock.
  const std::string user = env("USER").value_or("unknown");
  return std::filesystem::path("/tmp/kelvarind-" + user) / "kelvarind.sock";
}

bool in_tmp_or_var_tmp(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  // Normalizing collapses "." and ".." first, so "/var/./tmp/x" counts and "/tmp/../etc" does not;
  // symbolic links are not resolved.
  const std::filesystem::path normal = path.lexically_normal();
  auto part = normal.begin();
  if (part == normal.end() || *part != "/") return false;
  if (++part == normal.end()) return false;
  if (*part == "tmp") return true;
  // "/tmp" and "/var/tmp" themselves count as well as anything below them.
  return *part == "var" && ++part != normal.end() && *part == "tmp";
}

}  // namespace kelvarin_util::paths
