#pragma once
// Browser entries: the Chrome flatpak started with a managed policy of its own (URL allow and
// block lists, lock-downs), a profile directory per entry and, when asked, that profile deleted
// after the browser has exited.
//
// Everything lives under a root directory (the host's browser root: KELVARIN_BROWSER_ROOT, else
// the user's home). The sandboxed browser can write below ".var/app/com.google.Chrome", so
// nothing below the root is trusted: directories there are opened one name at a time without
// following any link and without leaving the root, the policy is written to a fresh file and
// renamed into place, and a wipe unlinks links instead of following them.
//
// Threading: no state. The pure functions may be called anywhere; `write_policy_file` and
// `wipe_profile_dir` block on the file system (a profile holds thousands of files), so code on
// the loop thread runs them on the shared thread pool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvarin_host_api/traits.h"
#include "kelvarin_host_linux/process/environment.h"

namespace kelvarin_host_linux::browser {

using kelvarin_host_api::traits::BrowserSpec;

inline constexpr std::string_view kChromeFlatpakId = kelvarin_api::types::kBrowserPolicyFlatpakId;
// Below the root.
inline constexpr std::string_view kProfilesDir = ".var/app/com.google.Chrome/config/google-chrome";
inline constexpr std::string_view kPoliciesDir =
    ".var/app/com.google.Chrome/config/kelvarin-policies";
// Inside the sandbox.
inline constexpr std::string_view kManagedPolicyLink =
    "/etc/opt/chrome/policies/managed/kelvarin.json";
inline constexpr std::string_view kSandboxChrome = "/app/bin/chrome";

// One file name: every character other than an ASCII letter, digit, "-", "." or "_" becomes
// one "_" (a multi-byte UTF-8 character counts as one); "", "." and ".." become "entry".
std::string sanitize_filename(std::string_view text);

// <root>/<profiles dir>/<sanitized profile id>. Creates nothing (the browser does).
std::filesystem::path user_data_dir(const std::filesystem::path& root, const BrowserSpec& spec);

// The policy file's bytes: a JSON object of the entry's lock-downs and URL lists, members in
// ascending order, two spaces of indent, no newline at the end ("{}" when it has no member).
std::string policy_json(const BrowserSpec& spec);

// Writes <root>/<policies dir>/<sanitized policy id>.json, creating the missing directories
// (0777 before the umask). Returns the file's path. Errors: a link or anything but a directory
// on the way (ELOOP, ENOTDIR), something other than a regular file already at the file's name
// (ELOOP for a link, EISDIR for a directory, EINVAL otherwise), or any error of the writing.
// The file is never written in place: a new file is made and renamed over the old one.
std::expected<std::filesystem::path, std::error_code> write_policy_file(
    const std::filesystem::path& root, const BrowserSpec& spec);

// Chrome's arguments: "--user-data-dir=<dir>" when a directory is given, then the start page
// ("--app=<url>" in kiosk and app mode, the bare URL when windowed; nothing without one, which
// kiosk and app mode log as a warning).
std::vector<std::string> chrome_flags(const BrowserSpec& spec,
                                      const std::optional<std::filesystem::path>& profile_dir);

// The script the sandbox's bash runs: it links the policy named by $KELVARIN_POLICY into
// Chrome's managed-policy directory and executes Chrome with the script's arguments.
std::string_view flatpak_script();

// "flatpak run --command=bash --env=KELVARIN_POLICY=<policy> --env=<name>=<value>... <app id>
// -c <script> bash <extra>...", the variables in ascending order of their names. The policy
// path reaches the sandbox only as a variable, never inside the script.
std::vector<std::string> chrome_flatpak_argv(std::string_view app_id,
                                             const std::filesystem::path& policy_path,
                                             const process::Environment& env,
                                             const std::vector<std::string>& extra_args);

// Removes the profile directory `dir` (which must lie below `root`) with everything in it,
// reached from the root without following links; links inside are removed, never followed.
// Logs "Wiped browser profile" on success, nothing when the directory does not exist, and the
// warning "Failed to wipe browser profile" otherwise (a link on the way included). Never fails
// towards the caller.
void wipe_profile_dir(const std::filesystem::path& root, const std::filesystem::path& dir);

}  // namespace kelvarin_host_linux::browser
