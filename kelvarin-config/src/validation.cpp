/*
 * Checks a parsed raw configuration and collects every problem found as ValidationError values
 * instead of stopping at the first. validate_config runs the service-wide checks, then the
 * duplicate-id checks. It then builds one ConfigIndex and passes it to check_entry for each entry
 * and check_group for each group, so errors come out in that order. Entries and groups share
 * token_problems and validate_time_window. parse_days, parse_time and parse_firewall_rule return
 * the parsed value as well as any error. The index and token owners hold views and pointers into
 * the configuration, which must stay unchanged while they are in use.
 */
#include "kelvarin_config/validation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "kelvarin_api/types.h"
#include "kelvarin_config/internet.h"
#include "kelvarin_config/policy.h"
#include "kelvarin_util/variant.h"
#include "text.h"

namespace kelvarin_config::validation {

using schema::RawConfig;
using schema::RawEntry;
using schema::RawEntryKind;

namespace {

std::string q(std::string_view s) {
  return text::debug_quote(s);
}

using kelvarin_util::variant::Overloaded;

// An unsigned 8-bit decimal number: digits, one optional leading "+".
std::optional<std::uint8_t> parse_u8(std::string_view s) {
  // Trace: "+7" and "007" give 7, while "+" and "" fail. "256" fails at its last digit, where the
  // running value passes 255. Testing after every digit also stops long digit strings from
  // overflowing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// In tokens.from, a source with this prefix is read as a group id, so neither entry ids nor group
// ids may start with it.
const std::string kGroupPrefix = "group:";

// Rule 6.1: the kind's key field must not be empty.
std::optional<std::string> kind_problem(const RawEntryKind& kind) {
  // Each kind has one key field to test. Steam's numeric app_id counts as missing when it is zero;
  // the other kinds test for an empty string.
  return std::visit(Overloaded{
                        [](const RawEntryKind::Process& k) -> std::optional<std::string> {
                          if (k.command.empty()) return "command cannot be empty";
                          return std::nullopt;
                        },
                        [](const RawEntryKind::Snap& k) -> std::optional<std::string> {
                          if (k.snap_name.empty()) return "snap_name cannot be empty";
                          return std::nullopt;
                        },
                        [](const RawEntryKind::Steam& k) -> std::optional<std::string> {
                          if (k.app_id == 0) return "app_id must be > 0";
                          return std::nullopt;
                        },
                        [](const RawEntryKind::Flatpak& k) -> std::optional<std::string> {
                          if (k.app_id.empty()) return "app_id cannot be empty";
                          return std::nullopt;
                        },
                        [](const RawEntryKind::Vm& k) -> std::optional<std::string> {
                          if (k.driver.empty()) return "VM driver cannot be empty";
                          return std::nullopt;
                        },
                        [](const RawEntryKind::Media& k) -> std::optional<std::string> {
                          if (k.library_id.empty()) return "library_id cannot be empty";
                          return std::nullopt;
                        },
                        [](const RawEntryKind::Custom& k) -> std::optional<std::string> {
                          if (k.type_name.empty()) return "type_name cannot be empty";
                          return std::nullopt;
                        },
                    },
                    kind.value);
}

std::optional<std::string> profile_id_problem(std::string_view raw) {
  // Trimmed first, so " work " passes as "work". "..." is allowed, because only the exact names .
  // and .. are refused.
  std::string_view id = text::trim(raw);
  if (id.empty()) return "cannot be empty";
  if (id == "." || id == "..") return "cannot be \".\" or \"..\"";
  bool allowed = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
  if (!allowed) return "may only contain ASCII letters, digits, '-', '_', '.'";
  return std::nullopt;
}

std::optional<std::string> start_url_problem(std::string_view raw) {
  std::string_view url = text::trim(raw);
  std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return "must be an http:// or https:// URL";
  std::string scheme = text::ascii_lower(url.substr(0, separator));
  if (scheme != "http" && scheme != "https") return "must be an http:// or https:// URL";
  std::string_view rest = url.substr(separator + 3);
  if (rest.empty() || rest.front() == '/') return "missing host";
  return std::nullopt;
}

// The browser's URL-filter form; the first failing rule.
std::optional<std::string> url_pattern_problem(std::string_view raw) {
  std::string_view pattern = text::trim(raw);
  if (pattern.empty()) return "is empty";
  if (text::contains_whitespace(pattern)) return "must not contain whitespace";
  // A lone * matches everything and needs no further checks.
  if (pattern == "*") return std::nullopt;
  std::string_view rest = pattern;
  if (std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
  }
  // A leading dot is dropped before the host is cut out, so ".example.com" is judged by the host
  // "example.com".
  if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  // The host runs up to the first /, : or @, or else to the end.
  std::size_t host_end = std::min(rest.find_first_of("/:@"), rest.size());
  std::string_view host = rest.substr(0, host_end);
  // A * that is the whole host is still accepted, since it is only one code point; "*.example.com"
  // is refused.
  if (text::count_code_points(host) >= 2 && host.find('*') != std::string_view::npos) {
    return "host \"" + std::string(host) +
           "\" uses an unsupported wildcard \u2014 Chrome has no \"*.host\" form; use the plain "
           "host, which already matches all its subdomains";
  }
  // Searching from host_end skips a port: in "example.com:8080/a*" the path found is "/a*", which
  // fails the test below.
  std::size_t path_start = rest.find('/', host_end);
  if (path_start != std::string_view::npos) {
    std::size_t path_end = std::min(rest.find('@', path_start), rest.size());
    std::string_view path = rest.substr(path_start, path_end - path_start);
    if (path.find('*') != std::string_view::npos) {
      return "path \"" + std::string(path) +
             "\" contains \"*\", but Chrome matches the path as a literal prefix, not a glob; "
             "drop it";
    }
  }
  return std::nullopt;
}

void check_service_internet(const RawConfig& config, std::vector<ValidationError>& out) {
  const auto& internet = config.service.internet;
  // Without a service internet section there is nothing to check.
  if (!internet) return;
  if (internet->check) {
    auto parsed = internet::InternetCheckTarget::parse(*internet->check);
    if (!parsed) {
      out.push_back(
          {GlobalError{"Invalid internet check '" + *internet->check + "': " + parsed.error()}});
    }
  }
  // A zero interval or timeout is refused whether or not a check target is set.
  if (internet->interval_seconds == 0u) {
    out.push_back({GlobalError{"Internet check interval_seconds must be > 0"}});
  }
  if (internet->timeout_ms == 0u) {
    out.push_back({GlobalError{"Internet check timeout_ms must be > 0"}});
  }
}

void check_auto_brightness(const RawConfig& config, std::vector<ValidationError>& out) {
  const auto& brightness = config.service.brightness;
  if (!brightness || !brightness->auto_brightness) return;
  const schema::RawAutoBrightnessConfig& a = *brightness->auto_brightness;
  auto global = [&](std::string message) { out.push_back({GlobalError{std::move(message)}}); };
  if (a.min_percent && *a.min_percent > 100) {
    global("brightness.auto.min_percent must be 0-100, got " + std::to_string(*a.min_percent));
  }
  if (a.max_percent && *a.max_percent > 100) {
    global("brightness.auto.max_percent must be 0-100, got " + std::to_string(*a.max_percent));
  }
  // Reported in addition to any range errors: min 120 with max 50 gives two messages, one for the
  // range and one for the order.
  if (a.min_percent && a.max_percent && *a.max_percent < *a.min_percent) {
    global("brightness.auto.min_percent (" + std::to_string(*a.min_percent) +
           ") must not exceed max_percent (" + std::to_string(*a.max_percent) + ")");
  }
  // Infinity and NaN are refused here as well as negatives.
  auto non_negative = [&](const char* key, const std::optional<float>& value) {
    if (value && (!std::isfinite(*value) || *value < 0.0f)) {
      global(std::string("brightness.auto.") + key + " must be a non-negative number, got " +
             text::plain_decimal(*value));
    }
  };
  non_negative("dim_lux", a.dim_lux);
  non_negative("bright_lux", a.bright_lux);
  // The curve needs its dark end below its bright end, also when one of them
  // is the default: dim_lux 5000 alone would turn it upside down. A NaN
  // compares false both ways and never reaches this message; a level given
  // alone that is not a finite number has had its message above.
  const float dim = a.dim_lux.value_or(policy::kDefaultDimLux);
  const float bright = a.bright_lux.value_or(policy::kDefaultBrightLux);
  // With neither level given, nothing is compared, since both values would be defaults.
  const bool judged = (a.dim_lux && a.bright_lux) ||
                      ((a.dim_lux || a.bright_lux) && std::isfinite(dim) && std::isfinite(bright));
  if (judged && dim >= bright) {
    global("brightness.auto.dim_lux (" + text::plain_decimal(dim) +
           ") must be less than bright_lux (" + text::plain_decimal(bright) + ")");
  }
  if (a.poll_interval_seconds == 0u) {
    global("brightness.auto.poll_interval_seconds must be > 0");
  }
}

void check_steam(const RawConfig& config, std::vector<ValidationError>& out) {
  const auto& steam = config.service.steam;
  if (!steam || !steam->auto_dismiss_interstitials) return;
  using kelvarin_api::types::InterstitialKind;
  // An unknown slug gets one error and skips the risk test.
  for (const std::string& slug : *steam->auto_dismiss_interstitials) {
    auto kind = kelvarin_api::types::interstitial_kind_from_slug(slug);
    if (!kind) {
      out.push_back({GlobalError{
          "Unknown steam interstitial '" + slug +
          "' in auto_dismiss_interstitials (known: cloud_sync, controller_recommended, "
          "steam_input_intro, controller_required, vr_required)"}});
      continue;
    }
    // Only these two kinds need the allow_risky_dismiss opt-in.
    bool risky =
        *kind == InterstitialKind::ControllerRequired || *kind == InterstitialKind::VrRequired;
    if (risky && !steam->allow_risky_dismiss) {
      out.push_back({GlobalError{"Steam interstitial '" + slug +
                                 "' is risky (launches an unusable game); set "
                                 "service.steam.allow_risky_dismiss = true to enable it"}});
    }
  }
}

// Lookups by id over the whole configuration, built once per validation, so
// that each reference costs one lookup instead of a scan of every entry or
// group (a file of many entries would otherwise take quadratic time).
class ConfigIndex {
 public:
  // The sets hold views into the configuration's own strings, so the configuration must outlive
  // the index and stay unchanged. Duplicate ids collapse into one set member.
  explicit ConfigIndex(const RawConfig& config) {
    entry_ids_.reserve(config.entries.size());
    for (const RawEntry& entry : config.entries) {
      entry_ids_.insert(entry.id);
      // Records only the group the entry names; whether that group exists is checked in
      // check_entry.
      if (entry.group) membership_.insert(member_key(entry.id, *entry.group));
    }
    group_ids_.reserve(config.groups.size());
    for (const schema::RawGroup& group : config.groups) group_ids_.insert(group.id);
  }

  bool has_entry(std::string_view id) const { return entry_ids_.contains(id); }
  bool has_group(std::string_view id) const { return group_ids_.contains(id); }
  // Whether an entry with this id names this group.
  bool entry_in_group(std::string_view entry_id, std::string_view group_id) const {
    return membership_.contains(member_key(entry_id, group_id));
  }

 private:
  // The entry id's length leads, so that no two pairs give the same key.
  static std::string member_key(std::string_view entry_id, std::string_view group_id) {
    // Example: entry "ab" in group "c" gives "2:abc", while entry "a" in group "bc" gives "1:abc",
    // so the two stay apart.
    std::string key = std::to_string(entry_id.size());
    key += ':';
    key += entry_id;
    key += group_id;
    return key;
  }

  std::unordered_set<std::string_view> entry_ids_;
  std::unordered_set<std::string_view> group_ids_;
  std::unordered_set<std::string> membership_;
};

std::vector<ValidationError> token_problems(const schema::RawTokens& tokens,
                                            const TokenGateOwner& owner, const ConfigIndex& index) {
  std::vector<ValidationError> out;
  auto fail = [&](std::string message) { out.push_back(owner.error(std::move(message))); };
  // An empty list gets this one error, and the loop below has nothing to check.
  if (tokens.from.empty()) {
    fail(std::string("tokens.from cannot be empty; remove ") +
         (owner.is_entry() ? "[entries.tokens]" : "[groups.tokens]") + " if it is not gated");
  }
  for (const std::string& source : tokens.from) {
    // Sources without the prefix name entries. Existence is tested first, so the self-reference
    // errors arise only for ids that exist.
    if (!source.starts_with(kGroupPrefix)) {
      if (!index.has_entry(source)) {
        fail("tokens.from references unknown entry '" + source + "'");
      } else if (owner.is_entry() && owner.id() == source) {
        fail("tokens.from cannot list the entry itself; an activity cannot unlock itself");
      } else if (!owner.is_entry() && index.entry_in_group(source, owner.id())) {
        fail("tokens.from cannot list '" + source +
             "', which is a member of this group; a category cannot unlock itself");
      }
      continue;
    }
    // "group:kids" names the group "kids".
    std::string name = source.substr(kGroupPrefix.size());
    if (!index.has_group(name)) {
      fail("tokens.from references unknown group '" + name + "'");
    } else if (!owner.is_entry() && owner.id() == name) {
      fail("tokens.from cannot list the group itself; a category cannot unlock itself");
    } else if (owner.is_entry() && owner.entry_record()->group == name) {
      fail("tokens.from cannot list group '" + name +
           "', which this entry belongs to; an activity cannot unlock itself");
    }
  }
  // Zero, negatives, NaN and infinity are all refused; an absent ratio is not checked.
  if (tokens.earn_ratio && !(std::isfinite(*tokens.earn_ratio) && *tokens.earn_ratio > 0.0)) {
    fail("tokens.earn_ratio must be a positive finite number, got " +
         text::plain_decimal(*tokens.earn_ratio));
  }
  // A max_balance_seconds of zero skips this check. Example: minimum 600 with max_balance 300
  // fails, while max_balance 600 passes.
  if (tokens.minimum_seconds && tokens.max_balance_seconds && *tokens.max_balance_seconds != 0 &&
      *tokens.max_balance_seconds < *tokens.minimum_seconds) {
    fail("tokens.minimum_seconds (" + std::to_string(*tokens.minimum_seconds) +
         ") exceeds max_balance_seconds (" + std::to_string(*tokens.max_balance_seconds) +
         "), so the entry could never unlock");
  }
  return out;
}

template <class T, class IdOf, class Make>
void check_duplicates(const std::vector<T>& items, IdOf id_of, Make make,
                      std::vector<ValidationError>& out) {
  // The set views the items' ids, which live as long as items. The first copy of an id passes, and
  // every later copy adds one error, so three entries named "a" give two DuplicateEntryId errors.
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  for (const T& item : items) {
    const std::string& id = id_of(item);
    if (!seen.insert(id).second) out.push_back(make(id));
  }
}

void check_entry(const RawEntry& entry, const RawConfig& config, const ConfigIndex& index,
                 std::vector<ValidationError>& out) {
  auto error = [&](std::string message) {
    out.push_back({EntryError{entry.id, std::move(message)}});
  };
  if (auto problem = kind_problem(entry.kind)) error(*problem);

  if (entry.availability) {
    for (const auto& window : entry.availability->windows) {
      // Window errors are appended among this entry's errors, in the order of its windows.
      auto found = validate_time_window(window, entry.id);
      out.insert(out.end(), found.begin(), found.end());
    }
  }

  if (entry.id.size() > 5 && entry.id.starts_with(kGroupPrefix)) {
    error("entry id cannot start with '" + kGroupPrefix + "' (the prefix is reserved for groups)");
  }

  if (entry.group) {
    if (!index.has_group(*entry.group)) error("group '" + *entry.group + "' is not defined");
  }

  if (entry.tokens) {
    auto found = token_problems(*entry.tokens, TokenGateOwner::entry(entry), index);
    out.insert(out.end(), found.begin(), found.end());
  }

  // The entry's own max_run_seconds, when present, wins over the service default even if it is
  // zero. A zero then skips the warning check below.
  std::optional<std::uint64_t> max_run;
  if (entry.limits && entry.limits->max_run_seconds) {
    max_run = entry.limits->max_run_seconds;
  } else if (config.service.default_max_run_seconds) {
    max_run = config.service.default_max_run_seconds;
  }
  if (entry.warnings && max_run && *max_run != 0) {
    for (const auto& warning : *entry.warnings) {
      // Example: with max_run 600, a seconds_before of 600 is reported and 599 is not.
      if (warning.seconds_before >= *max_run) {
        out.push_back({WarningExceedsMaxRun{entry.id, warning.seconds_before, *max_run}});
      }
    }
  }

  if (entry.firewall) {
    const auto& firewall = *entry.firewall;
    // Compared after ASCII lower-casing, so "Deny" passes.
    std::string verdict = text::ascii_lower(firewall.default_verdict);
    if (verdict != "allow" && verdict != "deny") {
      error("firewall.default must be \"allow\" or \"deny\", got \"" + firewall.default_verdict +
            "\"");
    }
    // Both lists share one loop; list supplies the key name for the message.
    for (const auto& [list, rules] :
         {std::pair<const char*, const std::vector<std::string>*>{"allow", &firewall.allow},
          {"deny", &firewall.deny}}) {
      for (const std::string& rule : *rules) {
        // Only the verdict is used here; the rule text the parser returns is dropped.
        auto parsed = parse_firewall_rule(rule);
        if (!parsed) {
          error(std::string("firewall.") + list + " rule \"" + rule + "\": " + parsed.error());
        }
      }
    }
  }

  if (entry.browser) {
    const auto& browser = *entry.browser;
    if (auto problem = profile_id_problem(browser.profile_id)) {
      error("browser.profile_id " + *problem);
    }
    // Trimmed and lower-cased, so " Kiosk " passes.
    std::string mode = text::ascii_lower(text::trim(browser.mode));
    if (mode != "kiosk" && mode != "app" && mode != "windowed") {
      error("browser.mode must be \"kiosk\", \"app\", or \"windowed\", got \"" + browser.mode +
            "\"");
    }
    if (browser.start_url) {
      if (auto problem = start_url_problem(*browser.start_url)) {
        error("browser.start_url \"" + *browser.start_url + "\": " + *problem);
      }
    }
    for (const auto& [list, patterns] : {std::pair<const char*, const std::vector<std::string>*>{
                                             "url_allowlist", &browser.url_allowlist},
                                         {"url_blocklist", &browser.url_blocklist}}) {
      for (const std::string& pattern : *patterns) {
        if (auto problem = url_pattern_problem(pattern)) {
          error(std::string("browser.") + list + " pattern \"" + pattern + "\": " + *problem);
        }
      }
    }
  }

  if (entry.internet) {
    const auto& internet = *entry.internet;
    // An entry's own check target is parsed when given. Only without one does required fall back
    // to needing a service check.
    if (internet.check) {
      auto parsed = internet::InternetCheckTarget::parse(*internet.check);
      if (!parsed) {
        error("Invalid internet check '" + *internet.check + "': " + parsed.error());
      }
    } else if (internet.required) {
      // A service check that does not parse still counts as configured.
      bool service_check = config.service.internet && config.service.internet->check;
      if (!service_check) {
        error(
            "internet is required but no check is configured (set service.internet.check or "
            "entries.internet.check)");
      }
    }
  }
}

void check_group(const schema::RawGroup& group, const ConfigIndex& index,
                 std::vector<ValidationError>& out) {
  // An empty id gets this error and skips the prefix test.
  if (group.id.empty()) {
    out.push_back({GroupError{group.id, "group id cannot be empty"}});
  } else if (group.id.size() > 5 && group.id.starts_with(kGroupPrefix)) {
    out.push_back({GroupError{
        group.id, "group id cannot start with '" + kGroupPrefix + "' (the prefix is reserved)"}});
  }
  if (group.availability) {
    for (const auto& window : group.availability->windows) {
      auto found = validate_time_window(window, group.id);
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  if (group.tokens) {
    auto found = token_problems(*group.tokens, TokenGateOwner::group(group.id), index);
    out.insert(out.end(), found.begin(), found.end());
  }
}

}  // namespace

// Strings go through debug_quote, so quotes and invisible characters stay readable; numbers print
// in plain decimal.
std::string ValidationError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const EntryError& e) {
            return "EntryError { entry_id: " + q(e.entry_id) + ", message: " + q(e.message) + " }";
          },
          [](const DuplicateEntryId& e) { return "DuplicateEntryId(" + q(e.id) + ")"; },
          [](const GroupError& e) {
            return "GroupError { group_id: " + q(e.group_id) + ", message: " + q(e.message) + " }";
          },
          [](const DuplicateGroupId& e) { return "DuplicateGroupId(" + q(e.id) + ")"; },
          [](const InvalidTimeFormat& e) {
            return "InvalidTimeFormat { value: " + q(e.value) + ", message: " + q(e.message) + " }";
          },
          [](const WarningExceedsMaxRun& e) {
            return "WarningExceedsMaxRun { entry_id: " + q(e.entry_id) +
                   ", seconds: " + std::to_string(e.seconds) +
                   ", max_run: " + std::to_string(e.max_run) + " }";
          },
          [](const GlobalError& e) { return "GlobalError(" + q(e.message) + ")"; },
      },
      value);
}

// Joined with ", " inside brackets; an empty list gives "[]".
std::string debug_string(const std::vector<ValidationError>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ", ";
    out += errors[i].debug_string();
  }
  return out + "]";
}

// Keeps a pointer to the entry, so the entry must outlive the owner; entry_record reaches the
// entry's group through it.
TokenGateOwner TokenGateOwner::entry(const RawEntry& entry) {
  TokenGateOwner owner;
  owner.entry_ = &entry;
  owner.id_ = entry.id;
  return owner;
}

// Sets only the id and records no entry.
TokenGateOwner TokenGateOwner::group(std::string group_id) {
  TokenGateOwner owner;
  owner.id_ = std::move(group_id);
  return owner;
}

ValidationError TokenGateOwner::error(std::string message) const {
  // A non-null entry pointer is what makes the owner an entry.
  if (entry_ != nullptr) return {EntryError{id_, std::move(message)}};
  return {GroupError{id_, std::move(message)}};
}

std::vector<ValidationError> validate_tokens(const schema::RawTokens& tokens,
                                             const TokenGateOwner& owner, const RawConfig& config) {
  // Builds a fresh index just for this call, which scans the whole configuration; validate_config
  // reuses one index instead.
  return token_problems(tokens, owner, ConfigIndex(config));
}

std::vector<ValidationError> validate_time_window(const schema::RawTimeWindow& window,
                                                  std::string_view owner_id) {
  std::vector<ValidationError> out;
  // A day error becomes an EntryError carrying owner_id; a time error carries the text that failed
  // instead.
  if (auto days = parse_days(window.days); !days) {
    out.push_back({EntryError{std::string(owner_id), days.error()}});
  }
  if (auto start = parse_time(window.start); !start) {
    out.push_back({InvalidTimeFormat{window.start, start.error()}});
  }
  if (auto end = parse_time(window.end); !end) {
    out.push_back({InvalidTimeFormat{window.end, end.error()}});
  }
  return out;
}

std::expected<std::uint8_t, std::string> parse_days(const schema::RawDays& days) {
  // Bit n stands for the n-th day in kDays, so Monday is bit 0 and Sunday is bit 6.
  if (const auto* list = std::get_if<schema::RawDays::List>(&days.value)) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDays = {{
        {"mon", "monday"},
        {"tue", "tuesday"},
        {"wed", "wednesday"},
        {"thu", "thursday"},
        {"fri", "friday"},
        {"sat", "saturday"},
        {"sun", "sunday"},
    }};
    std::uint8_t mask = 0;
    for (const std::string& name : list->names) {
      // Names are lower-cased with Unicode rules, so "MON" and "Monday" both match. A repeated
      // name sets the same bit again, and an empty list gives mask 0.
      std::string lower = text::unicode_lower(name);
      bool known = false;
      for (std::size_t bit = 0; bit < kDays.size(); ++bit) {
        if (lower == kDays[bit].first || lower == kDays[bit].second) {
          mask |= static_cast<std::uint8_t>(1u << bit);
          known = true;
          break;
        }
      }
      // The first unknown name stops parsing, and the message shows its lower-cased form.
      if (!known) return std::unexpected("Unknown day: " + lower);
    }
    return mask;
  }
  std::string preset = text::unicode_lower(std::get<schema::RawDays::Preset>(days.value).text);
  // 31 sets bits 0-4 (Monday to Friday), 96 sets bits 5 and 6 (Saturday and Sunday), and 127 sets
  // all seven.
  if (preset == "weekdays") return std::uint8_t{31};
  if (preset == "weekends") return std::uint8_t{96};
  if (preset == "all" || preset == "daily" || preset == "every") return std::uint8_t{127};
  return std::unexpected("Unknown day preset: " + preset);
}

std::expected<HourMinute, std::string> parse_time(std::string_view text) {
  // Exactly one colon is required, so "7:05:00" and "0705" fail here.
  if (std::count(text.begin(), text.end(), ':') != 1) {
    return std::unexpected("Expected HH:MM format");
  }
  std::size_t colon = text.find(':');
  auto hour = parse_u8(text.substr(0, colon));
  if (!hour) return std::unexpected("Invalid hour");
  auto minute = parse_u8(text.substr(colon + 1));
  if (!minute) return std::unexpected("Invalid minute");
  // Range checks follow parsing. "24:00" fails the hour range, while "256:00" has already failed
  // as an invalid hour because parse_u8 stops above 255. "7:5" is accepted as 07:05.
  if (*hour > 23) return std::unexpected("Hour must be 0-23");
  if (*minute > 59) return std::unexpected("Minute must be 0-59");
  return HourMinute{*hour, *minute};
}

std::optional<std::string> canonical_ip_address(std::string_view text) {
  std::string address(text);
  if (address.find('\0') != std::string::npos) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    // inet_ntop writes the standard text form, e.g. "2001:0DB8::0001" becomes "2001:db8::1".
    return std::string(inet_ntop(AF_INET, &v4, buffer, sizeof buffer));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    return std::string(inet_ntop(AF_INET6, &v6, buffer, sizeof buffer));
  }
  return std::nullopt;
}

std::expected<std::string, std::string> parse_firewall_rule(std::string_view raw) {
  std::string_view rule = text::trim(raw);
  if (rule.empty()) return std::unexpected("rule is empty");
  std::string lower = text::ascii_lower(rule);
  // Keywords match case-insensitively and come back lower-cased. Address rules come back trimmed
  // but otherwise as written.
  if (lower == "any" || lower == "localhost" || lower == "multicast" || lower == "link-local") {
    return lower;
  }
  std::size_t slash = rule.find('/');
  // With no slash, the whole rule is the address.
  std::string_view address = rule.substr(0, slash);
  std::string address_text(address);
  in_addr v4{};
  in6_addr v6{};
  bool is_v4 = address_text.find('\0') == std::string::npos &&
               inet_pton(AF_INET, address_text.c_str(), &v4) == 1;
  // IPv6 is tried only when IPv4 fails, so at most one of the two flags holds, and it picks the
  // prefix maximum below.
  bool is_v6 = !is_v4 && address_text.find('\0') == std::string::npos &&
               inet_pton(AF_INET6, address_text.c_str(), &v6) == 1;
  if (!is_v4 && !is_v6) {
    return std::unexpected("\"" + address_text + "\" is not a valid IP address");
  }
  if (slash == std::string_view::npos) return std::string(rule);
  std::string_view prefix_text = rule.substr(slash + 1);
  auto prefix = parse_u8(prefix_text);
  if (!prefix) {
    return std::unexpected("\"" + std::string(prefix_text) + "\" is not a valid prefix length");
  }
  unsigned maximum = is_v4 ? 32 : 128;
  if (*prefix > maximum) {
    return std::unexpected("prefix /" + std::to_string(*prefix) + " exceeds maximum /" +
                           std::to_string(maximum) + " for " + (is_v4 ? "IPv4" : "IPv6"));
  }
  return std::string(rule);
}

std::vector<ValidationError> validate_config(const RawConfig& config) {
  std::vector<ValidationError> out;
  // The service checks run before any entry or group check, so their errors come first.
  check_service_internet(config, out);
  check_auto_brightness(config, out);
  check_steam(config, out);
  check_duplicates(
      config.entries, [](const RawEntry& e) -> const std::string& { return e.id; },
      [](const std::string& id) { return ValidationError{DuplicateEntryId{id}}; }, out);
  check_duplicates(
      config.groups, [](const schema::RawGroup& g) -> const std::string& { return g.id; },
      [](const std::string& id) { return ValidationError{DuplicateGroupId{id}}; }, out);
  // Duplicate ids do not stop the per-item checks; each copy is checked on its own.
  const ConfigIndex index(config);
  for (const RawEntry& entry : config.entries) check_entry(entry, config, index, out);
  for (const schema::RawGroup& group : config.groups) check_group(group, index, out);
  return out;
}

}  // namespace kelvarin_config::validation
