/*
 * Tests the config validation layer end to end and its parsing helpers one at a time.
 * Parameterized cases prepend a version line to a TOML body, parse it with
 * schema::read_raw_config, run validate_config, and compare the debug text of the whole error
 * list, so each case fixes both which errors appear and their order. Separate tests fix how
 * debug_string escapes ids and messages. Direct tests cover parse_days, parse_time,
 * parse_firewall_rule and canonical_ip_address, including exactly which message each bad input
 * produces.
 */
#include "kelvarin_config/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin_config::validation {
namespace {

using Errors = std::vector<ValidationError>;

// Each helper wraps one payload struct in the ValidationError variant, so an expected list can be
// written as a short sequence of calls.
ValidationError entry_error(std::string id, std::string message) {
  return {EntryError{std::move(id), std::move(message)}};
}
ValidationError group_error(std::string id, std::string message) {
  return {GroupError{std::move(id), std::move(message)}};
}
ValidationError global(std::string message) {
  return {GlobalError{std::move(message)}};
}
// Time errors carry the offending text and a message but no entry or group id, so a case cannot
// tell which window or entry produced them except by their position in the list.
ValidationError bad_time(std::string value, std::string message) {
  return {InvalidTimeFormat{std::move(value), std::move(message)}};
}

// Prepended by errors_of and by the fixture test, so each case supplies only the tables it tests.
const std::string kVersion = "config_version = 1\n";

// An entry "a" of kind process with `body` added to its table.
std::string entry(const std::string& body, const std::string& id = "a") {
  // The body is appended right after the kind line, so plain keys land in this same [[entries]]
  // table. A body that opens a subtable such as [[entries.availability.windows]] also attaches to
  // this entry. For example, entry("", "b") yields a minimal process entry with id 'b'.
  return "[[entries]]\nid = '" + id +
         "'\nlabel = 'L'\nkind = { type = 'process', command = 'c' }\n" + body;
}

// A parse failure is reported as a non-fatal expectation and returns an empty list. A case with
// expected errors then also fails its comparison, while a case expecting none still fails on the
// expectation.
Errors errors_of(const std::string& toml) {
  auto raw = schema::read_raw_config(kVersion + toml);
  // The ternary reads error() only when parsing failed, so a successful result is never asked for
  // its error.
  EXPECT_TRUE(raw.has_value()) << (raw ? "" : raw.error().text);
  if (!raw) return {};
  return validate_config(*raw);
}

// The name is used only by PrintTo; toml holds the body without the version line; expected lists
// the errors in the exact order validate_config must return them.
struct Case {
  std::string name;
  std::string toml;
  Errors expected;
};

// Found through argument-dependent lookup in the same namespace as Case, so googletest labels a
// failing parameter with its name instead of a byte dump.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The fixture adds nothing; it exists only to bind the Case parameter type for TEST_P.
class Validation : public ::testing::TestWithParam<Case> {};

// Comparing the debug strings of whole lists checks count, content and order together, and a
// failure shows both lists as readable text.
TEST_P(Validation, ReportsEveryProblemInRuleOrder) {
  Errors got = errors_of(GetParam().toml);
  EXPECT_EQ(debug_string(got), debug_string(GetParam().expected));
}

// Each suffix begins with the closing quote, so a case writes the opening text and the value, then
// appends the shared tail.
const std::string kUnknownSteam =
    "' in auto_dismiss_interstitials (known: cloud_sync, controller_recommended, "
    "steam_input_intro, controller_required, vr_required)";
// Used for interstitials that are known but risky, which are rejected unless allow_risky_dismiss
// is true.
const std::string kRisky =
    "' is risky (launches an unusable game); set service.steam.allow_risky_dismiss = true to "
    "enable it";
// Shared by the entry cases in which internet is required but neither the service nor the entry
// supplies a check.
const std::string kNoCheck =
    "internet is required but no check is configured (set service.internet.check or "
    "entries.internet.check)";

// Service-level rules, all reported as GlobalError. Every problem in a table is reported, not only
// the first. Numbers print in shortest form without an exponent: 3e30 prints as 3 followed by
// thirty zeros, and 1.5e-7 as 0.00000015. When only one lux level is given, it is compared with
// the other's default: dim 2000 fails against bright 1000, and bright 10 fails against dim 10
// because equal is not less. A non-finite level gives one message with no order check. Steam names
// match case-sensitively: 'Cloud_Sync' is unknown, the later 'cloud_sync' is accepted, and risky
// names are reported in list order.
INSTANTIATE_TEST_SUITE_P(
    Service, Validation,
    ::testing::Values(
        Case{"empty", "", {}},
        Case{"internet",
             "[service.internet]\ncheck = ' ftp://x'\ninterval_seconds = 0\ntimeout_ms = 0\n",
             {global("Invalid internet check ' ftp://x': unsupported scheme 'ftp'"),
              global("Internet check interval_seconds must be > 0"),
              global("Internet check timeout_ms must be > 0")}},
        Case{
            "internet fine", "[service.internet]\ncheck = 'tcp://h:1'\ninterval_seconds = 1\n", {}},
        Case{"percent range",
             "[service.brightness.auto]\nmin_percent = 120\nmax_percent = 100\n",
             {global("brightness.auto.min_percent must be 0-100, got 120"),
              global("brightness.auto.min_percent (120) must not exceed max_percent (100)")}},
        Case{"max percent",
             "[service.brightness.auto]\nmax_percent = 101\n",
             {global("brightness.auto.max_percent must be 0-100, got 101")}},
        Case{"lux",
             "[service.brightness.auto]\ndim_lux = -5\nbright_lux = nan\npoll_interval_seconds = "
             "0\n",
             {global("brightness.auto.dim_lux must be a non-negative number, got -5"),
              global("brightness.auto.bright_lux must be a non-negative number, got NaN"),
              global("brightness.auto.poll_interval_seconds must be > 0")}},
        Case{"lux order",
             "[service.brightness.auto]\ndim_lux = 1000.5\nbright_lux = 0.25\n",
             {global("brightness.auto.dim_lux (1000.5) must be less than bright_lux (0.25)")}},
        Case{"lux infinite",
             "[service.brightness.auto]\ndim_lux = -inf\nbright_lux = inf\n",
             {global("brightness.auto.dim_lux must be a non-negative number, got -inf"),
              global("brightness.auto.bright_lux must be a non-negative number, got inf")}},
        Case{"lux far from one: shortest digits, no exponent",
             "[service.brightness.auto]\ndim_lux = 3e30\nbright_lux = 1e30\n",
             {global("brightness.auto.dim_lux (3000000000000000000000000000000) must be less than "
                     "bright_lux (1000000000000000000000000000000)")}},
        Case{"lux small",
             "[service.brightness.auto]\ndim_lux = 0.1\nbright_lux = 1.5e-7\n",
             {global("brightness.auto.dim_lux (0.1) must be less than bright_lux (0.00000015)")}},
        Case{"lux fine", "[service.brightness.auto]\ndim_lux = -0.0\nbright_lux = 10\n", {}},
        // A level given alone is judged against the default of the other.
        Case{"lux one side above the default bright end",
             "[service.brightness.auto]\ndim_lux = 2000\n",
             {global("brightness.auto.dim_lux (2000) must be less than bright_lux (1000)")}},
        Case{"lux one side: the largest float",
             "[service.brightness.auto]\ndim_lux = 3.4028234e38\n",
             {global("brightness.auto.dim_lux (340282350000000000000000000000000000000) must be "
                     "less than bright_lux (1000)")}},
        Case{"lux one side below the default dark end",
             "[service.brightness.auto]\nbright_lux = 10\n",
             {global("brightness.auto.dim_lux (10) must be less than bright_lux (10)")}},
        Case{"lux one side, not finite: one message",
             "[service.brightness.auto]\ndim_lux = inf\n",
             {global("brightness.auto.dim_lux must be a non-negative number, got inf")}},
        Case{"lux one side fine", "[service.brightness.auto]\ndim_lux = 999\n", {}},
        Case{"auto only checked under service",
             entry("brightness = { auto = { min_percent = 200 } }\n"),
             {}},
        Case{"steam",
             "[service.steam]\nauto_dismiss_interstitials = ['Cloud_Sync', 'vr_required', "
             "'controller_required', 'cloud_sync']\n",
             {global("Unknown steam interstitial 'Cloud_Sync" + kUnknownSteam),
              global("Steam interstitial 'vr_required" + kRisky),
              global("Steam interstitial 'controller_required" + kRisky)}},
        Case{"steam risky allowed",
             "[service.steam]\nauto_dismiss_interstitials = ['vr_required']\nallow_risky_dismiss = "
             "true\n",
             {}}));

// Duplicate entry ids come first, one per repeat, before any entry rule. Only empty commands are
// rejected; a blank ' ' command passes. Window errors follow window order: days, start, end. Day
// names appear lowercased in messages. Only the exact 'group:' prefix is reserved. Warnings at or
// above the max run are reported (600 and 601 against 600, not 599). Service default warnings are
// not reported when the entry has its own warnings, and a max run of 0 or none disables the check.
// Firewall defaults compare case-insensitively but untrimmed. A service check satisfies 'required'
// even when it is invalid itself; a service table without check does not.
INSTANTIATE_TEST_SUITE_P(
    Entries, Validation,
    ::testing::Values(
        Case{"duplicates before entry rules",
             entry("") +
                 "[[entries]]\nid = 'a'\nlabel = 'L'\nkind = { type = 'process', command = '' }\n" +
                 entry(""),
             {{DuplicateEntryId{"a"}},
              {DuplicateEntryId{"a"}},
              entry_error("a", "command cannot be empty")}},
        Case{"kinds",
             "[[entries]]\nid = 'p'\nlabel = 'L'\nkind = { type = 'process', command = ' ' }\n"
             "[[entries]]\nid = 's'\nlabel = 'L'\nkind = { type = 'snap', snap_name = '' }\n"
             "[[entries]]\nid = 't'\nlabel = 'L'\nkind = { type = 'steam', app_id = 0 }\n"
             "[[entries]]\nid = 'f'\nlabel = 'L'\nkind = { type = 'flatpak', app_id = '' }\n"
             "[[entries]]\nid = 'v'\nlabel = 'L'\nkind = { type = 'vm', driver = '' }\n"
             "[[entries]]\nid = 'm'\nlabel = 'L'\nkind = { type = 'media', library_id = '' }\n"
             "[[entries]]\nid = 'c'\nlabel = 'L'\nkind = { type = 'custom', type_name = '' }\n",
             {entry_error("s", "snap_name cannot be empty"), entry_error("t", "app_id must be > 0"),
              entry_error("f", "app_id cannot be empty"),
              entry_error("v", "VM driver cannot be empty"),
              entry_error("m", "library_id cannot be empty"),
              entry_error("c", "type_name cannot be empty")}},
        Case{"windows",
             entry("[[entries.availability.windows]]\ndays = 'someday'\nstart = '24:00'\nend = "
                   "'12:60'\n"
                   "[[entries.availability.windows]]\ndays = ['mon', 'Funday']\nstart = '12'\nend "
                   "= '1:2:3'\n"
                   "[[entries.availability.windows]]\ndays = []\nstart = ' 8:00'\nend = '8:x'\n"),
             {entry_error("a", "Unknown day preset: someday"),
              bad_time("24:00", "Hour must be 0-23"), bad_time("12:60", "Minute must be 0-59"),
              entry_error("a", "Unknown day: funday"), bad_time("12", "Expected HH:MM format"),
              bad_time("1:2:3", "Expected HH:MM format"), bad_time(" 8:00", "Invalid hour"),
              bad_time("8:x", "Invalid minute")}},
        Case{
            "reserved prefix",
            entry("", "group:x") + entry("", "group:") + entry("", "group"),
            {entry_error("group:x",
                         "entry id cannot start with 'group:' (the prefix is reserved for groups)"),
             entry_error(
                 "group:",
                 "entry id cannot start with 'group:' (the prefix is reserved for groups)")}},
        Case{"group reference",
             entry("group = 'nowhere'\n"),
             {entry_error("a", "group 'nowhere' is not defined")}},
        Case{"warnings against own max run",
             entry("limits = { max_run_seconds = 600 }\nwarnings = [[600, 'info', 'x'], [599, "
                   "'info', 'y'], [601, 'w', 'z']]\n"),
             {{WarningExceedsMaxRun{"a", 600, 600}}, {WarningExceedsMaxRun{"a", 601, 600}}}},
        Case{"warnings against service max run",
             "[service]\ndefault_max_run_seconds = 100\ndefault_warnings = [[500, 'x', 'y']]\n" +
                 entry("warnings = [{ seconds_before = 100 }]\n"),
             {{WarningExceedsMaxRun{"a", 100, 100}}}},
        Case{"warnings without a max run",
             entry("limits = { max_run_seconds = 0 }\nwarnings = [{ seconds_before = 9000 }]\n") +
                 entry("warnings = [{ seconds_before = 9000 }]\n", "b"),
             {}},
        Case{"firewall",
             entry("firewall = { default = ' allow', allow = ['10.0.0.0/33', 'fd00::/129', "
                   "'10.0.0.0/', "
                   "'', 'example.org', '10.0.0.0/x'], deny = ['LocalHost', '::1', '01.2.3.4'] }\n"),
             {entry_error("a", "firewall.default must be \"allow\" or \"deny\", got \" allow\""),
              entry_error(
                  "a",
                  "firewall.allow rule \"10.0.0.0/33\": prefix /33 exceeds maximum /32 for IPv4"),
              entry_error(
                  "a",
                  "firewall.allow rule \"fd00::/129\": prefix /129 exceeds maximum /128 for IPv6"),
              entry_error("a",
                          "firewall.allow rule \"10.0.0.0/\": \"\" is not a valid prefix length"),
              entry_error("a", "firewall.allow rule \"\": rule is empty"),
              entry_error(
                  "a",
                  "firewall.allow rule \"example.org\": \"example.org\" is not a valid IP address"),
              entry_error("a",
                          "firewall.allow rule \"10.0.0.0/x\": \"x\" is not a valid prefix length"),
              entry_error(
                  "a", "firewall.deny rule \"01.2.3.4\": \"01.2.3.4\" is not a valid IP address")}},
        Case{"firewall fine",
             entry("firewall = { default = 'ALLOW', allow = ['any', '10.0.0.0/8', '::/+0'] }\n"),
             {}},
        Case{
            "browser",
            entry("browser = { profile_id = ' .. ', mode = 'fullscreen', start_url = 'ftp://x', "
                  "url_allowlist = ['  ', 'a b', '*.site', '.site/dir/*', 'site/dir', '*', "
                  "'https://*.x.org:8080/p'], "
                  "url_blocklist = ['s.org/a*b@q*', 'x:80/*'] }\n"),
            {entry_error("a", "browser.profile_id cannot be \".\" or \"..\""),
             entry_error(
                 "a",
                 "browser.mode must be \"kiosk\", \"app\", or \"windowed\", got \"fullscreen\""),
             entry_error("a", "browser.start_url \"ftp://x\": must be an http:// or https:// URL"),
             entry_error("a", "browser.url_allowlist pattern \"  \": is empty"),
             entry_error("a", "browser.url_allowlist pattern \"a b\": must not contain whitespace"),
             entry_error(
                 "a",
                 "browser.url_allowlist pattern \"*.site\": host \"*.site\" uses an unsupported "
                 "wildcard \u2014 Chrome has no \"*.host\" form; use the plain host, which already "
                 "matches all its subdomains"),
             entry_error("a",
                         "browser.url_allowlist pattern \".site/dir/*\": path \"/dir/*\" contains "
                         "\"*\", but "
                         "Chrome matches the path as a literal prefix, not a glob; drop it"),
             entry_error("a",
                         "browser.url_allowlist pattern \"https://*.x.org:8080/p\": host "
                         "\"*.x.org\" uses an "
                         "unsupported wildcard \u2014 Chrome has no \"*.host\" form; use the plain "
                         "host, which "
                         "already matches all its subdomains"),
             entry_error("a",
                         "browser.url_blocklist pattern \"s.org/a*b@q*\": path \"/a*b\" contains "
                         "\"*\", but "
                         "Chrome matches the path as a literal prefix, not a glob; drop it"),
             entry_error(
                 "a",
                 "browser.url_blocklist pattern \"x:80/*\": path \"/*\" contains \"*\", but Chrome "
                 "matches the path as a literal prefix, not a glob; drop it")}},
        Case{
            "browser profile and url",
            entry("browser = { profile_id = ' ', start_url = 'https:///x' }\n") +
                entry("browser = { profile_id = 'a b', mode = ' App ', start_url = 'HTTPS://h' }\n",
                      "b") +
                entry("browser = { profile_id = 'ok', start_url = 'nowhere' }\n", "c") +
                entry("browser = { profile_id = 'ok', start_url = 'http://' }\n", "d"),
            {entry_error("a", "browser.profile_id cannot be empty"),
             entry_error("a", "browser.start_url \"https:///x\": missing host"),
             entry_error(
                 "b", "browser.profile_id may only contain ASCII letters, digits, '-', '_', '.'"),
             entry_error("c", "browser.start_url \"nowhere\": must be an http:// or https:// URL"),
             entry_error("d", "browser.start_url \"http://\": missing host")}},
        Case{
            "internet",
            entry("internet = { check = 'tcp://h' }\n") +
                entry("internet = { required = true }\n", "b") +
                entry("internet = { required = false }\n", "c"),
            {entry_error("a", "Invalid internet check 'tcp://h': tcp check requires explicit port"),
             entry_error("b", kNoCheck)}},
        Case{"internet served by a service check, even a bad one",
             "[service.internet]\ncheck = 'bad'\n" + entry("internet = { required = true }\n"),
             {global("Invalid internet check 'bad': missing scheme (expected scheme://)")}},
        Case{"internet table without check does not serve",
             "[service.internet]\ninterval_seconds = 5\n" +
                 entry("internet = { required = true }\n"),
             {entry_error("a", kNoCheck)}}));

// Duplicate group ids come before group rules, and a group's availability errors are reported as
// EntryError under the group id. References are resolved across the whole document, so 'b' is
// known even though it is defined after the entry that names it. Only a lowercase 'group:' marks a
// group reference; 'Group:g' is looked up as an entry. An earn_ratio of zero, negative, infinite
// or NaN is rejected. minimum_seconds is checked against max_balance_seconds only when the latter
// is nonzero, as entry 'b' shows. A group may list non-member entries and other groups.
INSTANTIATE_TEST_SUITE_P(
    TokensAndGroups, Validation,
    ::testing::Values(
        Case{
            "groups",
            "[[groups]]\nid = ''\nlabel = 'L'\n[[groups]]\nid = 'group:x'\nlabel = 'L'\n"
            "[[groups]]\nid = 'g'\nlabel = 'L'\n[[groups]]\nid = 'g'\nlabel = 'L'\n"
            "availability = { windows = [{ days = 'mon', start = '9:00', end = '25:00' }] }\n",
            {{DuplicateGroupId{"g"}},
             group_error("", "group id cannot be empty"),
             group_error("group:x", "group id cannot start with 'group:' (the prefix is reserved)"),
             entry_error("g", "Unknown day preset: mon"),
             bad_time("25:00", "Hour must be 0-23")}},
        Case{
            "entry gate",
            "[[groups]]\nid = 'g'\nlabel = 'G'\n" +
                entry("group = 'g'\ntokens = { from = ['a', 'nobody', 'group:g', 'group:none', "
                      "'group:', "
                      "'Group:g', 'b'], earn_ratio = 0, minimum_seconds = 10, max_balance_seconds "
                      "= 5 }\n") +
                entry("tokens = { from = [] , earn_ratio = inf, minimum_seconds = 10, "
                      "max_balance_seconds = 0 }\n",
                      "b"),
            {entry_error(
                 "a", "tokens.from cannot list the entry itself; an activity cannot unlock itself"),
             entry_error("a", "tokens.from references unknown entry 'nobody'"),
             entry_error(
                 "a",
                 "tokens.from cannot list group 'g', which this entry belongs to; an activity "
                 "cannot unlock itself"),
             entry_error("a", "tokens.from references unknown group 'none'"),
             entry_error("a", "tokens.from references unknown group ''"),
             entry_error("a", "tokens.from references unknown entry 'Group:g'"),
             entry_error("a", "tokens.earn_ratio must be a positive finite number, got 0"),
             entry_error(
                 "a",
                 "tokens.minimum_seconds (10) exceeds max_balance_seconds (5), so the entry "
                 "could never unlock"),
             entry_error("b",
                         "tokens.from cannot be empty; remove [entries.tokens] if it is not gated"),
             entry_error("b", "tokens.earn_ratio must be a positive finite number, got inf")}},
        Case{
            "group gate",
            entry("group = 'g'\n") + entry("", "b") +
                "[[groups]]\nid = 'g'\nlabel = 'G'\ntokens = { from = ['a', 'b', 'group:g', "
                "'group:h'], "
                "earn_ratio = -0.5 }\n[[groups]]\nid = 'h'\nlabel = 'H'\ntokens = { earn_ratio = "
                "nan }\n",
            {group_error("g",
                         "tokens.from cannot list 'a', which is a member of this group; a category "
                         "cannot unlock itself"),
             group_error(
                 "g", "tokens.from cannot list the group itself; a category cannot unlock itself"),
             group_error("g", "tokens.earn_ratio must be a positive finite number, got -0.5"),
             group_error("h",
                         "tokens.from cannot be empty; remove [groups.tokens] if it is not gated"),
             group_error("h", "tokens.earn_ratio must be a positive finite number, got NaN")}},
        Case{"ratio far from one: shortest digits, no exponent",
             entry("tokens = { from = ['b'], earn_ratio = -1e300 }\n") + entry("", "b"),
             {entry_error("a", "tokens.earn_ratio must be a positive finite number, got -1" +
                                   std::string(300, '0'))}}));

// Fixes the ordering across kinds: global errors come first, then duplicate group ids, then each
// entry's errors in document order, with entry 'tab\there' giving its time error before its
// warning. The window is written as an array of days, start and end, and only the '7' start is
// reported.
TEST(ValidationText, MultiErrorFixturePinsTheWholeList) {
  // Ids with a quote, a backslash and a tab show how texts are escaped.
  auto raw = schema::read_raw_config(
      kVersion +
      "[service.internet]\ninterval_seconds = 0\n"
      "[[entries]]\nid = 'we\"ird\\id'\nlabel = 'L'\n"
      "kind = { type = 'process', command = '' }\n"
      "firewall = { default = 'block' }\n"
      "[[entries]]\nid = \"tab\\there\"\nlabel = 'L'\n"
      "kind = { type = 'steam', app_id = 1 }\n"
      "limits = { max_run_seconds = 60 }\nwarnings = [[60, 'info', 'x']]\n"
      "availability = { windows = [['all', '7', '8:00']] }\n"
      "[[groups]]\nid = 'g'\nlabel = 'G'\n[[groups]]\nid = 'g'\nlabel = 'G'\n");
  // ASSERT rather than EXPECT, so the test stops before *raw is dereferenced when parsing failed.
  ASSERT_TRUE(raw.has_value()) << raw.error().text;
  // Quotes and backslashes inside ids and messages are backslash-escaped, and the tab appears as
  // \t.
  EXPECT_EQ(debug_string(validate_config(*raw)),
            "[GlobalError(\"Internet check interval_seconds must be > 0\"), "
            "DuplicateGroupId(\"g\"), "
            "EntryError { entry_id: \"we\\\"ird\\\\id\", message: \"command cannot be empty\" }, "
            "EntryError { entry_id: \"we\\\"ird\\\\id\", message: \"firewall.default must be "
            "\\\"allow\\\" or \\\"deny\\\", got \\\"block\\\"\" }, "
            "InvalidTimeFormat { value: \"7\", message: \"Expected HH:MM format\" }, "
            "WarningExceedsMaxRun { entry_id: \"tab\\there\", seconds: 60, max_run: 60 }]");
}

// Pins the debug text of each variant and the escaping rules for awkward characters.
TEST(ValidationText, DebugFormsOfEachVariant) {
  // An empty list still prints its brackets, so "no errors" is distinguishable from missing
  // output.
  EXPECT_EQ(debug_string(Errors{}), "[]");
  // Struct-like variants print as a braced list of named fields; single-value variants print in
  // parentheses.
  EXPECT_EQ((ValidationError{GroupError{"g", "m"}}.debug_string()),
            "GroupError { group_id: \"g\", message: \"m\" }");
  // Newline and carriage return use their short escapes rather than code points.
  EXPECT_EQ((ValidationError{DuplicateEntryId{"a\nb\r"}}.debug_string()),
            "DuplicateEntryId(\"a\\nb\\r\")");
  EXPECT_EQ((ValidationError{GlobalError{std::string("x\x01y\x7f", 4)}}.debug_string()),
            "GlobalError(\"x\\u{1}y\\u{7f}\")");
  // Visible non-ASCII characters pass through unchanged as UTF-8.
  EXPECT_EQ((ValidationError{GlobalError{"caf\u00e9 \u2014"}}.debug_string()),
            "GlobalError(\"caf\u00e9 \u2014\")");
  // Blanks other than the space, format characters and private use are
  // invisible in a message: they are written as code points.
  EXPECT_EQ(
      (ValidationError{DuplicateEntryId{"a\u00a0b\u3000c\u200bd\ue000e\U000e0041"}}.debug_string()),
      "DuplicateEntryId(\"a\\u{a0}b\\u{3000}c\\u{200b}d\\u{e000}e\\u{e0041}\")");
}

// parse_days returns a day bitmask with Monday as bit 0 through Sunday as bit 6, or the error
// text.
TEST(ParseDays, PresetsAndLists) {
  using schema::RawDays;
  // The lambdas build each RawDays form so the checks read as plain strings and lists.
  auto preset = [](std::string s) { return parse_days(RawDays{RawDays::Preset{std::move(s)}}); };
  auto list = [](std::vector<std::string> v) {
    return parse_days(RawDays{RawDays::List{std::move(v)}});
  };
  // Weekdays are bits 0 to 4: 1+2+4+8+16 = 31.
  EXPECT_EQ(preset("Weekdays"), 31);
  // Weekends are Saturday and Sunday, 32+64 = 96; preset names match in any letter case.
  EXPECT_EQ(preset("WEEKENDS"), 96);
  // all, daily and every are synonyms for all seven bits, 127.
  EXPECT_EQ(preset("all"), 127);
  EXPECT_EQ(preset("Daily"), 127);
  EXPECT_EQ(preset("every"), 127);
  // Presets and single day names are separate vocabularies: 'mon' is valid only inside a list.
  EXPECT_EQ(preset("mon"), std::unexpected(std::string("Unknown day preset: mon")));
  // Presets are not trimmed, and the message repeats the input as given, leading space included.
  EXPECT_EQ(preset(" all"), std::unexpected(std::string("Unknown day preset:  all")));
  // Monday 1 plus Friday 16 gives 17; full and short names are both accepted, in any case.
  EXPECT_EQ(list({"Mon", "FRIDAY"}), 17);
  // Repeats merge in the mask: sun and sunday both set 64, and SAT adds 32, giving 96.
  EXPECT_EQ(list({"sun", "sunday", "SAT"}), 96);
  // An empty list is not an error here and yields a mask of 0.
  EXPECT_EQ(list({}), 0);
  // A preset name inside a list is rejected as an unknown day.
  EXPECT_EQ(list({"tue", "weekdays"}), std::unexpected(std::string("Unknown day: weekdays")));
  // The message shows the lowercased name, and non-ASCII letters are lowercased too.
  EXPECT_EQ(list({"\u00c9T\u00c9"}), std::unexpected(std::string("Unknown day: \u00e9t\u00e9")));
}

// parse_time accepts H:MM-style text and returns hour and minute, or one of four messages.
TEST(ParseTime, Forms) {
  // Zero padding is optional on both fields.
  EXPECT_EQ(parse_time("08:05"), (HourMinute{8, 5}));
  EXPECT_EQ(parse_time("8:5"), (HourMinute{8, 5}));
  // Any number of leading zeros is accepted.
  EXPECT_EQ(parse_time("007:05"), (HourMinute{7, 5}));
  // A leading plus sign on either field is accepted.
  EXPECT_EQ(parse_time("+8:+0"), (HourMinute{8, 0}));
  EXPECT_EQ(parse_time("23:59"), (HourMinute{23, 59}));
  EXPECT_EQ(parse_time("0:00"), (HourMinute{0, 0}));
  // 255 parses and then fails the range check, while 256 is reported as unparsable, so numbers
  // above 255 never reach the range check. A sign alone, a minus, whitespace or an empty field is
  // invalid. Any colon count other than one gives the format message.
  for (auto [text, message] :
       std::vector<std::pair<std::string, std::string>>{{"24:00", "Hour must be 0-23"},
                                                        {"255:99", "Hour must be 0-23"},
                                                        {"12:60", "Minute must be 0-59"},
                                                        {"256:00", "Invalid hour"},
                                                        {"-1:00", "Invalid hour"},
                                                        {":00", "Invalid hour"},
                                                        {"+:00", "Invalid hour"},
                                                        {"8 :00", "Invalid hour"},
                                                        {"8:", "Invalid minute"},
                                                        {"8:0 ", "Invalid minute"},
                                                        {"8", "Expected HH:MM format"},
                                                        {"", "Expected HH:MM format"},
                                                        {"1:2:3", "Expected HH:MM format"}}) {
    // Streaming the text labels which input failed inside the loop.
    EXPECT_EQ(parse_time(text), std::unexpected(message)) << text;
  }
}

// parse_firewall_rule returns the form stored for a rule. Keywords are trimmed and lowercased;
// addresses are trimmed but otherwise kept as written, plus sign included.
TEST(ParseFirewallRule, StoredForms) {
  EXPECT_EQ(parse_firewall_rule("LocalHost"), "localhost");
  EXPECT_EQ(parse_firewall_rule(" Link-Local "), "link-local");
  EXPECT_EQ(parse_firewall_rule("MULTICAST"), "multicast");
  EXPECT_EQ(parse_firewall_rule(" 192.168.0.0/16"), "192.168.0.0/16");
  EXPECT_EQ(parse_firewall_rule("fe80::/10"), "fe80::/10");
  EXPECT_EQ(parse_firewall_rule("10.0.0.1"), "10.0.0.1");
  // An IPv4-mapped IPv6 address with a full /128 prefix is accepted.
  EXPECT_EQ(parse_firewall_rule("::ffff:10.0.0.1/128"), "::ffff:10.0.0.1/128");
  EXPECT_EQ(parse_firewall_rule("10.0.0.0/+8"), "10.0.0.0/+8");
  // Whitespace-only input counts as empty after trimming.
  EXPECT_EQ(parse_firewall_rule("   "), std::unexpected(std::string("rule is empty")));
  // Bracketed addresses and zone suffixes are rejected as addresses.
  EXPECT_EQ(parse_firewall_rule("[::1]"),
            std::unexpected(std::string("\"[::1]\" is not a valid IP address")));
  EXPECT_EQ(parse_firewall_rule("fe80::1%eth0"),
            std::unexpected(std::string("\"fe80::1%eth0\" is not a valid IP address")));
  // The address part alone is quoted in the message, showing the split at the first slash.
  EXPECT_EQ(parse_firewall_rule("1.2.3/8"),
            std::unexpected(std::string("\"1.2.3\" is not a valid IP address")));
  // As with parse_time, 256 is unparsable as a prefix; /33 parses and is then reported as
  // exceeding the IPv4 maximum.
  EXPECT_EQ(parse_firewall_rule("10.0.0.0/256"),
            std::unexpected(std::string("\"256\" is not a valid prefix length")));
  // Everything after the first slash must be the number, so a second slash makes the prefix
  // invalid.
  EXPECT_EQ(parse_firewall_rule("10.0.0.0/8/8"),
            std::unexpected(std::string("\"8/8\" is not a valid prefix length")));
}

// canonical_ip_address takes only a bare address and returns its canonical text.
TEST(CanonicalIpAddress, AcceptsOnlyPlainAddresses) {
  EXPECT_EQ(canonical_ip_address("127.0.0.1"), "127.0.0.1");
  // IPv6 output is compressed: 0:0::1 becomes ::1.
  EXPECT_EQ(canonical_ip_address("0:0::1"), "::1");
  EXPECT_EQ(canonical_ip_address("localhost"), std::nullopt);
  // Surrounding whitespace is not trimmed here, unlike parse_firewall_rule.
  EXPECT_EQ(canonical_ip_address(" 127.0.0.1"), std::nullopt);
  EXPECT_EQ(canonical_ip_address("[::1]"), std::nullopt);
  // A port suffix makes the text not a plain address.
  EXPECT_EQ(canonical_ip_address("127.0.0.1:80"), std::nullopt);
  // The explicit length of 9 keeps the embedded NUL and what follows it, so text after a NUL is
  // not ignored.
  EXPECT_EQ(canonical_ip_address(std::string("1.2.3.4\0x", 9)), std::nullopt);
}

}  // namespace
}  // namespace kelvarin_config::validation
