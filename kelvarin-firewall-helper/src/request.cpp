/*
 * Turns the helper's argument list into a Request: parse_request picks apply-process or
 * apply-cgroup by args[0], and each parser walks the rest with an OptionReader, which hands out
 * name/value pairs two arguments at a time. take_own first offers each pair to read_filter_option,
 * so --default, --allow and --deny fill the request's Filter wherever they appear, and only the
 * other options reach the command's own checks. Each option may appear once except --allow, --deny
 * and --env. Required options are checked after the loop, and apply-process then takes everything
 * after "--" as the command.
 */
#include "kelvarin_firewall_helper/request.h"

#include <fmt/format.h>

#include <set>

#include "kelvarin_util/ids.h"

namespace kelvarin_firewall_helper {
namespace {

// Reads the options shared by both commands and the ones of `command`; stops at "--" (which it
// leaves for the caller) or at the end.
class OptionReader {
 public:
  // Holds a reference, so args must outlive the reader and every Option it returns, since their
  // views point into args.
  explicit OptionReader(const std::vector<std::string>& args) : args_(args) {}

  // True at the end or on "--"; a "--" leaves next_ on it, so position() tells the caller which
  // one stopped the reader.
  bool done() const { return next_ >= args_.size() || args_[next_] == "--"; }
  size_t position() const { return next_; }

  using Option = std::pair<std::string_view, std::string_view>;

  // The option name and its value, or why there is none.
  std::expected<Option, std::string> take() {
    // Callers check done() first, so next_ is in range here; only the value can be missing, as in
    // {"apply-cgroup", "--cgroup-path"}.
    const std::string& name = args_[next_];
    if (next_ + 1 >= args_.size()) return std::unexpected(fmt::format("{} needs a value", name));
    next_ += 2;
    return Option(name, args_[next_ - 1]);
  }

  // The next option of the command itself; a shared filter option goes into `filter` instead
  // and gives nothing. Or why the option is wrong.
  std::expected<std::optional<Option>, std::string> take_own(Filter& filter, bool& default_seen);

 private:
  const std::vector<std::string>& args_;
  // Starts at 1 because args[0] is the command word that parse_request already matched.
  size_t next_ = 1;
};

// One rule option into the filter; the shared options "--default", "--allow" and "--deny".
// Answers false when `name` is none of them.
std::expected<bool, std::string> read_filter_option(std::string_view name, std::string_view value,
                                                    Filter& filter, bool& default_seen) {
  // default_seen lives in the command parser, so a second --default is caught across calls, while
  // --allow and --deny may repeat and keep their order.
  if (name == "--default") {
    if (default_seen) return std::unexpected("--default given twice");
    if (value != "allow" && value != "deny")
      return std::unexpected(fmt::format("--default must be allow or deny, got \"{}\"", value));
    filter.default_deny = value == "deny";
    default_seen = true;
    return true;
  }
  if (name == "--allow" || name == "--deny") {
    auto rule = parse_rule(value);
    if (!rule) return std::unexpected(fmt::format("{} rule \"{}\": {}", name, value, rule.error()));
    (name == "--allow" ? filter.allow : filter.deny).push_back(std::move(*rule));
    return true;
  }
  return false;
}

std::expected<std::optional<OptionReader::Option>, std::string> OptionReader::take_own(
    Filter& filter, bool& default_seen) {
  auto option = take();
  if (!option) return std::unexpected(option.error());
  auto shared = read_filter_option(option->first, option->second, filter, default_seen);
  if (!shared) return std::unexpected(shared.error());
  // An empty optional means the pair was a filter option and is already stored in `filter`.
  if (*shared) return std::nullopt;
  return *option;
}

std::expected<Request, std::string> parse_apply_process(const std::vector<std::string>& args) {
  ApplyProcess request;
  // Each flag both rejects a repeat inside the loop and drives the missing-option checks after it.
  bool scope_seen = false, uid_seen = false, gid_seen = false, default_seen = false;
  std::set<std::string_view> env_names;  // the caller decides how many there are
  OptionReader reader(args);
  while (!reader.done()) {
    auto option = reader.take_own(request.filter, default_seen);
    if (!option) return std::unexpected(option.error());
    // The filter option was consumed by take_own, so there is nothing left to check.
    if (!*option) continue;
    auto [name, value] = **option;
    if (name == "--scope-name") {
      if (scope_seen) return std::unexpected("--scope-name given twice");
      if (!is_session_scope_name(value))
        return std::unexpected(
            fmt::format("--scope-name must be kelvarin-<uuid>.scope, got \"{}\"", value));
      request.scope_name = value;
      scope_seen = true;
    } else if (name == "--uid" || name == "--gid") {
      bool& seen = name == "--uid" ? uid_seen : gid_seen;
      if (seen) return std::unexpected(fmt::format("{} given twice", name));
      auto id = parse_id(value);
      if (!id)
        return std::unexpected(fmt::format("{} must be a decimal id, got \"{}\"", name, value));
      (name == "--uid" ? request.uid : request.gid) = *id;
      seen = true;
    } else if (name == "--cwd") {
      if (request.cwd) return std::unexpected("--cwd given twice");
      if (value.empty()) return std::unexpected("--cwd must not be empty");
      request.cwd = std::string(value);
    } else if (name == "--env") {
      const auto equals = value.find('=');
      // Position 0 means an empty name, as in "=x", and npos means there is no '='. The split is
      // at the first '=', so "A=b=c" gives A and "b=c", and "A=" gives an empty value.
      if (equals == 0 || equals == std::string_view::npos)
        return std::unexpected(fmt::format("--env must be NAME=VALUE, got \"{}\"", value));
      const std::string_view variable = value.substr(0, equals);
      // The set holds views into args, so FOO=1 followed by FOO=2 is refused even though the
      // values differ.
      if (!env_names.insert(variable).second)
        return std::unexpected(fmt::format("--env {} given twice", variable));
      request.env.emplace_back(variable, value.substr(equals + 1));
    } else {
      return std::unexpected(fmt::format("unknown option \"{}\"", name));
    }
  }
  if (!scope_seen) return std::unexpected("--scope-name is missing");
  if (!uid_seen) return std::unexpected("--uid is missing");
  if (!gid_seen) return std::unexpected("--gid is missing");
  if (!default_seen) return std::unexpected("--default is missing");
  // The loop stopped at the end of args or on "--". A position at or past the size means no "--"
  // was seen.
  if (reader.position() >= args.size())
    return std::unexpected("\"--\" and the command to run are missing");
  // The +1 skips the "--"; for example {..., "--", "ls", "-l"} gives the command {"ls", "-l"}.
  request.command.assign(args.begin() + static_cast<std::ptrdiff_t>(reader.position()) + 1,
                         args.end());
  if (request.command.empty()) return std::unexpected("no command after \"--\"");
  return request;
}

std::expected<Request, std::string> parse_apply_cgroup(const std::vector<std::string>& args) {
  ApplyCgroup request;
  bool path_seen = false, default_seen = false;
  OptionReader reader(args);
  // Loops to the real end of args rather than until done(), so meeting "--" becomes an error
  // instead of a silent stop.
  while (reader.position() < args.size()) {
    if (reader.done()) return std::unexpected("apply-cgroup takes no command");
    auto option = reader.take_own(request.filter, default_seen);
    if (!option) return std::unexpected(option.error());
    if (!*option) continue;
    auto [name, value] = **option;
    if (name == "--cgroup-path") {
      if (path_seen) return std::unexpected("--cgroup-path given twice");
      // Stored as written; this parser does not check its form.
      request.cgroup_path = value;
      path_seen = true;
    } else {
      return std::unexpected(fmt::format("unknown option \"{}\"", name));
    }
  }
  if (!path_seen) return std::unexpected("--cgroup-path is missing");
  if (!default_seen) return std::unexpected("--default is missing");
  return request;
}

}  // namespace

std::expected<Request, std::string> parse_request(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected("no command given (apply-process or apply-cgroup)");
  if (args[0] == "apply-process") return parse_apply_process(args);
  if (args[0] == "apply-cgroup") return parse_apply_cgroup(args);
  return std::unexpected(fmt::format("unknown command \"{}\"", args[0]));
}

bool is_session_scope_name(std::string_view name) {
  constexpr std::string_view prefix = "kelvarin-", suffix = ".scope";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // The prefix ends in '-' and the suffix starts with '.', so they cannot overlap and the length
  // here cannot wrap; "kelvarin-.scope" gives an empty uuid that then fails.
  std::string_view uuid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // Only the hyphenated form, which is what the daemon writes.
  return uuid.size() == 36 && kelvarin_util::ids::Uuid::parse(uuid).has_value();
}

// At most 10 decimal digits, so the uint64_t sum below stays under 10^10 and cannot overflow;
// leading zeros pass, so "007" gives 7.
std::optional<uint32_t> parse_id(std::string_view text) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<uint64_t>(c - '0');
  // 4294967295 is refused along with anything larger: "4294967294" passes, while "4294967295" and
  // "9999999999" give nullopt.
  if (value >= 0xffffffffull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool is_scope_component(std::string_view name) {
  // A single component with at least one character before ".scope": "a.scope" passes, while
  // ".scope" and "x/a.scope" do not.
  return name.size() > 6 && name.ends_with(".scope") && name.find('/') == std::string_view::npos &&
         is_safe_relative_path(name);
}

}  // namespace kelvarin_firewall_helper
