/*
 * Tests the raw reader that turns TOML text into RawConfig records. It covers the accepted shapes
 * (tables, inline tables, dotted keys and positional arrays), reader defaults for absent keys, and
 * error reports. An error report gives the message, key path, line and column, and a quoted
 * excerpt with a caret marker. Auth tokens are masked, and nesting is refused past fixed depths.
 * ErrorCase texts mark the expected error position with '@'; expect_error strips the mark and
 * turns it into a line and column before reading. A full sample file is read back value by value
 * at the end.
 */
#include "kelvarin_config/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "kelvarin_testsupport/files.h"

namespace kelvarin_config::schema {
namespace {

using kelvarin_testsupport::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

// The only key the reader requires at the top level; the TopLevel cases show the errors when it is
// missing or malformed.
const std::string kVersion = "config_version = 1\n";
// Opens one entry with id and label but no kind, so each test appends kProcess or its own kind.
const std::string kEntry = kVersion + "[[entries]]\nid = 'a'\nlabel = 'A'\n";
// The smallest valid kind, as an inline table with only the required command.
const std::string kProcess = "kind = { type = 'process', command = 'c' }\n";
// Opens one group; a group needs only id and label, so this alone reads.
const std::string kGroup = kVersion + "[[groups]]\nid = 'g'\nlabel = 'G'\n";

// Reads the text and records a failure with the reader's full error text and the input. A default
// RawConfig is returned so the test continues.
RawConfig read_ok(const std::string& text) {
  auto got = read_raw_config(text);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text) << "\n--- in ---\n" << text;
  return got ? *got : RawConfig{};
}

// Reads kEntry plus body and returns its one entry, or a default entry when the count is wrong.
RawEntry read_entry(const std::string& body) {
  RawConfig config = read_ok(kEntry + body);
  EXPECT_EQ(config.entries.size(), 1u);
  return config.entries.empty() ? RawEntry{} : config.entries.front();
}

// One reading failure. The text marks the expected position of the problem
// with '@' (removed before reading); without a mark no position is expected.
struct ErrorCase {
  std::string text;
  // The exact message expected. It must also appear inside the full error text, which adds
  // position and excerpt.
  std::string message;
};

// gtest calls this to print a parameter, so failures show the case text with its '@' mark in place
// of a byte dump of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.text;
}

// Turns the '@' mark into the expected position, removes it, then requires reading to fail with
// exactly that message and position. The position check also holds when there is no mark, where
// the position must be nullopt.
void expect_error(const ErrorCase& c) {
  std::string text = c.text;
  std::optional<TextPosition> expected;
  // Only the first '@' is treated as a mark, so the case texts must not contain another one before
  // it.
  if (auto at = text.find('@'); at != std::string::npos) {
    // Searches backwards from the character before the mark for the newline ending the previous
    // line. When the mark is the first character there is nothing before it.
    std::size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
    // The mark's line starts after that newline, or at 0 when there is none. For "config_version =
    // @-1", line_start is 0, so the line is 1 and the column is 17 - 0 + 1 = 18.
    line_start = (line_start == std::string::npos || at == 0) ? 0 : line_start + 1;
    // The line number is the count of newlines before the mark plus one, making it 1-based like
    // the reader's.
    auto line = static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + at, '\n') + 1);
    // The column is a byte offset plus one. The reader counts characters, so a mark must follow
    // only single-byte characters on its line.
    expected = TextPosition{line, static_cast<std::uint32_t>(at - line_start + 1)};
    // The mark is removed before reading, so the text read has the bad value exactly where the
    // mark was.
    text.erase(at, 1);
  }
  auto got = read_raw_config(text);
  // ASSERT stops this case, because the checks below need an error to inspect.
  ASSERT_FALSE(got.has_value()) << text;
  EXPECT_EQ(got.error().message, c.message) << got.error().text;
  // Compares optionals, so a case without a mark demands that the reader reports no position.
  EXPECT_EQ(got.error().position, expected) << got.error().text;
  // The full text must contain the message too, not only the message field.
  EXPECT_THAT(got.error().text, HasSubstr(c.message));
}

// Each INSTANTIATE below adds a named set of ErrorCase values to this one test body.
class ReadingErrors : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(ReadingErrors, StopAtTheFirstProblemWithItsPosition) {
  expect_error(GetParam());
}

// Top level: a missing config_version has no position and thus no mark, and key names are
// case-sensitive. A value outside u32, a string or a float is refused. [daemon] and [service]
// clash in either order and are marked where the second appears. [entries] written as a single
// table is not a sequence.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, ReadingErrors,
    ::testing::Values(
        ErrorCase{"", "missing field `config_version`"},
        ErrorCase{"# comments only\n", "missing field `config_version`"},
        ErrorCase{"Config_Version = 1\ntitle = 5\n", "missing field `config_version`"},
        ErrorCase{"config_version = @-1\n", "invalid value: integer `-1`, expected u32"},
        ErrorCase{"config_version = @4294967296\n",
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{"config_version = @'1'\n", "invalid type: string \"1\", expected u32"},
        ErrorCase{"config_version = @1.0\n", "invalid type: floating point `1.0`, expected u32"},
        ErrorCase{kVersion + "[service]\n@[daemon]\n", "duplicate field `service`"},
        ErrorCase{kVersion + "daemon = {}\n@[service]\n", "duplicate field `service`"},
        ErrorCase{kVersion + "service = @5\n",
                  "invalid type: integer `5`, expected struct RawServiceConfig"},
        ErrorCase{kVersion + "service = @[]\n",
                  "invalid length 0, expected struct RawServiceConfig with 15 elements"},
        ErrorCase{kVersion + "service = @['/s', '/l', '/d']\n",
                  "invalid length 4, expected struct RawServiceConfig with 15 elements"},
        ErrorCase{kVersion + "@[entries]\nid = 'a'\n", "invalid type: map, expected a sequence"},
        ErrorCase{kVersion + "groups = @{}\n", "invalid type: map, expected a sequence"}));

// Service keys: booleans and paths must have their own types, and negative counts are refused.
// default_warnings must be a list whose items need seconds_before. The array-of-tables form is
// marked at its header line.
INSTANTIATE_TEST_SUITE_P(
    ServiceTable, ReadingErrors,
    ::testing::Values(
        ErrorCase{kVersion + "[service]\ncapture_child_output = @'yes'\n",
                  "invalid type: string \"yes\", expected a boolean"},
        ErrorCase{kVersion + "[service]\nsocket_path = @1\n",
                  "invalid type: integer `1`, expected path string"},
        ErrorCase{kVersion + "[service]\ndefault_max_run_seconds = @-1\n",
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{kVersion + "[service]\ndefault_warnings = @{ seconds_before = 1 }\n",
                  "invalid type: map, expected a sequence"},
        ErrorCase{kVersion + "[service]\ndefault_warnings = [@{ severity = 'info' }]\n",
                  "missing field `seconds_before`"},
        ErrorCase{kVersion + "@[[service.default_warnings]]\nmessage = 'x'\n",
                  "missing field `seconds_before`"},
        ErrorCase{kVersion + "[service]\ndefault_warnings = [@[120, 'info']]\n",
                  "invalid length 2, expected struct RawWarningThreshold with 3 elements"},
        ErrorCase{kVersion + "[service]\ndefault_warnings = [@[120]]\n",
                  "invalid length 2, expected struct RawWarningThreshold with 3 elements"},
        ErrorCase{kVersion + "[service]\ndefault_warnings = [@[]]\n",
                  "invalid length 0, expected struct RawWarningThreshold with 3 elements"},
        ErrorCase{kVersion + "[service]\ndefault_warnings = [@5]\n",
                  "invalid type: integer `5`, expected struct RawWarningThreshold"},
        ErrorCase{kVersion + "[service]\ndefault_warnings = [{ seconds_before = @-5 }]\n",
                  "invalid value: integer `-5`, expected u64"}));

// Service sub-tables: a scalar where a table is expected names the struct. Array forms must match
// the record's element count. Ports must fit u16 and volume and percent values u8. Strings are not
// taken as booleans, and floats are refused for integers even when they hold a whole number.
INSTANTIATE_TEST_SUITE_P(
    ServiceSubTables, ReadingErrors,
    ::testing::Values(
        ErrorCase{kVersion + "[service]\nmanagement_api = @true\n",
                  "invalid type: boolean `true`, expected struct RawManagementApiConfig"},
        ErrorCase{kVersion + "[service]\nmanagement_api = @[]\n",
                  "invalid length 1, expected struct RawManagementApiConfig with 5 elements"},
        ErrorCase{kVersion + "[service]\nmanagement_api = @[true, 7890]\n",
                  "invalid length 2, expected struct RawManagementApiConfig with 5 elements"},
        ErrorCase{kVersion + "[service.management_api]\nport = @65536\n",
                  "invalid value: integer `65536`, expected u16"},
        ErrorCase{kVersion + "[service.management_api]\nport = @-1\n",
                  "invalid value: integer `-1`, expected u16"},
        ErrorCase{kVersion + "[service.management_api]\nenabled = @\"true\"\n",
                  "invalid type: string \"true\", expected a boolean"},
        ErrorCase{kVersion + "[service]\nble_management = @[]\n",
                  "invalid length 1, expected struct RawBleManagementConfig with 5 elements"},
        ErrorCase{kVersion + "[service]\nble_management = @'on'\n",
                  "invalid type: string \"on\", expected struct RawBleManagementConfig"},
        ErrorCase{kVersion + "[service]\ninternet = @[]\n",
                  "invalid length 0, expected struct RawInternetConfig with 3 elements"},
        ErrorCase{kVersion + "[service]\ninternet = @1.5\n",
                  "invalid type: floating point `1.5`, expected struct RawInternetConfig"},
        ErrorCase{kVersion + "[service]\nsteam = @[['cloud_sync']]\n",
                  "invalid length 2, expected struct RawSteamConfig with 3 elements"},
        ErrorCase{kVersion + "[service]\nsteam = @[]\n",
                  "invalid length 0, expected struct RawSteamConfig with 3 elements"},
        ErrorCase{kVersion + "[service.steam]\nauto_dismiss_interstitials = @'cloud_sync'\n",
                  "invalid type: string \"cloud_sync\", expected a sequence"},
        ErrorCase{kVersion + "[service.steam]\nauto_dismiss_interstitials = ['a', @1]\n",
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{kVersion + "[service]\ndisplay = @5\n",
                  "invalid type: integer `5`, expected struct RawDisplayConfig"},
        ErrorCase{kVersion + "[service.volume]\nmax_volume = @256\n",
                  "invalid value: integer `256`, expected u8"},
        ErrorCase{kVersion + "[service.volume]\nmax_volume = @-1\n",
                  "invalid value: integer `-1`, expected u8"},
        ErrorCase{kVersion + "[service.volume]\nmax_volume = @50.0\n",
                  "invalid type: floating point `50.0`, expected u8"},
        ErrorCase{kVersion + "[service]\nvolume = @[80]\n",
                  "invalid length 1, expected struct RawVolumeConfig with 4 elements"},
        ErrorCase{kVersion + "[service]\nvolume = @[]\n",
                  "invalid length 0, expected struct RawVolumeConfig with 4 elements"},
        ErrorCase{kVersion + "[service]\nvolume = @true\n",
                  "invalid type: boolean `true`, expected struct RawVolumeConfig"},
        ErrorCase{kVersion + "[service]\nbrightness = @'x'\n",
                  "invalid type: string \"x\", expected struct RawBrightnessConfig"},
        ErrorCase{kVersion + "[service.brightness]\nauto = @[true]\n",
                  "invalid length 1, expected struct RawAutoBrightnessConfig with 6 elements"},
        ErrorCase{kVersion + "[service.brightness]\nauto = @[]\n",
                  "invalid length 1, expected struct RawAutoBrightnessConfig with 6 elements"},
        ErrorCase{kVersion + "[service.brightness]\nauto = @7\n",
                  "invalid type: integer `7`, expected struct RawAutoBrightnessConfig"},
        ErrorCase{kVersion + "[service.brightness.auto]\ndim_lux = @'10'\n",
                  "invalid type: string \"10\", expected f32"},
        ErrorCase{kVersion + "[service.brightness.auto]\nmin_percent = @300\n",
                  "invalid value: integer `300`, expected u8"}));

// Entry table: required fields are reported in the order id, label, kind, and a missing field is
// marked at the [[entries]] header. Items of entries must be tables or arrays, and disabled, group
// and warnings keep their own types.
INSTANTIATE_TEST_SUITE_P(
    EntryTable, ReadingErrors,
    ::testing::Values(
        ErrorCase{kVersion + "@[[entries]]\nlabel = 'A'\n" + kProcess, "missing field `id`"},
        ErrorCase{kVersion + "@[[entries]]\nlabel = 'A'\n", "missing field `id`"},
        ErrorCase{kVersion + "@[[entries]]\nid = 'a'\n" + kProcess, "missing field `label`"},
        ErrorCase{kVersion + "@[[entries]]\nid = 'a'\nlabel = 'A'\n", "missing field `kind`"},
        ErrorCase{kVersion + "entries = [@'x']\n",
                  "invalid type: string \"x\", expected struct RawEntry"},
        ErrorCase{
            kVersion + "entries = [@['a', 'A', 'i', { type = 'process', command = 'c' }, {}]]\n",
            "invalid length 12, expected struct RawEntry with 21 elements"},
        ErrorCase{kVersion + "entries = [@['a']]\n",
                  "invalid length 1, expected struct RawEntry with 21 elements"},
        ErrorCase{kEntry + kProcess + "disabled = @'no'\n",
                  "invalid type: string \"no\", expected a boolean"},
        ErrorCase{kEntry + kProcess + "group = @1\n",
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{kEntry + kProcess + "warnings = @{ seconds_before = 5 }\n",
                  "invalid type: map, expected a sequence"}));

// Any failure inside a one-or-many list gives this single message, whatever the element or reason.
// Names are accepted only in lowercase with underscores.
const char* kOneOrMany = "data did not match any variant of untagged enum OneOrMany";

// input_compat and requires_input accept only known lowercase names, either alone or in a flat
// list; nested lists, tables, numbers and empty strings all fail as a whole. Options and internet
// follow the same type rules as other records.
INSTANTIATE_TEST_SUITE_P(
    InputAndInternet, ReadingErrors,
    ::testing::Values(
        ErrorCase{kEntry + kProcess + "input_compat = @'Touch_To_Mouse'\n", kOneOrMany},
        ErrorCase{kEntry + kProcess + "input_compat = @'touch-to-mouse'\n", kOneOrMany},
        ErrorCase{kEntry + kProcess + "input_compat = @['touch_to_mouse', 'fast']\n", kOneOrMany},
        ErrorCase{kEntry + kProcess + "input_compat = @[['touch_to_mouse']]\n", kOneOrMany},
        ErrorCase{kEntry + kProcess + "input_compat = @{ touch_to_mouse = true }\n", kOneOrMany},
        ErrorCase{kEntry + kProcess + "input_compat = @0\n", kOneOrMany},
        ErrorCase{kEntry + kProcess + "input_compat = @''\n", kOneOrMany},
        ErrorCase{kEntry + kProcess + "requires_input = @'joystick'\n", kOneOrMany},
        ErrorCase{kEntry + kProcess + "input_compat_options = @[0.1]\n",
                  "invalid length 1, expected struct RawInputCompatOptions with 3 elements"},
        ErrorCase{kEntry + kProcess + "input_compat_options = @'fast'\n",
                  "invalid type: string \"fast\", expected struct RawInputCompatOptions"},
        ErrorCase{kEntry + kProcess + "internet = @[true]\n",
                  "invalid length 1, expected struct RawEntryInternet with 2 elements"},
        ErrorCase{kEntry + kProcess + "internet = @[]\n",
                  "invalid length 1, expected struct RawEntryInternet with 2 elements"},
        ErrorCase{kEntry + kProcess + "internet = @true\n",
                  "invalid type: boolean `true`, expected struct RawEntryInternet"},
        ErrorCase{kEntry + kProcess + "internet = { required = @'yes' }\n",
                  "invalid type: string \"yes\", expected a boolean"},
        ErrorCase{kEntry + kProcess + "internet = { check = @5 }\n",
                  "invalid type: integer `5`, expected a string"}));

// A browser table needs profile_id, also when written as a [entries.browser] header. Lists and
// booleans inside keep their types, and firewall list items must be strings.
INSTANTIATE_TEST_SUITE_P(
    BrowserAndFirewall, ReadingErrors,
    ::testing::Values(
        ErrorCase{kEntry + kProcess + "browser = @{ mode = 'app' }\n",
                  "missing field `profile_id`"},
        ErrorCase{kEntry + kProcess + "@[entries.browser]\nmode = 'app'\n",
                  "missing field `profile_id`"},
        ErrorCase{kEntry + kProcess + "browser = @'x'\n",
                  "invalid type: string \"x\", expected struct RawBrowserConfig"},
        ErrorCase{kEntry + kProcess + "browser = @['p', 'app']\n",
                  "invalid length 2, expected struct RawBrowserConfig with 9 elements"},
        ErrorCase{kEntry + kProcess + "browser = @[]\n",
                  "invalid length 0, expected struct RawBrowserConfig with 9 elements"},
        ErrorCase{kEntry + kProcess + "browser = { profile_id = 'p', url_allowlist = @'*' }\n",
                  "invalid type: string \"*\", expected a sequence"},
        ErrorCase{kEntry + kProcess + "browser = { profile_id = 'p', wipe_on_exit = @'yes' }\n",
                  "invalid type: string \"yes\", expected a boolean"},
        ErrorCase{kEntry + kProcess + "firewall = @5\n",
                  "invalid type: integer `5`, expected struct RawFirewallConfig"},
        ErrorCase{kEntry + kProcess + "firewall = { allow = [@1] }\n",
                  "invalid type: integer `1`, expected a string"}));

// The seven accepted kind tags, in the order the reader lists them. Each unknown-variant message
// ends with this text.
const std::string kUnknownVariant =
    "expected one of `process`, `snap`, `steam`, `flatpak`, `vm`, `media`, `custom`";

// Kinds: a bare string is not a kind, and the type tag is required and case-sensitive. The tag may
// follow other fields, and in array form it is the first element. Each variant has its own
// required field. steam app_id must fit u32, env values must be strings, args must be a list for
// processes and a map for vm.
INSTANTIATE_TEST_SUITE_P(
    EntryKinds, ReadingErrors,
    ::testing::Values(
        ErrorCase{kEntry + "kind = @'process'\n",
                  "invalid type: string \"process\", expected internally tagged enum RawEntryKind"},
        ErrorCase{kEntry + "kind = @{}\n", "missing field `type`"},
        ErrorCase{kEntry + "kind = @[]\n", "missing field `type`"},
        ErrorCase{kEntry + "kind = @{ Type = 'process', command = 'a' }\n", "missing field `type`"},
        ErrorCase{kEntry + "kind = { type = @'Steam', app_id = 570 }\n",
                  "unknown variant `Steam`, " + kUnknownVariant},
        ErrorCase{kEntry + "kind = { app_id = 570, type = @'Process' }\n",
                  "unknown variant `Process`, " + kUnknownVariant},
        ErrorCase{kEntry + "kind = [@'game', 1]\n", "unknown variant `game`, " + kUnknownVariant},
        ErrorCase{kEntry + "kind = { type = @3 }\n",
                  "invalid type: integer `3`, expected variant identifier"},
        ErrorCase{kEntry + "kind = { type = @['process'] }\n",
                  "invalid type: sequence, expected variant identifier"},
        ErrorCase{kEntry + "kind = { type = @{ a = 1 } }\n",
                  "invalid type: map, expected variant identifier"},
        ErrorCase{kEntry + "kind = @{ type = 'process' }\n", "missing field `command`"},
        ErrorCase{kEntry + "kind = @{ type = 'custom' }\n", "missing field `type_name`"},
        ErrorCase{kEntry + "kind = @{ type = 'flatpak' }\n", "missing field `app_id`"},
        ErrorCase{kEntry + "@[entries.kind]\ntype = 'snap'\ncommand = 'x'\n",
                  "missing field `snap_name`"},
        ErrorCase{kEntry + "kind = @{ type = 'steam', app_id = -1 }\n",
                  "invalid value: integer `-1`, expected u32"},
        ErrorCase{kEntry + "kind = @{ type = 'steam', app_id = 4294967296 }\n",
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{kEntry + "kind = @{ type = 'steam', app_id = '570' }\n",
                  "invalid type: string \"570\", expected u32"},
        ErrorCase{kEntry + "kind = @{ type = 'process', command = 'a', env = { DEBUG = 1 } }\n",
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{kEntry + "kind = @{ type = 'process', command = 'a', args = 'a b' }\n",
                  "invalid type: string \"a b\", expected a sequence"},
        ErrorCase{kEntry + "kind = @{ type = 'process', args = 'x' }\n",
                  "invalid type: string \"x\", expected a sequence"},
        ErrorCase{kEntry + "kind = @{ type = 'vm', driver = 'q', args = 5 }\n",
                  "invalid type: integer `5`, expected a map"},
        ErrorCase{
            kEntry + "kind = @['process', '/usr/bin/app', [], {}]\n",
            "invalid length 3, expected struct variant RawEntryKind::Process with 4 elements"},
        ErrorCase{kEntry + "kind = @['snap', 'pkg']\n",
                  "invalid length 1, expected struct variant RawEntryKind::Snap with 4 elements"},
        ErrorCase{kEntry + "kind = @['steam']\n",
                  "invalid length 0, expected struct variant RawEntryKind::Steam with 3 elements"},
        ErrorCase{kEntry + "kind = @['steam', 570, [], {}, 1]\n",
                  "invalid length 4, expected 3 elements in sequence"},
        ErrorCase{kEntry + "kind = @['custom', 'thing', 1, 2]\n",
                  "invalid length 3, expected 2 elements in sequence"}));

// Any days value that is neither a string nor a list of strings fails with this one message.
const char* kRawDays = "data did not match any variant of untagged enum RawDays";

// A misspelled label key is skipped as unknown and reported as a missing label. Windows need days,
// start and end, and a missing days is marked at the window's header. Limits and tokens keep their
// numeric types: no negatives, no floats for seconds, and no strings such as '1h'.
INSTANTIATE_TEST_SUITE_P(
    GroupsWindowsLimitsTokens, ReadingErrors,
    ::testing::Values(
        ErrorCase{kVersion + "@[[groups]]\nlabel = 'G'\n", "missing field `id`"},
        ErrorCase{kVersion + "@[[groups]]\ncolour = 'red'\n", "missing field `id`"},
        ErrorCase{kVersion + "@[[groups]]\nid = 'g'\nlable = 'G'\n", "missing field `label`"},
        ErrorCase{kVersion + "groups = [@['g']]\n",
                  "invalid length 1, expected struct RawGroup with 5 elements"},
        ErrorCase{kVersion + "groups = [@'g']\n",
                  "invalid type: string \"g\", expected struct RawGroup"},
        ErrorCase{kGroup + "@[[groups.availability.windows]]\nstart = '8:00'\nend = '9:00'\n",
                  "missing field `days`"},
        ErrorCase{kGroup + "@[[groups.availability.windows]]\n", "missing field `days`"},
        ErrorCase{kGroup + "availability = { windows = [@{ days = 'all', end = '9:00' }] }\n",
                  "missing field `start`"},
        ErrorCase{kGroup + "availability = { windows = [@{ days = 'all', start = '8:00' }] }\n",
                  "missing field `end`"},
        ErrorCase{kGroup + "availability = { windows = [@['mon', '8:00']] }\n",
                  "invalid length 2, expected struct RawTimeWindow with 3 elements"},
        ErrorCase{kGroup + "availability = { windows = [@5] }\n",
                  "invalid type: integer `5`, expected struct RawTimeWindow"},
        ErrorCase{kGroup + "availability = { windows = @{ days = 'all' } }\n",
                  "invalid type: map, expected a sequence"},
        ErrorCase{kGroup + "availability = { windows = [{ days = @5, start = 'a', end = 'b' }] }\n",
                  kRawDays},
        ErrorCase{
            kGroup + "availability = { windows = [{ days = @true, start = 'a', end = 'b' }] }\n",
            kRawDays},
        ErrorCase{
            kGroup +
                "availability = { windows = [{ days = @['mon', 2], start = 'a', end = 'b' }] }\n",
            kRawDays},
        ErrorCase{
            kGroup + "availability = { windows = [{ days = 'all', start = @800, end = 'b' }] }\n",
            "invalid type: integer `800`, expected a string"},
        ErrorCase{kGroup + "availability = @5\n",
                  "invalid type: integer `5`, expected struct RawAvailability"},
        ErrorCase{kGroup + "availability = { always = @1 }\n",
                  "invalid type: integer `1`, expected a boolean"},
        ErrorCase{kGroup + "limits = @'x'\n",
                  "invalid type: string \"x\", expected struct RawLimits"},
        ErrorCase{kGroup + "limits = @[3600, 7200]\n",
                  "invalid length 2, expected struct RawLimits with 4 elements"},
        ErrorCase{kGroup + "limits = { max_run_seconds = @-60 }\n",
                  "invalid value: integer `-60`, expected u64"},
        ErrorCase{kGroup + "limits = { max_run_seconds = @90.5 }\n",
                  "invalid type: floating point `90.5`, expected u64"},
        ErrorCase{kGroup + "tokens = @true\n",
                  "invalid type: boolean `true`, expected struct RawTokens"},
        ErrorCase{kGroup + "tokens = @[['a']]\n",
                  "invalid length 1, expected struct RawTokens with 5 elements"},
        ErrorCase{kGroup + "tokens = @[]\n",
                  "invalid length 1, expected struct RawTokens with 5 elements"},
        ErrorCase{kGroup + "tokens = { from = @'a' }\n",
                  "invalid type: string \"a\", expected a sequence"},
        ErrorCase{kGroup + "tokens = { earn_ratio = @true }\n",
                  "invalid type: boolean `true`, expected f64"},
        ErrorCase{kGroup + "tokens = { minimum_seconds = @-5 }\n",
                  "invalid value: integer `-5`, expected u64"},
        ErrorCase{kGroup + "tokens = { minimum_seconds = @1.5 }\n",
                  "invalid type: floating point `1.5`, expected u64"},
        ErrorCase{kEntry + kProcess + "limits = { daily_quota_seconds = @'1h' }\n",
                  "invalid type: string \"1h\", expected u64"}));

// Full error text: a header with line, column and key path, an empty gutter line, the quoted
// source line, carets under the whole bad value (five for 70000, starting at column 8), and the
// message.
TEST(ReadingErrorText, QuotesTheLineWithAMarkerAndTheKeyPath) {
  auto got = read_raw_config(kVersion + "[service.management_api]\nport = 70000\n");
  ASSERT_FALSE(got.has_value());
  // key is the dotted path of the setting that failed to read, without the message.
  EXPECT_EQ(got.error().key, "service.management_api.port");
  EXPECT_EQ(got.error().text,
            "TOML parse error at line 3, column 8, in `service.management_api.port`\n"
            "  |\n"
            "3 | port = 70000\n"
            "  |        ^^^^^\n"
            "invalid value: integer `70000`, expected u16");
}

// The key path counts array elements from zero, so the second entry's bad app_id is at entries[1].
TEST(ReadingErrorText, KeyPathCountsArrayElements) {
  auto got = read_raw_config(kEntry + kProcess + "[[entries]]\nid = 'b'\nlabel = 'B'\n" +
                             "kind = { type = 'steam', app_id = 'x' }\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().key, "entries[1].kind.app_id");
}

// When the problem has no place in the text, such as a missing key, the text is the message alone
// with no header or excerpt.
TEST(ReadingErrorText, WithoutPositionGivesMessageAlone) {
  auto got = read_raw_config("");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "missing field `config_version`");
}

// Errors from the TOML parser itself use the same frame but leave key empty, because no setting
// was being read.
TEST(ReadingErrorText, SyntaxErrorsComeFromTheTomlReaderWithAPosition) {
  // The parser's message in the reader's own frame, without a key path.
  auto twice = read_raw_config("config_version = 1\nconfig_version = 2\n");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message,
            "Error while parsing key-value pair: cannot redefine existing integer "
            "'config_version'");
  EXPECT_EQ(twice.error().key, "");
  // Column 18 is the first character of the second value, just after 'config_version = '.
  EXPECT_EQ(twice.error().position, (TextPosition{2, 18}));
  EXPECT_EQ(twice.error().text,
            "TOML parse error at line 2, column 18\n"
            "  |\n"
            "2 | config_version = 2\n"
            "  |                  ^\n"
            "Error while parsing key-value pair: cannot redefine existing integer "
            "'config_version'");

  auto table_twice = read_raw_config(kVersion + "[service]\n[service]\n");
  ASSERT_FALSE(table_twice.has_value());
  EXPECT_THAT(table_twice.error().text, HasSubstr("cannot redefine existing table 'service'"));
  EXPECT_EQ(table_twice.error().position, (TextPosition{3, 1}));

  // The parser stops where the string should have been closed.
  auto broken = read_raw_config(kVersion + "x = \"abc\n");
  ASSERT_FALSE(broken.has_value());
  // 'x = "abc' has 8 characters, so column 9 is just past the end of the line, where the closing
  // quote was expected.
  EXPECT_EQ(broken.error().position, (TextPosition{2, 9}));
  EXPECT_THAT(broken.error().text, HasSubstr("2 | x = \"abc\n  |         ^\n"));

  // Columns count characters, not bytes; a CR before the line feed is not
  // quoted.
  auto wide = read_raw_config(kVersion + "x = \"\xc3\xa9\xe2\x82\xac\" ; y = 1\r\n");
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().position, (TextPosition{2, 10}));
  EXPECT_THAT(wide.error().text,
              HasSubstr("2 | x = \"\xc3\xa9\xe2\x82\xac\" ; y = 1\n  |          ^\n"));
}

// When a dotted key creates a table, a later error inside that table is marked at the dotted key
// that first made it, not at the line with the bad value.
TEST(ReadingErrorText, ATableMadeByADottedKeyIsMarkedAtTheWholeKey) {
  auto got = read_raw_config(kEntry + "kind.type = 'process'\nkind.args = 'x'\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text,
            "TOML parse error at line 5, column 1, in `entries[0].kind.args`\n"
            "  |\n"
            "5 | kind.type = 'process'\n"
            "  | ^^^^^^^^^\n"
            "invalid type: string \"x\", expected a sequence");

  // Inside a table and an inline table, with blanks and quoted parts.
  auto nested = read_raw_config(kVersion + "[service]\n  volume . \"allow_mute\".x = 1\n");
  ASSERT_FALSE(nested.has_value());
  // The path stops at allow_mute: that key should be a boolean but is given as a table by the
  // trailing '.x', so nothing below it is read.
  EXPECT_EQ(nested.error().key, "service.volume.allow_mute");
  // The carets span the whole dotted key with its blanks and quotes, 23 characters starting at the
  // indented column 3.
  EXPECT_THAT(nested.error().text,
              HasSubstr("3 |   volume . \"allow_mute\".x = 1\n  |   ^^^^^^^^^^^^^^^^^^^^^^^\n"));
  EXPECT_EQ(nested.error().position, (TextPosition{3, 3}));

  auto in_inline = read_raw_config(kVersion + "service = { volume.allow_mute.x = 1 }\n");
  ASSERT_FALSE(in_inline.has_value());
  // Inside an inline table the mark starts at the dotted key, column 13 of its line.
  EXPECT_EQ(in_inline.error().position, (TextPosition{2, 13}));
  EXPECT_THAT(in_inline.error().text, HasSubstr("\n  |             ^^^^^^^^^^^^^^^^^^^\n"));
}

// Any quoted line that holds an auth token shows *** in place of its value, whether the error is
// in another key, in array form, or a syntax error inside the token itself.
TEST(ReadingErrorText, NeverQuotesAnAuthToken) {
  // An error on the token's own line, after the token.
  auto inline_table = read_raw_config(
      kVersion + "[service]\nmanagement_api = { auth_token = \"hunter2\", port = 70000 }\n");
  ASSERT_FALSE(inline_table.has_value());
  EXPECT_THAT(inline_table.error().text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(inline_table.error().text, HasSubstr("auth_token = ***, port = 70000"));
  // The marker still points at the bad port once the token is masked.
  const std::string masked = "management_api = { auth_token = ***, port = 70000 }";
  EXPECT_THAT(
      inline_table.error().text,
      HasSubstr("3 | " + masked + "\n  | " + std::string(masked.find("70000"), ' ') + "^^^^^\n"));
  // The reported column still counts characters of the line as written, not of the masked line.
  EXPECT_EQ(inline_table.error().position, (TextPosition{3, 51}));

  // The array form does not name the key on the line.
  auto array_form =
      read_raw_config(kVersion + "[service]\nmanagement_api = [true, 7890, 'x', -1, 's3cr3t']\n");
  // Array form: the token is the fifth element with no key name on the line, yet it still does not
  // appear in the text.
  ASSERT_FALSE(array_form.has_value());
  EXPECT_THAT(array_form.error().text, Not(HasSubstr("s3cr3t")));

  // A syntax error on the token's line.
  auto syntax = read_raw_config(kVersion + "[service.management_api]\nauth_token = 'abc\n");
  ASSERT_FALSE(syntax.has_value());
  // Even an unterminated token value is left out of the excerpt.
  EXPECT_THAT(syntax.error().text, Not(HasSubstr("abc")));
  EXPECT_THAT(syntax.error().text, HasSubstr("auth_token = ***"));
}

TEST(ReadingErrorText, ErrorsInsideAKindPointAtTheKindValue) {
  auto got = read_raw_config(kEntry + "[entries.kind]\ntype = 'process'\nargs = 'x'\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().position, (TextPosition{5, 1}));
  EXPECT_EQ(got.error().key, "entries[0].kind.args");
}

// ---------------------------------------------------------------- malformed text

std::string repeated(const std::string& part, std::size_t times, const std::string& between = "") {
  // Joins times copies of part with between in each gap; zero times gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    if (i > 0) out += between;
    out += part;
  }
  return out;
}

// Whatever the text, reading ends in a value or in an error that points
// inside the text: never a read past its end, never a stack exhausted by
// nesting.
TEST(ReadingMalformedText, IsRefusedWithAPositionInsideTheText) {
  // what names the case in the trace, text is the whole input, and message is a part of the
  // expected message.
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // part of the message
  };
  // A single key of 200,000 dotted parts: far past the key-nesting limit and long enough to
  // exhaust the stack if each part recursed.
  const std::string deep_key = repeated("a", 200'000, ".");
  // Keys and values share a limit of 1024 levels. Values nested by brackets or braces hit a
  // separate limit of 256 first.
  const std::string too_deep = "keys or values nested more than 1024 levels deep";
  // Each case fails in a different way: a repeated or clashing key, a number outside 64 bits or a
  // double, an impossible date or time, an unterminated string, array or table, an unknown escape,
  // a stray word or byte, or nesting past a limit. Every case must still give a position inside
  // the text.
  const std::vector<Case> cases = {
      {"a key given twice", kVersion + "x = 1\nx = 2\n", "cannot redefine existing integer 'x'"},
      {"a key twice in an inline table", kVersion + "x = { a = 1, a = 2 }\n",
       "cannot redefine existing integer 'a'"},
      {"a table given twice", kVersion + "[a]\n[a]\n", "cannot redefine existing table 'a'"},
      {"a table, then an array of tables", kVersion + "[entries]\n[[entries]]\n",
       "cannot redefine existing table 'entries' as array-of-tables"},
      {"an array, then a dotted key into it", kVersion + "k = [1]\nk.type = 'vm'\n",
       "cannot redefine existing array as dotted key-value pair"},
      {"a value, then a table of its name", kVersion + "a = 1\n[a]\n", "'a'"},
      {"an integer beyond 64 bits", "config_version = 9223372036854775808\n",
       "'9223372036854775808' is not representable in 64 bits"},
      {"a negative integer beyond 64 bits", "config_version = -9223372036854775809\n",
       "is not representable in 64 bits"},
      {"a hexadecimal integer beyond 64 bits", "config_version = 0x1FFFFFFFFFFFFFFFF\n",
       "is not representable in 64 bits"},
      {"a float beyond a double", "x = 1e400\n", "'1e400' could not be interpreted as a value"},
      {"a thirteenth month", "x = 1979-13-27\n", "expected month between 1 and 12"},
      {"a sixtieth second", "x = 1979-05-27T07:32:60Z\n", "expected second between 0 and 59"},
      {"a time without seconds", "x = 07:32\n", "Error while parsing time"},
      {"an unterminated string", "x = \"abc\n", "Error while parsing string"},
      {"an unterminated multi-line string", "x = \"\"\"abc\n", "encountered end-of-file"},
      {"an array left open at the end", "x = [1,", "encountered end-of-file"},
      {"an inline table left open", "x = { a = 1\n", "Error while parsing inline table"},
      {"an inline table over two lines", "x = { a = 1,\nb = 2 }\n",
       "Error while parsing inline table"},
      {"an escape TOML does not know", "x = \"\\e\"\n", "escape sequence '\\e' is not supported"},
      {"an escaped surrogate", "x = \"\\uD800\"\n", "unicode surrogates"},
      {"a bare word as value", "x = yes\n", "Error while parsing"},
      {"a key without a value", "x =\n", "expected value"},
      {"a value without a key", "= 1\n", "expected keys, tables, whitespace or comments"},
      {"a header left open", "[service\n", "Error while parsing table header"},
      {"a NUL byte", std::string("x = 1\0\n", 7), "Error while parsing"},
      {"arrays nested 300 deep", "x = " + repeated("[", 300) + repeated("]", 300) + "\n",
       "exceeded maximum nested value depth of 256"},
      {"inline tables nested 300 deep", "x = " + repeated("{ a = ", 300) + "1" + repeated(" }", 300),
       "exceeded maximum nested value depth of 256"},
      {"a dotted key of 200,000 parts", deep_key + " = 1\n", too_deep},
      {"a table header of 200,000 parts", kVersion + "[" + deep_key + "]\n", too_deep},
      {"an array-of-tables header of 200,000 parts", "[[" + deep_key + "]]\n", too_deep},
      {"long dotted keys in nested inline tables",
       "x = " + repeated("{ " + repeated("a", 200, ".") + " = ", 250) + "1" + repeated(" }", 250),
       too_deep},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE names the failing case, because all cases run inside one test.
    SCOPED_TRACE(c.what);
    auto got = read_raw_config(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message, HasSubstr(c.message));
    // Every malformed text must carry a position; ASSERT stops before the dereference below when
    // it does not.
    ASSERT_TRUE(got.error().position.has_value()) << got.error().text;
    // Newlines are counted, so a text without a final newline has lines + 1 lines. That is the
    // highest line a position may name.
    const auto lines = static_cast<std::uint32_t>(std::count(c.text.begin(), c.text.end(), '\n'));
    EXPECT_GE(got.error().position->line, 1u);
    EXPECT_LE(got.error().position->line, lines + 1);
    // The text must open with the position header, which also shows that the reported line and
    // column are the ones the text quotes.
    EXPECT_TRUE(got.error().text.starts_with(
        "TOML parse error at line " + std::to_string(got.error().position->line) + ", column " +
        std::to_string(got.error().position->column) + "\n"))
        << got.error().text;
  }
}

// Only keys and inline values open levels: dots in strings, comments and
// numbers do not count, and nesting short of the limits reads.
TEST(ReadingMalformedText, DotsOutsideKeysAreNotNesting) {
  // 3000 dots exceed the 1024-level limit on their own, so any dot wrongly counted as nesting
  // fails the read.
  const std::string dots(3000, '.');
  const std::string text =
      "# " + dots + "\n" + kVersion +                                            //
      "[service]\n"                                                              //
      "socket_path = '" + dots + "'\n" +                                         //
      "log_dir = \"" + dots + "\\\"" + dots + "\"\n" +                           //
      "data_dir = \"\"\"" + dots + "\"\"\"\"\"\n" +                              //
      "child_log_dir = '''" + dots + "\n" + dots + "'''\n" +                     //
      "\"" + dots + "\" = 1\n" +                                                 //
      repeated("a", 500, ".") + " = 1\n" +                                       //
      "[[entries]]\nid = 'a'\nlabel = 'A'\n"                                     //
      "kind = { type = 'vm', driver = 'q', args = { f = [" +                     //
      repeated("1.5", 3000, ", ") + "], t = [" + repeated("07:32:00.5", 1000, ", ") +
      "], deep = " + repeated("[", 250) + repeated("]", 250) + " } }\n";
  RawConfig config = read_ok(text);
  EXPECT_EQ(config.service.socket_path, std::filesystem::path(dots));
  // The escaped quote in the middle of log_dir is kept as one '"' between the two runs of dots.
  EXPECT_EQ(config.service.log_dir, std::filesystem::path(dots + "\"" + dots));
  // Five closing quotes end a multi-line basic string: the first two are content and the last
  // three close it.
  EXPECT_EQ(config.service.data_dir, std::filesystem::path(dots + "\"\""));
  // A literal multi-line string keeps its inner line break.
  EXPECT_EQ(config.service.child_log_dir, std::filesystem::path(dots + "\n" + dots));
  ASSERT_EQ(config.entries.size(), 1u);
  const auto& vm = std::get<RawEntryKind::Vm>(config.entries[0].kind.value);
  EXPECT_EQ(vm.args.at("f").size(), 3000u);
  // A local time with a half-second fraction is written back with three fraction digits.
  EXPECT_EQ(vm.args.at("t").at(999), "07:32:00.500");
  nlohmann::json deep = vm.args.at("deep");
  // Counts the descents into first elements. The outer value is itself the first of 250 arrays and
  // the innermost is empty, so 250 arrays give 249 descents.
  std::size_t depth = 0;
  while (deep.is_array() && !deep.empty()) {
    deep = nlohmann::json(deep.at(0));
    ++depth;
  }
  EXPECT_EQ(depth, 249u);
}

// The nesting check reports the dot that goes one level too deep, its column counted in
// characters, after strings, comments and multi-line values that hold every kind of quote,
// escape and line break.
TEST(ReadingMalformedText, TooDeepIsReportedAtTheDotThatGoesTooDeep) {
  // what names the case, before holds whole lines placed ahead of the key, key_start begins the
  // key, and line and column are where the reader must report the failure.
  struct Case {
    const char* what;
    std::string before;  // whole lines before the deep key
    std::string key_start;
    std::uint32_t line;
    std::uint32_t column;
  };
  // Key part k of the plain key ends before a dot at column 2k, so 2050 is the dot after the
  // 1025th part. The first quoted part counts as one level: 7 + 2 × 1024 = 2055 after a
  // 7-character quoted part, and 4 + 2 × 1024 = 2052 after a 4-character one. Under a header the
  // '[' adds one: 2051.
  const std::vector<Case> cases = {
      {"a plain dotted key", kVersion, "", 2, 2050},
      {"after a quoted part with a multi-byte character", "# \u00fc \"'.[{\n" + kVersion,
       "\"\u00e4.\\\"\".", 3, 2055},
      {"after multi-line strings and escapes",
       kVersion + R"(a = """x.
\"""""
b = '''.''
.'''
c = "[\\" # {
)",
       "'\u00e9'.", 7, 2052},
      {"under a table header", kVersion + "[t]\n", "[", 3, 2051},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 1100 parts go past the limit in every case. A key that starts with '[' is closed as a table
    // header; any other gets a value.
    const std::string text = c.before + c.key_start + repeated("a", 1100, ".") +
                             (c.key_start == "[" ? "]\n" : " = 1\n");
    auto got = read_raw_config(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "keys or values nested more than 1024 levels deep");
    ASSERT_TRUE(got.error().position.has_value()) << got.error().text;
    EXPECT_EQ(got.error().position->line, c.line);
    EXPECT_EQ(got.error().position->column, c.column);
  }
}

// Dates and times are stored and reported in one canonical written form: T in place of a blank or
// lowercase t, Z for a zero offset, fractions padded or cut to 3, 6 or 9 digits, and a zero
// fraction removed entirely.
TEST(Reading, DatesAndTimesInTheirWrittenForm) {
  // In canonical form: T between date and time, fractions of a second in
  // groups of three digits, a zero offset as Z.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00-00:00", "1979-05-27T07:32:00Z"},
      {"1979-05-27 07:32:00.5+01:00", "1979-05-27T07:32:00.500+01:00"},
      {"0001-01-01t00:00:00.999999999-12:45", "0001-01-01T00:00:00.999999999-12:45"},
      {"1979-05-27T07:32:00.1234", "1979-05-27T07:32:00.123400"},
      {"1979-05-27T07:32:00", "1979-05-27T07:32:00"},
      {"1979-05-27", "1979-05-27"},
      {"07:32:00.0000001", "07:32:00.000000100"},
      {"07:32:00.000", "07:32:00"},
  };
  for (const auto& [written, text] : cases) {
    SCOPED_TRACE(written);
    // As a custom payload, the value is kept as the canonical text.
    RawEntry entry =
        read_entry("kind = { type = 'custom', type_name = 't', payload = " + written + " }\n");
    EXPECT_EQ(std::get<RawEntryKind::Custom>(entry.kind.value).payload, text);
    // Used as config_version, the same value must fail with its canonical text in the type error.
    auto got = read_raw_config("config_version = " + written + "\n");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "invalid type: datetime `" + text + "`, expected u32");
  }
}

// A [service] header may come after [service.volume]; both parts end up in the same service
// record.
TEST(Reading, ATableMayBeOpenedAfterItsSubTables) {
  RawConfig config = read_ok(kVersion +
                             "[service.volume]\nmax_volume = 5\n[service]\n"
                             "capture_child_output = true\n");
  EXPECT_TRUE(config.service.capture_child_output);
  ASSERT_TRUE(config.service.volume);
  EXPECT_EQ(config.service.volume->max_volume, 5);
}

// ---------------------------------------------------------------- reading

TEST(Reading, MinimalFileGivesEveryReaderDefault) {
  // Only config_version is given. Every other part of the service keeps the reader's defaults, the
  // optional tables stay unset, and there are no entries or groups.
  RawConfig config = read_ok("config_version = 1\n");
  EXPECT_EQ(config.config_version, 1u);
  EXPECT_EQ(config.service, RawServiceConfig{});
  EXPECT_FALSE(config.service.capture_child_output);
  EXPECT_FALSE(config.service.socket_path);
  EXPECT_FALSE(config.service.default_warnings);
  EXPECT_FALSE(config.service.volume);
  EXPECT_FALSE(config.service.ble_management);
  EXPECT_TRUE(config.entries.empty());
  EXPECT_TRUE(config.groups.empty());
}

// Unknown keys are skipped at every level, including near-misses: default_warning leaves
// default_warnings unset, and confirm_on_exit leaves confirm_on_close at its default of true. A
// command key on a steam kind is also skipped.
TEST(Reading, UnknownKeysAreSkippedAtEveryLevel) {
  RawConfig config = read_ok(
      "title = 5\nconfig_version = 1\n[service]\ncolour = 'red'\ndefault_warning = []\n"
      "[service.volume]\nmaximum = 3\n[service.internet]\nretries = { a = [1, 'x'] }\n"
      "[[entries]]\nid = 'a'\nlabel = 'A'\nconfirm_on_exit = false\n"
      "kind = { type = 'steam', app_id = 570, command = 'x' }\n"
      "[entries.internet]\nspeed = 'fast'\n");
  EXPECT_FALSE(config.service.default_warnings);
  EXPECT_EQ(config.service.volume, RawVolumeConfig{});
  EXPECT_EQ(config.service.internet, RawInternetConfig{});
  ASSERT_EQ(config.entries.size(), 1u);
  EXPECT_TRUE(config.entries[0].confirm_on_close);
  EXPECT_EQ(config.entries[0].internet, RawEntryInternet{});
}

// [daemon] reads the same as [service]. An empty service table, or empty entries and groups
// arrays, read the same as leaving them out.
TEST(Reading, DaemonIsAnAliasOfService) {
  RawConfig via_alias = read_ok(kVersion + "[daemon]\ncapture_child_output = true\n");
  RawConfig via_key = read_ok(kVersion + "[service]\ncapture_child_output = true\n");
  EXPECT_TRUE(via_alias.service.capture_child_output);
  EXPECT_EQ(via_alias, via_key);
  EXPECT_EQ(read_ok(kVersion + "service = {}\n"), read_ok(kVersion));
  EXPECT_EQ(read_ok(kVersion + "entries = []\ngroups = []\n"), read_ok(kVersion));
}

TEST(Reading, RecordsReadFromArraysInFieldOrder) {
  // Array forms fill fields in declaration order, and fields not given keep their defaults. For
  // volume [80, 10], the two allow flags stay true. A sixth management_api value is ignored. A
  // warning item may be an array or a table, and a table without severity gets 'warn'.
  RawConfig config =
      read_ok(kVersion +
              "[service]\nvolume = [80, 10]\ndisplay = [false]\n"
              "management_api = [true, 7890, '::1', 0, 'tok', 'ignored']\n"
              "steam = [['cloud_sync'], true, 45]\n"
              "default_warnings = [[120, 'info', 'Two minutes'], { seconds_before = 5 }]\n"
              "brightness = [90, 10, false, [true, 1, 2, 3, 4, 5]]\n");
  const RawServiceConfig& s = config.service;
  EXPECT_EQ(s.volume, (RawVolumeConfig{80, 10, true, true}));
  EXPECT_EQ(s.display, (RawDisplayConfig{false, true}));
  EXPECT_EQ(s.management_api, (RawManagementApiConfig{true, 7890, "::1", 0, "tok"}));
  EXPECT_EQ(s.steam, (RawSteamConfig{std::vector<std::string>{"cloud_sync"}, true, 45}));
  ASSERT_TRUE(s.default_warnings);
  EXPECT_EQ(*s.default_warnings, (std::vector<RawWarningThreshold>{{120, "info", "Two minutes"},
                                                                   {5, "warn", std::nullopt}}));
  EXPECT_EQ(s.brightness, (RawBrightnessConfig{
                              90, 10, false, RawAutoBrightnessConfig{true, 1.0f, 2.0f, 3, 4, 5}}));

  // Fourteen values reach the optional ble_management; display is left off.
  RawConfig as_array = read_ok(
      kVersion + "service = ['/s', '/l', '/d', true, '/c', [], 0, 7, {}, {}, {}, {}, {}, {}]\n");
  EXPECT_EQ(as_array.service.socket_path, std::filesystem::path("/s"));
  EXPECT_TRUE(as_array.service.capture_child_output);
  EXPECT_EQ(as_array.service.default_warnings, std::vector<RawWarningThreshold>{});
  EXPECT_EQ(as_array.service.cooldown_min_session_seconds, 7u);
  EXPECT_EQ(as_array.service.volume, RawVolumeConfig{});
  EXPECT_EQ(as_array.service.ble_management, RawBleManagementConfig{});
  EXPECT_FALSE(as_array.service.display);
}

// Empty sub-tables give each record's reader defaults: for volume and display, flags true and
// limits unset. Writing only an auto sub-table is enough to create brightness with allow_change
// true.
TEST(Reading, ServiceSubTablesAbsentVersusEmpty) {
  RawConfig empty = read_ok(kVersion +
                            "[service.volume]\n[service.brightness]\n[service.management_api]\n"
                            "[service.ble_management]\n[service.display]\n[service.steam]\n"
                            "[service.internet]\n");
  EXPECT_EQ(empty.service.volume, (RawVolumeConfig{std::nullopt, std::nullopt, true, true}));
  EXPECT_EQ(empty.service.brightness, RawBrightnessConfig{});
  EXPECT_EQ(empty.service.management_api, RawManagementApiConfig{});
  EXPECT_EQ(empty.service.ble_management, RawBleManagementConfig{});
  EXPECT_EQ(empty.service.display, (RawDisplayConfig{true, true}));
  EXPECT_EQ(empty.service.steam, RawSteamConfig{});
  EXPECT_EQ(empty.service.internet, RawInternetConfig{});

  RawConfig only_auto = read_ok(kVersion + "[service.brightness.auto]\nenabled = true\n");
  ASSERT_TRUE(only_auto.service.brightness);
  EXPECT_TRUE(only_auto.service.brightness->allow_change);
  RawAutoBrightnessConfig enabled_only;
  enabled_only.enabled = true;
  EXPECT_EQ(only_auto.service.brightness->auto_brightness, enabled_only);

  // An explicit empty dismiss list stays an empty list instead of becoming unset.
  RawConfig steam = read_ok(kVersion + "[service.steam]\nauto_dismiss_interstitials = []\n");
  EXPECT_EQ(steam.service.steam->auto_dismiss_interstitials, std::vector<std::string>{});
}

// Float fields accept integers and the special TOML values, and u8 fields take 255.
TEST(Reading, FloatsTakeIntegersAndSpecialValues) {
  RawConfig config = read_ok(kVersion +
                             "[service.brightness.auto]\ndim_lux = 10\nbright_lux = inf\n"
                             "min_percent = 255\n[[groups]]\nid = 'g'\nlabel = 'G'\n"
                             "tokens = { earn_ratio = 2 }\n");
  const auto& automatic = *config.service.brightness->auto_brightness;
  EXPECT_EQ(automatic.dim_lux, 10.0f);
  EXPECT_TRUE(std::isinf(*automatic.bright_lux));
  EXPECT_EQ(automatic.min_percent, 255);
  EXPECT_EQ(config.groups[0].tokens->earn_ratio, 2.0);

  RawConfig big = read_ok(kVersion +
                          "[service.brightness.auto]\ndim_lux = 1e300\nbright_lux = -1e39\n"
                          "min_percent = 0\nmax_percent = 1\n");
  // 1e300 is beyond a float's range and reads as positive infinity. The next value becomes
  // negative infinity.
  EXPECT_TRUE(std::isinf(*big.service.brightness->auto_brightness->dim_lux));
  EXPECT_LT(*big.service.brightness->auto_brightness->bright_lux, 0.0f);
  EXPECT_TRUE(std::isinf(*big.service.brightness->auto_brightness->bright_lux));

  // nan is stored as NaN, so any check on this field must use isnan rather than ==.
  RawConfig nan = read_ok(kVersion + "[service.brightness.auto]\ndim_lux = nan\n");
  EXPECT_TRUE(std::isnan(*nan.service.brightness->auto_brightness->dim_lux));
}

// An entry with only id, label and a minimal kind equals a default entry with those three set.
TEST(Reading, EntryWithOnlyRequiredKeys) {
  RawEntry entry = read_entry(kProcess);
  RawEntry expected;
  expected.id = "a";
  expected.label = "A";
  expected.kind = RawEntryKind{RawEntryKind::Process{"c", {}, {}, std::nullopt}};
  EXPECT_EQ(entry, expected);
  // confirm_on_close defaults to true; disabled and xwayland_native_resolution default to false.
  EXPECT_TRUE(entry.confirm_on_close);
  EXPECT_FALSE(entry.disabled);
  EXPECT_FALSE(entry.xwayland_native_resolution);
}

// The reader keeps entries in file order; the policy tests show the same after conversion.
TEST(Reading, EntriesKeepFileOrder) {
  RawConfig config = read_ok(kVersion + "[[entries]]\nid = 'a'\nlabel = 'A'\n" + kProcess +
                             "[[entries]]\nid = 'b'\nlabel = 'B'\n" + kProcess +
                             "[[entries]]\nid = 'c'\nlabel = 'C'\n" + kProcess);
  ASSERT_EQ(config.entries.size(), 3u);
  EXPECT_EQ(config.entries[0].id, "a");
  EXPECT_EQ(config.entries[1].id, "b");
  EXPECT_EQ(config.entries[2].id, "c");
}

// A single name or a list is accepted, and repeats and file order are kept at this layer; the
// policy conversion removes repeats later. to_string gives the lowercase written name.
TEST(Reading, OneOrManyLists) {
  EXPECT_EQ(read_entry(kProcess + "input_compat = 'touch_to_mouse'\n").input_compat,
            std::vector<RawInputCompat>{RawInputCompat::TouchToMouse});
  EXPECT_EQ(
      read_entry(kProcess + "input_compat = ['disable_touch', 'gamepad_gpd']\n").input_compat,
      (std::vector<RawInputCompat>{RawInputCompat::DisableTouch, RawInputCompat::GamepadGpd}));
  EXPECT_EQ(
      read_entry(kProcess + "input_compat = ['touch_to_mouse', 'touch_to_mouse']\n").input_compat,
      (std::vector<RawInputCompat>{RawInputCompat::TouchToMouse, RawInputCompat::TouchToMouse}));
  EXPECT_EQ(read_entry(kProcess + "input_compat = []\n").input_compat,
            std::vector<RawInputCompat>{});
  EXPECT_EQ(read_entry(kProcess + "requires_input = 'gamepad'\n").requires_input,
            std::vector<RawInputDevice>{RawInputDevice::Gamepad});
  EXPECT_EQ(
      read_entry(kProcess + "requires_input = ['keyboard', 'mouse', 'keyboard']\n").requires_input,
      (std::vector<RawInputDevice>{RawInputDevice::Keyboard, RawInputDevice::Mouse,
                                   RawInputDevice::Keyboard}));
  EXPECT_EQ(to_string(RawInputCompat::GamepadProductivity), "gamepad_productivity");
  EXPECT_EQ(to_string(RawInputDevice::Touch), "touch");
}

// An integer option reads as a float, and the array form fills the three options in order. For
// internet, a third array element is ignored and an empty table gives the defaults.
TEST(Reading, InputOptionsAndInternet) {
  RawEntry entry = read_entry(kProcess +
                              "input_compat_options = { gamepad_deadzone = 1 }\n"
                              "internet = { required = true }\n");
  EXPECT_EQ(entry.input_compat_options, (RawInputCompatOptions{1.0f, std::nullopt, std::nullopt}));
  EXPECT_EQ(entry.internet, (RawEntryInternet{true, std::nullopt}));
  EXPECT_EQ(read_entry(kProcess + "input_compat_options = [0.1, 1.5, 2.0]\n").input_compat_options,
            (RawInputCompatOptions{0.1f, 1.5f, 2.0f}));
  EXPECT_EQ(read_entry(kProcess + "internet = {}\n").internet, RawEntryInternet{});
  EXPECT_EQ(read_entry(kProcess + "internet = [true, 'tcp://h:1', 9]\n").internet,
            (RawEntryInternet{true, "tcp://h:1"}));
}

// At this layer browser and firewall values are kept exactly as written, blanks and case included;
// trimming and lowercasing happen in the policy conversion. A firewall table without default gets
// 'deny'.
TEST(Reading, BrowserAndFirewallDefaults) {
  RawEntry entry = read_entry(kProcess + "browser = { profile_id = 'p' }\nfirewall = {}\n");
  EXPECT_EQ(entry.browser,
            (RawBrowserConfig{"p", "kiosk", std::nullopt, {}, {}, true, true, true, false}));
  EXPECT_EQ(entry.firewall, (RawFirewallConfig{"deny", {}, {}}));
  EXPECT_EQ(read_entry(kProcess + "firewall = []\n").firewall, RawFirewallConfig{});
  EXPECT_EQ(read_entry(kProcess + "browser = ['p', ' App ', 'http://x']\n").browser,
            (RawBrowserConfig{"p", " App ", "http://x", {}, {}, true, true, true, false}));
  EXPECT_EQ(
      read_entry(kProcess + "firewall = { default = 'ALLOW', allow = [' 10.0.0.0/8'] }\n").firewall,
      (RawFirewallConfig{"ALLOW", {" 10.0.0.0/8"}, {}}));
}

// One steam kind written five ways reads the same: tag last, a [entries.kind] header, dotted keys,
// or with an unknown extra key. app_id 0 and an empty command are accepted here. Array forms fill
// fields in order after the tag, and optional trailing fields may be left out.
TEST(Reading, EntryKindForms) {
  RawEntryKind steam{RawEntryKind::Steam{570, {}, {}}};
  EXPECT_EQ(read_entry("kind = { app_id = 570, type = \"steam\" }\n").kind, steam);
  EXPECT_EQ(read_entry("kind = { type = \"steam\", app_id = 570 }\n").kind, steam);
  EXPECT_EQ(read_entry("[entries.kind]\ntype = 'steam'\napp_id = 570\n").kind, steam);
  EXPECT_EQ(read_entry("kind.type = \"steam\"\nkind.app_id = 570\n").kind, steam);
  EXPECT_EQ(read_entry("kind = { type = 'steam', app_id = 570, command = 'x' }\n").kind, steam);
  EXPECT_EQ(read_entry("kind = { type = 'steam', app_id = 0 }\n").kind,
            (RawEntryKind{RawEntryKind::Steam{0, {}, {}}}));

  EXPECT_EQ(read_entry("kind = ['process', '/usr/bin/app', [], {}, '/tmp']\n").kind,
            (RawEntryKind{RawEntryKind::Process{"/usr/bin/app", {}, {}, "/tmp"}}));
  EXPECT_EQ(read_entry("kind = ['snap', 'pkg', 'app']\n").kind,
            (RawEntryKind{RawEntryKind::Snap{"pkg", "app", {}, {}}}));
  EXPECT_EQ(read_entry("kind = ['custom', 'thing']\n").kind,
            (RawEntryKind{RawEntryKind::Custom{"thing", std::nullopt}}));
  EXPECT_EQ(read_entry("kind = { type = 'process', command = '' }\n").kind,
            (RawEntryKind{RawEntryKind::Process{"", {}, {}, std::nullopt}}));
}

// Free values in vm args or a custom payload become JSON. nan and -inf become null because JSON
// has no such numbers, and a datetime becomes its canonical text.
TEST(Reading, FreeValuesBecomeJson) {
  RawEntry entry = read_entry(
      "kind = { type = 'vm', driver = 'q', args = { memory = 2048, ratio = 0.5, boot = true, "
      "disks = ['a', 'b'], bad = nan, worse = -inf, when = 1979-05-27T07:32:00Z, "
      "nested = { z = 1, a = [{ b = 2 }] } } }\n");
  const auto& vm = std::get<RawEntryKind::Vm>(entry.kind.value);
  EXPECT_EQ(vm.driver, "q");
  EXPECT_EQ(vm.args.at("memory"), 2048);
  EXPECT_EQ(vm.args.at("ratio"), 0.5);
  EXPECT_EQ(vm.args.at("boot"), true);
  EXPECT_EQ(vm.args.at("disks"), nlohmann::json::array({"a", "b"}));
  EXPECT_TRUE(vm.args.at("bad").is_null());
  EXPECT_TRUE(vm.args.at("worse").is_null());
  EXPECT_EQ(vm.args.at("when"), "1979-05-27T07:32:00Z");
  // Object members are ordered by key, not by file order.
  EXPECT_EQ(vm.args.at("nested").dump(), R"({"a":[{"b":2}],"z":1})");

  RawEntry custom = read_entry("kind = { type = 'custom', type_name = 't', payload = [1, 'x'] }\n");
  EXPECT_EQ(std::get<RawEntryKind::Custom>(custom.kind.value).payload,
            nlohmann::json::array({1, "x"}));
}

TEST(Reading, GroupsWindowsLimitsAndTokens) {
  // Mixes array and table forms. Groups may be a two-element array. Window days may be a preset
  // string, even an empty one, or a list, and times are not checked here ('24:00', 'x'). A fifth
  // limits value is ignored, and a four-element tokens array leaves carry_over false.
  RawConfig config = read_ok(
      kVersion +
      "groups = [['g', 'G'], { id = 'h', label = 'H', limits = {}, tokens = { from = ['a'] },"
      " availability = { windows = [] } }]\n"
      "[[entries]]\nid = 'a'\nlabel = 'A'\n" +
      kProcess +
      "availability = { always = true, windows = [{ days = 'Weekdays', start = '8:00', end = "
      "'24:00' },"
      " ['', '7:5', '9'], { days = ['Mon', 'FRIDAY'], start = 'x', end = 'y' }, { days = [], start "
      "= "
      "'1', end = '2' }] }\n"
      "limits = [3600, 7200, 0, 60, 1]\n"
      "tokens = [['group:g', 'Group:x'], 2, 10, 0]\n");
  ASSERT_EQ(config.groups.size(), 2u);
  // The array form gives only id and label; availability, limits and tokens stay unset.
  EXPECT_EQ(config.groups[0], (RawGroup{"g", "G", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(config.groups[1].limits, RawLimits{});
  EXPECT_EQ(config.groups[1].tokens,
            (RawTokens{{"a"}, std::nullopt, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(config.groups[1].availability, RawAvailability{});

  const RawEntry& entry = config.entries[0];
  ASSERT_TRUE(entry.availability);
  EXPECT_TRUE(entry.availability->always);
  ASSERT_EQ(entry.availability->windows.size(), 4u);
  EXPECT_EQ(entry.availability->windows[0],
            (RawTimeWindow{RawDays{RawDays::Preset{"Weekdays"}}, "8:00", "24:00"}));
  EXPECT_EQ(entry.availability->windows[1],
            (RawTimeWindow{RawDays{RawDays::Preset{""}}, "7:5", "9"}));
  EXPECT_EQ(entry.availability->windows[2].days, (RawDays{RawDays::List{{"Mon", "FRIDAY"}}}));
  EXPECT_EQ(entry.availability->windows[3].days, (RawDays{RawDays::List{}}));
  // The fifth array value 1 is dropped, so only four limits remain.
  EXPECT_EQ(entry.limits, (RawLimits{3600, 7200, 0, 60}));
  EXPECT_EQ(entry.tokens, (RawTokens{{"group:g", "Group:x"}, 2.0, 10, 0, false}));
}

// ---------------------------------------------------------------- the sample

TEST(Sample, EveryValueReadsBack) {
  // Reads the shipped example file. Any change to that file must be matched here, because every
  // value it sets is compared field by field.
  auto got = read_raw_config(read_file(KELVARIN_EXAMPLES_DIR "/full.toml"));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  const RawConfig& c = *got;
  EXPECT_EQ(c.config_version, 1u);

  RawServiceConfig s;
  // Relative paths in the sample stay relative; the reader does not resolve them.
  s.socket_path = "run/kelvarind.sock";
  s.log_dir = "run/logs";
  s.data_dir = "run/data";
  s.capture_child_output = true;
  s.child_log_dir = "run/logs/children";
  s.default_max_run_seconds = 3600;
  s.cooldown_min_session_seconds = 90;
  s.default_warnings = std::vector<RawWarningThreshold>{{600, "info", "Ten minutes left"},
                                                        {120, "warn", std::nullopt},
                                                        {30, "critical", "Thirty seconds!"}};
  s.volume = RawVolumeConfig{80, 10, false, true};
  s.brightness =
      RawBrightnessConfig{90, 20, true, RawAutoBrightnessConfig{true, 5.5f, 800.0f, 20, 90, 5}};
  s.internet = RawInternetConfig{"http://localhost:8080/generate_204", 30, 2500};
  s.steam = RawSteamConfig{
      std::vector<std::string>{"cloud_sync", "steam_input_intro", "vr_required"}, true, 45};
  s.management_api = RawManagementApiConfig{true, 7890, "127.0.0.1", 60, std::nullopt};
  s.ble_management = RawBleManagementConfig{false, "kelvarin-tablet", "run/data/admin.toml",
                                            "run/data/.factory-reset-ble", "hci0"};
  s.display = RawDisplayConfig{false, false};
  // The whole service section is compared at once, so any field the sample sets that is left out
  // of s fails this check.
  EXPECT_EQ(c.service, s);

  // Group order follows the file: creative first, then games.
  ASSERT_EQ(c.groups.size(), 2u);
  RawGroup creative{"creative", "Making things",
                    RawAvailability{{{RawDays{RawDays::Preset{"weekdays"}}, "15:00", "19:30"},
                                     {RawDays{RawDays::List{{"sat", "Sunday"}}}, "09:00", "12:00"}},
                                    false},
                    RawLimits{2700, 7200, 600, 300}, RawTokens{{"chess"}, 0.5, 300, 3600, true}};
  EXPECT_EQ(c.groups[0], creative);
  RawGroup games{"games", "Games", std::nullopt, RawLimits{std::nullopt, 3600, 0, std::nullopt},
                 RawTokens{{"group:creative", "films"}, 2.0, std::nullopt, std::nullopt, false}};
  EXPECT_EQ(c.groups[1], games);

  // Seven entries, one or more of each kind: process, snap, steam, flatpak, vm, media and custom,
  // in file order.
  ASSERT_EQ(c.entries.size(), 7u);
  RawEntry drawing;
  drawing.id = "drawing";
  drawing.label = "Drawing";
  drawing.icon = "drawpad";
  drawing.kind =
      RawEntryKind{RawEntryKind::Process{"/usr/bin/drawpad",
                                         {"--fullscreen", "--canvas=large"},
                                         {{"DRAWPAD_THEME", "bright"}, {"LANG", "en_GB.UTF-8"}},
                                         "/home/child"}};
  drawing.availability =
      RawAvailability{{{RawDays{RawDays::List{{"mon", "wed", "fri"}}}, "16:00", "18:00"}}, true};
  drawing.limits = RawLimits{1800, 3600, 900, 120};
  drawing.group = "creative";
  drawing.warnings = std::vector<RawWarningThreshold>{{300, "warn", "Five minutes of drawing left"},
                                                      {60, "critical", std::nullopt}};
  drawing.volume = RawVolumeConfig{60, std::nullopt, true, true};
  RawAutoBrightnessConfig enabled_only;
  enabled_only.enabled = true;
  drawing.brightness = RawBrightnessConfig{70, 30, false, enabled_only};
  drawing.input_compat = {RawInputCompat::TouchToMouse, RawInputCompat::GamepadGpd};
  drawing.input_compat_options = RawInputCompatOptions{0.15f, 1.5f, 2.0f};
  drawing.requires_input = {RawInputDevice::Keyboard, RawInputDevice::Mouse};
  drawing.xwayland_native_resolution = true;
  drawing.confirm_on_close = false;
  // The drawing entry sets almost every entry field. Its brightness auto table sets only enabled,
  // so the other auto fields keep their defaults.
  EXPECT_EQ(c.entries[0], drawing);

  RawEntry chess;
  chess.id = "chess";
  chess.label = "Chess";
  chess.kind = RawEntryKind{
      RawEntryKind::Snap{"chess-board", "chess-board.play", {"--easy"}, {{"CHESS_HINTS", "on"}}}};
  chess.tokens = RawTokens{{"drawing"}, std::nullopt, 60, std::nullopt, false};
  chess.internet = RawEntryInternet{false, std::nullopt};
  EXPECT_EQ(c.entries[1], chess);

  RawEntry racing;
  racing.id = "racing";
  racing.label = "Kart Racing";
  racing.group = "games";
  racing.kind =
      RawEntryKind{RawEntryKind::Steam{570, {"-windowed"}, {{"SDL_GAMECONTROLLERCONFIG", "pad"}}}};
  racing.input_compat = {RawInputCompat::GamepadProductivity};
  racing.requires_input = {RawInputDevice::Gamepad};
  racing.internet = RawEntryInternet{true, "tcp://[::1]:53"};
  EXPECT_EQ(c.entries[2], racing);

  RawEntry web;
  web.id = "web";
  web.label = "Web";
  web.kind = RawEntryKind{
      RawEntryKind::Flatpak{"com.google.Chrome", {"--no-first-run"}, {{"TZ", "Europe/London"}}}};
  web.disabled_reason = "Not on school nights";
  web.browser = RawBrowserConfig{"child-web",
                                 "app",
                                 "https://learning.example.org/start",
                                 {"learning.example.org", "https://books.example.org/reading"},
                                 {"*"},
                                 true,
                                 true,
                                 false,
                                 true};
  web.firewall =
      RawFirewallConfig{"deny", {"localhost", "10.0.0.0/8", "fd00::/8"}, {"192.168.1.1"}};
  // The browser and firewall values are compared exactly as the sample writes them, since this
  // layer leaves them unnormalised.
  EXPECT_EQ(c.entries[3], web);

  RawEntry retro;
  retro.id = "retro";
  retro.label = "Retro Console";
  // vm args become a JSON object; the nested display table becomes a nested object.
  retro.kind = RawEntryKind{
      RawEntryKind::Vm{"qemu",
                       {{"memory", 2048},
                        {"ratio", 0.5},
                        {"boot", true},
                        {"disks", nlohmann::json::array({"a.img", "b.img"})},
                        {"display", nlohmann::json{{"width", 1280}, {"height", 800}}}}}};
  EXPECT_EQ(c.entries[4], retro);

  RawEntry films;
  films.id = "films";
  films.label = "Films";
  films.kind =
      RawEntryKind{RawEntryKind::Media{"family-films", {{"shelf", "cartoons"}, {"max_rating", 7}}}};
  EXPECT_EQ(c.entries[5], films);

  RawEntry reader;
  reader.id = "reader";
  reader.label = "Story Reader";
  reader.disabled = true;
  reader.disabled_reason = "Broken until the update";
  reader.kind = RawEntryKind{RawEntryKind::Custom{
      "story-reader",
      nlohmann::json{{"book", "The Hobbit"}, {"chapter", 3}, {"voices", {"calm", "bright"}}}}};
  // The custom payload, including its list of voices, must equal the JSON built here, so changing
  // the sample's payload needs the same change in this check.
  EXPECT_EQ(c.entries[6], reader);
}

}  // namespace
}  // namespace kelvarin_config::schema
