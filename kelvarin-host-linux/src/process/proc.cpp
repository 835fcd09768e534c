/*
 * Reads process facts from /proc: pid listing, parsed stat lines, uids, exe names, environment and
 * cgroup entries. scan_processes joins them into ProcessEntry records, and process_start_ticks,
 * process_running and get_descendant_pids build on read_stat. Pairing a pid with its start time is
 * what lets callers tell a living process from a later one under the same number. Every read
 * blocks, and a process gone mid-read is skipped rather than reported as an error.
 */
#include "kelvarin_host_linux/process/proc.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "proc_files.h"

namespace kelvarin_host_linux::process {
namespace detail {
namespace {

std::optional<uint32_t> parse_u32(std::string_view text) {
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, trailing characters and values above 2^32-1; this keeps non-numeric
  // entries such as "self" out of list_pids.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string exe_name(uint32_t pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return {};
  std::string name = target.filename().native();
  constexpr std::string_view deleted = " (deleted)";
  // The link of a replaced or removed binary ends in " (deleted)"; stripping it makes "foo
  // (deleted)" compare as "foo".
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return name;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // Only badbit counts as failure; an empty file gives an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

std::vector<uint32_t> list_pids() {
  std::vector<uint32_t> pids;
  std::error_code error;
  // An error partway ends the loop, returning the pids already seen.
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    if (auto pid = parse_u32(it->path().filename().native())) pids.push_back(*pid);
  }
  return pids;
}

// "/proc/<pid>/stat": "pid (comm) state ppid ... starttime(22) ...". The name may hold ")".
std::optional<StatFields> read_stat(uint32_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto open = text->find('(');
  // The last ')' bounds the name, since comm may itself hold ')' or spaces; close + 2 then skips
  // the ") " before the state field.
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  if (close + 2 > text->size()) return std::nullopt;
  StatFields fields;
  fields.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 2));
  std::vector<std::string> parts;
  for (std::string part; rest >> part;) parts.push_back(part);
  // parts[0] is field 3 (state), parts[1] field 4 (ppid), parts[19] field 22 (starttime).
  if (parts.size() < 20) return std::nullopt;
  fields.state = parts[0].front();
  auto ppid = parse_u32(parts[1]);
  if (!ppid) return std::nullopt;
  fields.ppid = *ppid;
  // An unparsable pgrp becomes 0 instead of failing the whole read, unlike ppid and start time.
  fields.pgrp = parse_u32(parts[2]).value_or(0);
  auto [end, error] =
      std::from_chars(parts[19].data(), parts[19].data() + parts[19].size(), fields.start_ticks);
  if (error != std::errc()) return std::nullopt;
  return fields;
}

bool environ_has(uint32_t pid, std::string_view entry) {
  const auto environ = read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!environ) return false;
  std::string_view rest = *environ;
  while (!rest.empty()) {
    // Entries are NUL-separated and compared whole, so "A=1" does not match "A=10"; a last entry
    // without its NUL is still checked.
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return false;
}

std::optional<std::string> cgroup_path(uint32_t pid) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/cgroup");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Only the unified hierarchy line "0::" counts; a file without one gives nothing.
    if (line.starts_with("0::")) return std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return std::nullopt;
}

bool read_uids(uint32_t pid, uint32_t& real, uint32_t& effective) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    // Takes the first two numbers of the Uid: line, real then effective; false on a missing or
    // malformed line.
    return static_cast<bool>(fields >> real >> effective);
  }
  return false;
}

}  // namespace detail

using detail::exe_name;
using detail::has_ended;
using detail::list_pids;
using detail::read_stat;
using detail::read_uids;

std::vector<ProcessEntry> scan_processes() {
  std::vector<ProcessEntry> entries;
  for (uint32_t pid : list_pids()) {
    auto stat = read_stat(pid);
    if (!stat) continue;
    ProcessEntry entry;
    entry.pid = pid;
    entry.ppid = stat->ppid;
    entry.start_ticks = stat->start_ticks;
    entry.comm = stat->comm;
    // Processes with an unreadable stat or uid line are left out; the exe name is read last and
    // may be empty.
    if (!read_uids(pid, entry.real_uid, entry.effective_uid)) continue;
    entry.exe_name = exe_name(pid);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<uint64_t> process_start_ticks(uint32_t pid) {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

std::vector<uint32_t> get_descendant_pids(uint32_t root) {
  // One snapshot of every pid and its parent is walked depth first, so processes started after it
  // are missed.
  std::vector<std::pair<uint32_t, uint32_t>> parents;  // (pid, ppid), /proc order
  for (uint32_t pid : list_pids()) {
    if (auto stat = read_stat(pid)) parents.emplace_back(pid, stat->ppid);
  }
  std::vector<uint32_t> result;
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    uint32_t parent = stack.back();
    stack.pop_back();
    for (const auto& [pid, ppid] : parents) {
      if (ppid != parent || pid == root) continue;
      // The root is never listed and the find check pushes each pid at most once, so the walk
      // always ends. Example: root 10, child 11, grandchild 12 gives [11, 12].
      if (std::find(result.begin(), result.end(), pid) != result.end()) continue;
      result.push_back(pid);
      stack.push_back(pid);
    }
  }
  return result;
}

bool process_running(uint32_t pid, uint64_t start_ticks) {
  auto stat = read_stat(pid);
  // An ended state and a changed start time both count as not running, the latter meaning the
  // number was reused.
  return stat && !has_ended(*stat) && stat->start_ticks == start_ticks;
}

namespace detail {

std::string signal_known(const std::map<uint32_t, uint64_t>& known, int signal) {
  std::string signalled;
  for (const auto& [pid, ticks] : known) {
    // Each pid is rechecked just before its signal; only pids whose kill call succeeded are
    // listed.
    if (!process_running(pid, ticks)) continue;
    if (::kill(static_cast<pid_t>(pid), signal) == 0)
      signalled += (signalled.empty() ? "" : ",") + std::to_string(pid);
  }
  return signalled;
}

bool any_known_running(const std::map<uint32_t, uint64_t>& known) {
  return std::any_of(known.begin(), known.end(),
                     [](const auto& entry) { return process_running(entry.first, entry.second); });
}

}  // namespace detail

}  // namespace kelvarin_host_linux::process
