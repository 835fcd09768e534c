/*
 * Tests the policy layer that turns TOML config text into a Policy. It checks defaults taken from
 * the environment and from service settings, conversion of raw values into typed ones along with
 * the warnings logged on the way, and the queries answered on the result. The helpers prepend the
 * required config_version line and point icon detection at a directory that should not exist, so
 * results do not depend on the host. When parsing fails, policy_of, entry_of and group_of_toml
 * record a test failure and return an empty value, so later checks still run. ScopedEnv changes
 * environment variables for one test and restores them when it goes out of scope.
 */
#include "kelvarin_config/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kelvarin_config/config.h"
#include "kelvarin_testsupport/log_capture.h"

namespace kelvarin_config::policy {
namespace {

using kelvarin_testsupport::LogCapture;
using kelvarin_util::time::LocalDate;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// policy_of puts this line before every document; without it the reader stops with a missing
// config_version error before any policy conversion runs.
const std::string kVersion = "config_version = 1\n";

// No desktop files anywhere: icon detection finds nothing.
icon::IconSearch no_icons() {
  icon::IconSearch search;
  // Both search roots lie under a path that should not exist, so no desktop file on the host can
  // change which icon an entry gets; KindsAndIcons depends on this.
  search.root = "/nonexistent-kelvarin-test-root";
  search.xdg_data_dirs = "/nonexistent-kelvarin-test-root/share";
  return search;
}

// Parses kVersion plus the given text. On failure the EXPECT records the reader's message and a
// default Policy comes back, so the calling test keeps going and its own expectations fail visibly
// instead of crashing.
Policy policy_of(const std::string& toml) {
  auto got = parse_config(kVersion + toml, no_icons());
  // got.error() is only reached when got holds an error; on success an empty string is streamed.
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  return got ? *got : Policy{};
}

// Builds one process entry with id 'a' and appends body inside its [[entries]] table. The service
// text goes before the entry header: placed after it, the entry's keys would need their own
// header, and a [service] header placed later would end the entry table.
Entry entry_of(const std::string& body, const std::string& service = "") {
  Policy p = policy_of(service + "[[entries]]\nid = 'a'\nlabel = 'A'\n" +
                       "kind = { type = 'process', command = '/x/none-such' }\n" + body);
  // Exactly one entry is expected. A mismatch is recorded, but the guard below still returns a
  // default Entry instead of calling front() on an empty vector.
  EXPECT_EQ(p.entries.size(), 1u);
  return p.entries.empty() ? Entry{} : p.entries.front();
}

// Works like entry_of for a single group with id 'g'. Groups need no kind, so body may be empty.
Group group_of_toml(const std::string& body, const std::string& service = "") {
  Policy p = policy_of(service + "[[groups]]\nid = 'g'\nlabel = 'G'\n" + body);
  EXPECT_EQ(p.groups.size(), 1u);
  return p.groups.empty() ? Group{} : p.groups.front();
}

// Sets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  // Saves the current value, or its absence, before changing anything. A null value unsets the
  // variable, as MinimalFile does for KELVARIN_DATA_DIR.
  void set(const char* name, const char* value) {
    const char* old = getenv(name);
    // Every call appends, even for a name already set, so the earliest record for a name holds the
    // value from before the test.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores in reverse order of the set calls. For set(X,'a') then set(X,'b'), the saved list is
  // (original, 'a'): 'a' is applied first, then the original, so the variable ends as it was
  // before the test.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // Pairs of variable name and prior value; nullopt means the variable was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Whole-second Duration shorthand used for every expected time below.
Duration secs(std::uint64_t n) {
  return Duration::from_secs(n);
}

// With the XDG variables pinned and KELVARIN_DATA_DIR removed, an empty document must give every
// service default. The socket lives under XDG_RUNTIME_DIR, logs under XDG_STATE_HOME and data
// under XDG_DATA_HOME, each in a kelvarind subdirectory.
TEST(PolicyDefaults, MinimalFile) {
  ScopedEnv env;
  env.set("XDG_STATE_HOME", "/state");
  env.set("XDG_DATA_HOME", "/data");
  // Removed so that data_dir comes from XDG_DATA_HOME. When KELVARIN_DATA_DIR is set it takes
  // precedence, as the next test shows.
  env.set("KELVARIN_DATA_DIR", nullptr);
  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  Policy p = policy_of("");
  EXPECT_TRUE(p.entries.empty());
  EXPECT_TRUE(p.groups.empty());

  ServiceConfig expected;
  // Built as XDG_RUNTIME_DIR (/run/user/7) + /kelvarind/kelvarind.sock.
  expected.socket_path = "/run/user/7/kelvarind/kelvarind.sock";
  expected.log_dir = "/state/kelvarind";
  expected.data_dir = "/data/kelvarind";
  // Derived from log_dir when child_log_dir is not given: /state/kelvarind + /sessions.
  expected.child_log_dir = "/state/kelvarind/sessions";
  expected.capture_child_output = false;
  // Three built-in thresholds at 300, 60 and 10 seconds, with severity rising as time runs out; an
  // explicit empty list removes them (see PolicyAbsentVersusEmpty).
  expected.default_warnings = {
      WarningThreshold{300, "5 minutes remaining", WarningSeverity::Info},
      WarningThreshold{60, "1 minute remaining", WarningSeverity::Warn},
      WarningThreshold{10, "10 seconds remaining!", WarningSeverity::Critical}};
  expected.default_max_run = secs(3600);
  // With no volume table, both allow flags are false. An empty [service.volume] table turns them
  // true instead.
  expected.volume = VolumeRestrictions{std::nullopt, std::nullopt, false, false};
  expected.brightness = BrightnessRestrictions{std::nullopt, std::nullopt, false};
  expected.auto_brightness = AutoBrightnessConfig{false, 10.0f, 1000.0f, 15, 100, secs(3)};
  // No check target, a 10-second interval and a 1.5-second timeout; ServiceSubTables shows
  // timeout_ms feeding the third field.
  expected.internet = InternetConfig{std::nullopt, secs(10), Duration::from_millis(1500)};
  // Two interstitial kinds are dismissed by default, and the second field is the launch timeout in
  // seconds, as launch_timeout_seconds = 0 later shows.
  expected.steam =
      SteamConfig{{InterstitialKind::CloudSync, InterstitialKind::ControllerRecommended}, secs(30)};
  // When the management_api and ble_management tables are absent, both stay unset, meaning neither
  // service is configured.
  expected.management_api = std::nullopt;
  expected.ble_management = std::nullopt;
  expected.display = DisplayConfig{true, true};
  EXPECT_EQ(p.service, expected);
}

// Precedence for data_dir, lowest to highest: XDG_DATA_HOME, then KELVARIN_DATA_DIR, then an
// explicit [service] data_dir.
TEST(PolicyDefaults, DataDirPrefersTheEnvironmentVariable) {
  ScopedEnv env;
  env.set("KELVARIN_DATA_DIR", "/custom/data");
  EXPECT_EQ(policy_of("").service.data_dir, "/custom/data");
  // The explicit value wins over the variable, and a relative path is kept exactly as written,
  // without being resolved.
  EXPECT_EQ(policy_of("[service]\ndata_dir = 'mine'\n").service.data_dir, "mine");
}

// Without child_log_dir, session logs go in log_dir + /sessions. An explicit child_log_dir is used
// as written even when log_dir is also set.
TEST(PolicyDefaults, LogDirFeedsTheSessionLogs) {
  EXPECT_EQ(policy_of("[service]\nlog_dir = '/var/log/k'\n").service.child_log_dir,
            "/var/log/k/sessions");
  EXPECT_EQ(policy_of("[service]\nlog_dir = '/l'\nchild_log_dir = '/c'\n").service.child_log_dir,
            "/c");
}

// A table that is absent and a table that is present but empty are not always the same thing. This
// pins down which service settings care about the difference.
TEST(PolicyAbsentVersusEmpty, ServiceTables) {
  Policy absent = policy_of("");
  // Each sub-table is written but left empty. management_api gets port = 1 and no enabled key, so
  // it is present yet still off.
  Policy empty = policy_of(
      "[service]\ndefault_warnings = "
      "[]\n[service.volume]\n[service.brightness]\n[service.display]\n"
      "[service.internet]\n[service.steam]\nauto_dismiss_interstitials = []\n"
      "[service.management_api]\nport = 1\n[service.ble_management]\n");
  // The allow flags default to true only when the volume table exists, so writing an empty table
  // grants both changes.
  EXPECT_EQ(absent.service.volume, (VolumeRestrictions{std::nullopt, std::nullopt, false, false}));
  EXPECT_EQ(empty.service.volume, (VolumeRestrictions{std::nullopt, std::nullopt, true, true}));
  EXPECT_FALSE(absent.service.brightness.allow_change);
  EXPECT_TRUE(empty.service.brightness.allow_change);
  // An absent list means the three built-in thresholds; an explicit empty list means no warnings
  // at all. The steam dismiss list behaves the same way below.
  EXPECT_EQ(absent.service.default_warnings.size(), 3u);
  EXPECT_TRUE(empty.service.default_warnings.empty());
  EXPECT_EQ(absent.service.steam.auto_dismiss_interstitials.size(), 2u);
  EXPECT_TRUE(empty.service.steam.auto_dismiss_interstitials.empty());
  // These read alike whether absent or empty.
  EXPECT_EQ(absent.service.display, empty.service.display);
  EXPECT_EQ(absent.service.internet, empty.service.internet);
  EXPECT_EQ(absent.service.auto_brightness, empty.service.auto_brightness);
  // Present but not enabled: no management API, no BLE.
  EXPECT_FALSE(empty.service.management_api);
  EXPECT_FALSE(empty.service.ble_management);
}

// Entry-level counterpart of the test above. For limits, availability, internet and
// input_compat_options, empty equals absent; warnings, volume and brightness differ.
TEST(PolicyAbsentVersusEmpty, EntryTables) {
  Entry bare = entry_of("");
  Entry empty = entry_of(
      "limits = {}\navailability = {}\nwarnings = []\nvolume = {}\nbrightness = {}\n"
      "internet = {}\ninput_compat_options = {}\n");
  EXPECT_EQ(bare.limits, empty.limits);
  EXPECT_EQ(bare.availability, empty.availability);
  EXPECT_EQ(bare.internet, empty.internet);
  EXPECT_EQ(bare.input_compat_options, empty.input_compat_options);
  // A bare entry gets three warnings, the same count as the service defaults, while an explicit
  // empty list disables them.
  EXPECT_EQ(bare.warnings.size(), 3u);
  EXPECT_TRUE(empty.warnings.empty());
  // A bare entry has no volume restriction of its own. An empty table creates one that allows both
  // changes.
  EXPECT_FALSE(bare.volume);
  EXPECT_EQ(empty.volume, (VolumeRestrictions{std::nullopt, std::nullopt, true, true}));
  EXPECT_FALSE(bare.brightness);
  EXPECT_EQ(empty.brightness, (BrightnessRestrictions{std::nullopt, std::nullopt, true}));
  // A brightness table that holds only an auto sub-table is enough to create a restriction equal
  // to the empty table's.
  EXPECT_EQ(entry_of("brightness = { auto = { enabled = true } }\n").brightness,
            (BrightnessRestrictions{std::nullopt, std::nullopt, true}));
}

// One row per case: the [service] keys, the inside of the entry's inline limits table, and the
// expected LimitsPolicy fields, in order.
struct LimitsCase {
  std::string service;
  std::string limits;
  std::optional<Duration> max_run;
  std::optional<Duration> daily_quota;
  std::optional<Duration> cooldown;
  Duration min_session;
};

TEST(PolicyLimits, EntryAndGroupRules) {
  // Traces: no settings gives the service's 3600 s max run and a 120 s minimum session. A service
  // default of 0 removes max run, but an entry's 600 still applies. An entry value of 0 removes
  // max run even when a default exists. A daily quota of 0 becomes nullopt while a cooldown of 0
  // stays 0 s. An entry's own minimum session of 0 beats the service's 7.
  const std::vector<LimitsCase> entry_cases = {
      {"", "", secs(3600), std::nullopt, std::nullopt, secs(120)},
      {"default_max_run_seconds = 0\n", "", std::nullopt, std::nullopt, std::nullopt, secs(120)},
      {"default_max_run_seconds = 0\n", "max_run_seconds = 600", secs(600), std::nullopt,
       std::nullopt, secs(120)},
      {"", "max_run_seconds = 0", std::nullopt, std::nullopt, std::nullopt, secs(120)},
      {"default_max_run_seconds = 50\ncooldown_min_session_seconds = 0\n",
       "daily_quota_seconds = 0, cooldown_seconds = 0", secs(50), std::nullopt, secs(0), secs(0)},
      {"cooldown_min_session_seconds = 7\n",
       "daily_quota_seconds = 60, cooldown_seconds = 30, cooldown_min_session_seconds = 0",
       secs(3600), secs(60), secs(30), secs(0)},
  };
  // The streamed case text names the row that failed, because all rows share one test.
  for (const LimitsCase& c : entry_cases) {
    // The service keys go after a [service] header placed before the entry, so they never land in
    // the entry's table.
    Entry e = entry_of("limits = { " + c.limits + " }\n", "[service]\n" + c.service);
    EXPECT_EQ(e.limits, (LimitsPolicy{c.max_run, c.daily_quota, c.cooldown, c.min_session}))
        << c.service << " / " << c.limits;
  }
  // A group has no service default for its maximum run.
  EXPECT_EQ(group_of_toml(
                "", "[service]\ndefault_max_run_seconds = 900\ncooldown_min_session_seconds = 5\n")
                .limits,
            (LimitsPolicy{std::nullopt, std::nullopt, std::nullopt, secs(5)}));
  // Array form, in field order: max_run 0 becomes nullopt, quota 100 s, cooldown 0 stays 0 s,
  // minimum session 9 s.
  EXPECT_EQ(group_of_toml("limits = [0, 100, 0, 9]\n").limits,
            (LimitsPolicy{std::nullopt, secs(100), secs(0), secs(9)}));
  // A group may still set its own max run; only the service default is not applied to groups.
  EXPECT_EQ(group_of_toml("limits = { max_run_seconds = 30 }\n").limits.max_run, secs(30));
}

// Covers the tokens table: a 'group:' prefix in from names a group subject, and anything else
// names an entry.
TEST(PolicyConversions, Tokens) {
  Policy p = policy_of(
      "[[groups]]\nid = 'a'\nlabel = 'A'\n"
      "[[entries]]\nid = 'b'\nlabel = 'B'\nkind = { type = 'process', command = 'c' }\n"
      "[[entries]]\nid = 'c'\nlabel = 'C'\nkind = { type = 'process', command = 'c' }\n"
      "tokens = { from = ['b', 'group:a', 'b'], max_balance_seconds = 0 }\n");
  // entries[1] is entry 'c'. The dereference assumes conversion kept its tokens table.
  const TokensPolicy& t = *p.entries[1].tokens;
  // Sorted by the configured text's bytes: "b" before "group:a"; the repeat goes.
  EXPECT_THAT(t.from,
              ElementsAre(LimitSubject::entry(EntryId("b")), LimitSubject::group(GroupId("a"))));
  // Unset fields default to an earn ratio of 1, a minimum of 0 s and no carry-over.
  EXPECT_EQ(t.earn_ratio, 1.0);
  EXPECT_EQ(t.minimum, secs(0));
  // A max_balance_seconds of 0 means no cap, not a cap of zero.
  EXPECT_EQ(t.max_balance, std::nullopt);
  EXPECT_FALSE(t.carry_over);

  // Converts a raw record directly (from, earn ratio, minimum, max balance, carry-over): 60 and
  // 600 become seconds, and 'x' without a prefix becomes an entry subject.
  TokensPolicy full = convert_tokens(schema::RawTokens{{"x"}, 2.5, 60, 600, true});
  EXPECT_EQ(full,
            (TokensPolicy{{LimitSubject::entry(EntryId("x"))}, 2.5, secs(60), secs(600), true}));
}

// Severity words match without regard to case but are not trimmed; any other word, including an
// empty one, becomes Warn.
TEST(PolicyConversions, WarningSeverity) {
  // Uses a 5-second threshold with no message, so only the severity word varies between calls.
  auto severity = [](std::string word) {
    return convert_warning(schema::RawWarningThreshold{5, std::move(word), std::nullopt}).severity;
  };
  EXPECT_EQ(severity("INFO"), WarningSeverity::Info);
  EXPECT_EQ(severity("Info"), WarningSeverity::Info);
  EXPECT_EQ(severity("CRITICAL"), WarningSeverity::Critical);
  // Surrounding blanks prevent a match, so ' info' and 'info ' fall through to Warn like any
  // unknown word.
  EXPECT_EQ(severity(" info"), WarningSeverity::Warn);
  EXPECT_EQ(severity("info "), WarningSeverity::Warn);
  EXPECT_EQ(severity("warning"), WarningSeverity::Warn);
  EXPECT_EQ(severity("error"), WarningSeverity::Warn);
  EXPECT_EQ(severity(""), WarningSeverity::Warn);
  // The third raw field is the message and is kept as given; seconds and severity convert as
  // usual.
  EXPECT_EQ(convert_warning(schema::RawWarningThreshold{120, "info", "Two"}),
            (WarningThreshold{120, "Two", WarningSeverity::Info}));
}

// Checks deduplication of the input lists and the warnings it logs: touch modes and gamepad
// presets keep only their first member.
TEST(PolicyConversions, InputCompatKeepsOneOfEachAndWarns) {
  LogCapture log;
  Entry e = entry_of(
      "input_compat = ['touch_to_mouse', 'touch_to_mouse', 'gamepad_gpd', 'disable_touch', "
      "'gamepad_productivity']\nrequires_input = ['gamepad', 'mouse', 'gamepad', 'keyboard']\n");
  // Trace: the first touch_to_mouse is kept; its repeat and the later disable_touch each count as
  // a second touch mode and are dropped. gamepad_gpd is kept and gamepad_productivity is dropped
  // as an extra preset.
  EXPECT_THAT(e.input_compat,
              ElementsAre(InputCompatMode::TouchToMouse, InputCompatMode::GamepadGpd));
  // Repeated device types are dropped without a warning, and the result is in a fixed order rather
  // than file order: gamepad comes first in the file but last here.
  EXPECT_THAT(e.requires_input, ElementsAre(InputDeviceType::Mouse, InputDeviceType::Keyboard,
                                            InputDeviceType::Gamepad));
  // One warning per dropped mode, in file order; the whole lines are in the table below.
  auto lines = log.lines();
  // Two touch warnings (the repeated mode and disable_touch) plus one gamepad warning.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("input_compat has multiple touch-handling modes"));
  EXPECT_THAT(lines[1], HasSubstr("input_compat has multiple touch-handling modes"));
  EXPECT_THAT(lines[2], HasSubstr("Multiple gamepad input_compat presets configured"));
}

// The warning lines of the policy conversion, whole: a small file, and the one line it writes.
TEST(PolicyConversions, WarningLines) {
  // Every warning line starts with this level and logger prefix; counting it shows how many
  // warnings a document produced.
  const std::string w = "warning [kelvarin_config::policy] ";
  // what names the case in failure output, toml is the whole document after kVersion, and line is
  // the exact log line expected.
  struct Case {
    std::string what;
    std::string toml;
    std::string line;
  };
  // A plain process entry with id e1 that the input-compat and window cases extend.
  const std::string entry =
      "[[entries]]\nid = 'e1'\nlabel = 'E'\nkind = { type = 'process', command = '/x/y' }\n";
  // An entry of the kind with a network filter, and its line about the host's /tmp.
  auto filtered = [](const std::string& kind) {
    // The firewall table with a deny default makes the entry filtered. kind supplies the type and
    // the remaining fields of the inline kind table.
    return "[[entries]]\nid = 'f'\nlabel = 'F'\nkind = { type = " + kind +
           " }\nfirewall = { default = 'deny' }\n";
  };
  // Builds the full expected line. The entry id is always f, and the caller passes the path
  // already quoted, as the log prints it.
  auto own_tmp = [&w](const std::string& what, const std::string& path) {
    return w + "The entry's " + what +
           " lies in /tmp or /var/tmp; a filtered program has a /tmp and /var/tmp of its own, "
           "without the host's files entry=f path=" +
           path;
  };
  // Each case is a separate document and must give exactly its own line. The bind value is printed
  // with its tab escaped. '0:00' is treated as equal to '00:00', so the window is compared after
  // parsing the times. /var/tmp, /tmp itself and file addresses count. The vm driver is judged
  // after resolving '..', but the message shows the path as written.
  const Case cases[] = {
      {"two touch-handling modes", entry + "input_compat = ['tablet_to_touch', 'disable_touch']\n",
       w + "input_compat has multiple touch-handling modes (touch_to_mouse, tablet_to_touch, "
           "disable_touch), which are mutually exclusive; ignoring the later one entry=e1"},
      {"two gamepad presets", entry + "input_compat = ['gamepad_gpd', 'gamepad_productivity']\n",
       w + "Multiple gamepad input_compat presets configured; ignoring extras entry=e1"},
      {"a bind that is no address",
       "[service.management_api]\nenabled = true\nbind = \"local\\thost\"\n",
       w + "management_api.bind is not an IP address; binding to 127.0.0.1 "
           "bind=\"local\\thost\""},
      {"browser settings on a program",
       "[[entries]]\nid = 'web'\nlabel = 'Web'\nkind = { type = 'process', command = "
       "'/usr/bin/chromium' }\nbrowser = { profile_id = 'kid', start_url = 'https://x.org' }\n",
       w + "Browser policy is only supported for the com.google.Chrome flatpak; this entry "
           "starts without it entry=web"},
      {"browser settings on another flatpak",
       "[[entries]]\nid = 'fx'\nlabel = 'Fx'\nkind = { type = 'flatpak', app_id = "
       "'org.chromium.Chromium' }\nbrowser = { profile_id = 'kid', start_url = 'https://x.org' }\n",
       w + "Browser policy is only supported for the com.google.Chrome flatpak; this entry "
           "starts without it entry=fx"},
      {"an entry's window that is never open",
       entry + "availability = { windows = [{ days = 'all', start = '00:00', end = '0:00' }] }\n",
       w + "A window whose start equals its end is never open (a whole day is 00:00-12:00 and "
           "12:00-00:00) entry=e1 start=00:00 end=0:00"},
      {"a group's window that is never open",
       "[[groups]]\nid = 'g'\nlabel = 'G'\n[[groups.availability.windows]]\ndays = 'weekends'\n"
       "start = '16:30'\nend = '16:30'\n",
       w + "A window whose start equals its end is never open (a whole day is 00:00-12:00 and "
           "12:00-00:00) group=g start=16:30 end=16:30"},
      {"a filtered program in /tmp", filtered("'process', command = '/tmp/x.sh'"),
       own_tmp("program", "\"/tmp/x.sh\"")},
      {"a filtered working directory in /var/tmp",
       filtered("'process', command = '/usr/bin/tuxpaint', cwd = '/var/tmp/work'"),
       own_tmp("working directory", "\"/var/tmp/work\"")},
      {"a filtered working directory that is /tmp itself",
       filtered("'process', command = 'tuxpaint', cwd = '/tmp'"),
       own_tmp("working directory", "\"/tmp\"")},
      {"a filtered media file in /tmp", filtered("'media', library_id = '/tmp/film.webm'"),
       own_tmp("file to open", "\"/tmp/film.webm\"")},
      {"a filtered media file named by a file address",
       filtered("'media', library_id = 'file:///var/tmp/film.webm'"),
       own_tmp("file to open", "\"file:///var/tmp/film.webm\"")},
      {"a filtered virtual machine's program, in /tmp once read",
       filtered("'vm', driver = '/usr/../tmp/vm-run'"),
       own_tmp("program", "\"/usr/../tmp/vm-run\"")},
  };
  // Each case gets a fresh LogCapture, so counts from one document never leak into the next.
  for (const Case& c : cases) {
    LogCapture log;
    policy_of(c.toml);
    // The whole expected line must appear exactly once. On failure every captured line is printed.
    EXPECT_EQ(log.count(c.line), 1u) << c.what << "\n" << ::testing::PrintToString(log.lines());
    // Exactly one line carries the warning prefix, so the case produced no other warning.
    EXPECT_EQ(log.count(w), 1u) << c.what << ": one warning only";
  }
  // A window up to midnight, one a minute long, and the one program the browser settings are
  // applied to: nothing to say.
  LogCapture log;
  // An end of 00:00 after a later start means up to midnight, not an empty window, and a
  // one-minute window is valid; neither warns.
  policy_of(entry +
            "availability = { windows = [{ days = 'all', start = '20:00', end = '00:00' }, "
            "{ days = 'all', start = '07:00', end = '07:01' }] }\n");
  // The one flatpak app id that browser settings support converts with no warning.
  policy_of(
      "[[entries]]\nid = 'chrome'\nlabel = 'C'\nkind = { type = 'flatpak', app_id = "
      "'com.google.Chrome' }\nbrowser = { profile_id = 'kid', start_url = 'https://x.org' }\n");
  // Paths in /tmp without a filter, and filtered ones that are not there (or cannot be told).
  policy_of(
      "[[entries]]\nid = 'u'\nlabel = 'U'\nkind = { type = 'process', command = '/tmp/x.sh', "
      "cwd = '/var/tmp' }\n"
      "[[entries]]\nid = 'm'\nlabel = 'M'\nkind = { type = 'media', library_id = "
      "'/tmp/a.webm' }\n");
  // Filtered paths that are not in /tmp or /var/tmp: the match is on whole path components
  // (/tmpfoo, /home/kid/tmp), '..' can lead out of /tmp, and '~' or relative paths cannot be
  // judged. An https address is not a file, a bare driver name has no directory, and a flatpak has
  // no path.
  for (const std::string kind :
       {"'process', command = '/usr/bin/tuxpaint', cwd = '/home/kid/tmp'",
        "'process', command = '/tmpfoo/x.sh', cwd = '/var/tmpfoo'",
        "'process', command = '/tmp/../usr/bin/x'", "'process', command = '~/x.sh', cwd = '~'",
        "'process', command = 'x.sh'", "'process', command = 'tmp/x.sh'",
        "'media', library_id = 'https://x.org/tmp/a.webm'", "'vm', driver = 'vm-run'",
        "'flatpak', app_id = 'org.tuxpaint.Tuxpaint'"})
    policy_of(filtered(kind));
  // One capture spans all the documents above, so zero means none of them warned.
  EXPECT_EQ(log.count(w), 0u) << ::testing::PrintToString(log.lines());
}

// Checks how the policy cleans up firewall and browser values: verdict and mode words match
// without regard to case, and list entries are trimmed and lowercased or trimmed.
TEST(PolicyConversions, FirewallAndBrowser) {
  Entry e = entry_of(
      "firewall = { default = 'ALLOW', allow = ['Localhost', ' 192.168.0.0/16', 'fe80::/10'], deny "
      "= [' ANY '] }\n"
      "browser = { profile_id = ' kid ', mode = ' App ', start_url = ' https://x.org ', "
      "url_allowlist = [' a.org '], url_blocklist = ['*'], disable_extensions = false, "
      "wipe_on_exit = true }\n");
  EXPECT_EQ(e.firewall,
            (FirewallPolicy{
                FirewallDefault::Allow, {"localhost", "192.168.0.0/16", "fe80::/10"}, {"any"}}));
  // profile_id, mode, start_url and allowlist entries are trimmed. The last two booleans come from
  // disable_extensions = false and wipe_on_exit = true; the others keep their defaults.
  EXPECT_EQ(
      e.browser,
      (BrowserPolicy{
          "kid", BrowserMode::App, "https://x.org", {"a.org"}, {"*"}, true, true, false, true}));
  EXPECT_EQ(entry_of("firewall = { default = 'Deny' }\n").firewall->default_verdict,
            FirewallDefault::Deny);
  EXPECT_EQ(entry_of("browser = { profile_id = 'p', mode = 'WINDOWED' }\n").browser->mode,
            BrowserMode::Windowed);
  // With only profile_id given, the mode is Kiosk, there is no start URL, the lists are empty and
  // the booleans are true, true, true, false.
  EXPECT_EQ(
      entry_of("browser = { profile_id = 'p' }\n").browser,
      (BrowserPolicy{"p", BrowserMode::Kiosk, std::nullopt, {}, {}, true, true, true, false}));
  // Without the tables, both optionals stay empty, so an entry is unfiltered and has no browser
  // policy unless configured.
  EXPECT_FALSE(entry_of("").firewall);
  EXPECT_FALSE(entry_of("").browser);
}

// Icons: with no desktop files to consult, a flatpak's icon is its app id and a snap's is its snap
// name. A custom kind gets none, and an explicit empty icon is kept.
TEST(PolicyConversions, KindsAndIcons) {
  Policy p = policy_of(
      "[[entries]]\nid = 'c'\nlabel = 'C'\nkind = ['custom', 'thing']\n"
      "[[entries]]\nid = 'f'\nlabel = 'F'\nkind = { type = 'flatpak', app_id = 'org.x.App' }\n"
      "[[entries]]\nid = 'e'\nlabel = 'E'\nicon = ''\nkind = { type = 'flatpak', app_id = "
      "'org.x.App' }\n"
      "[[entries]]\nid = 's'\nlabel = 'S'\nkind = { type = 'snap', snap_name = 'chess' }\n");
  // std::get throws std::bad_variant_access if the array-form kind did not become a CustomKind.
  const auto& custom = std::get<kelvarin_api::types::CustomKind>(p.entries[0].kind.value);
  EXPECT_EQ(custom.type_name, "thing");
  // The array form gives no payload, which becomes a JSON null.
  EXPECT_TRUE(custom.payload.is_null());
  EXPECT_EQ(p.entries[0].icon, std::nullopt);
  EXPECT_EQ(p.entries[1].icon, "org.x.App");
  EXPECT_EQ(p.entries[2].icon, "");  // an explicit empty icon stays, no detection
  EXPECT_EQ(p.entries[3].icon, "chess");
}

// Checks the service sub-tables: bind fallback and normalisation, defaults for unset fields, BLE
// paths derived from data_dir, and parsing of the internet check address.
TEST(PolicyConversions, ServiceSubTables) {
  LogCapture log;
  Policy p = policy_of(
      "[service.management_api]\nenabled = true\nbind = 'localhost'\nbind_retry_seconds = 0\nport "
      "= 0\n"
      "[service.ble_management]\nenabled = true\nadapter = '  '\n"
      "[service.steam]\nauto_dismiss_interstitials = ['vr_required', 'cloud_sync', 'cloud_sync']\n"
      "allow_risky_dismiss = true\nlaunch_timeout_seconds = 0\n"
      "[service.internet]\ncheck = ' TCP://[2001:db8::1]:53 '\ntimeout_ms = 2500\n"
      "[service]\ndata_dir = '/d'\n");
  EXPECT_EQ(p.service.management_api,
            (ManagementApiConfig{0, "127.0.0.1", std::nullopt, std::nullopt}));
  // The bind warning is the only line logged: the blank adapter and the repeated interstitial are
  // dropped without a warning.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("bind=\"localhost\""));
  // The device name defaults to 'kelvarin'. Both files are placed under data_dir /d, and an
  // adapter of only blanks becomes nullopt.
  EXPECT_EQ(p.service.ble_management, (BleManagementConfig{"kelvarin", "/d/admin.toml",
                                                           "/d/.factory-reset-ble", std::nullopt}));
  // The repeated cloud_sync keeps one copy, and a launch timeout of 0 stays 0 s instead of falling
  // back to 30.
  EXPECT_EQ(p.service.steam,
            (SteamConfig{{InterstitialKind::VrRequired, InterstitialKind::CloudSync}, secs(0)}));
  ASSERT_TRUE(p.service.internet.check);
  // The check text is trimmed, the scheme matches without regard to case, and the brackets around
  // the IPv6 host are removed.
  EXPECT_EQ(p.service.internet.check->scheme, internet::InternetCheckScheme::Tcp);
  EXPECT_EQ(p.service.internet.check->host, "2001:db8::1");
  EXPECT_EQ(p.service.internet.check->port, 53);
  // raw keeps the trimmed text as written, including the scheme's original case and the brackets.
  EXPECT_EQ(p.service.internet.check->raw, "TCP://[2001:db8::1]:53");
  // timeout_ms 2500 is split into 2 seconds and 500,000,000 nanoseconds.
  EXPECT_EQ(p.service.internet.timeout, (Duration{2, 500'000'000}));
  // interval was not set, so it keeps its 10-second default.
  EXPECT_EQ(p.service.internet.interval, secs(10));

  Policy api = policy_of(
      "[service.management_api]\nenabled = true\nbind = '0:0::0'\nauth_token = 's'\n"
      "[service.ble_management]\nenabled = true\nadapter = ' hci1 '\ndevice_name = 'n'\n");
  // Defaults with enabled set: port 7890 and a bind retry of 300 s. '0:0::0' is rewritten in its
  // shortest form '::'.
  EXPECT_EQ(api.service.management_api, (ManagementApiConfig{7890, "::", secs(300), "s"}));
  // A blank-padded adapter name is trimmed instead of being dropped.
  EXPECT_EQ(api.service.ble_management->adapter, "hci1");
  EXPECT_EQ(api.service.ble_management->device_name, "n");
  // enabled = false leaves management_api unset even when other keys such as port are given.
  EXPECT_FALSE(
      policy_of("[service.management_api]\nenabled = false\nport = 9\n").service.management_api);
}

// ---------------------------------------------------------------- queries

TEST(PolicyQueries, LookupsCompareBytesAndNeverInherit) {
  // Three entries and two groups, where 'study' names both an entry and a group, so lookups must
  // keep the two kinds of id apart.
  Policy p = policy_of(
      "[[groups]]\nid = 'games'\nlabel = 'Games'\ntokens = { from = ['study'] }\n"
      "[[groups]]\nid = 'study'\nlabel = 'S'\n"
      "[[entries]]\nid = 'game'\nlabel = 'G'\ngroup = 'games'\nkind = { type = 'process', command "
      "= 'c' }\n"
      "[[entries]]\nid = 'study'\nlabel = 'St'\nkind = { type = 'process', command = 'c' }\n"
      "tokens = { from = ['game'] }\n"
      "[[entries]]\nid = 'free'\nlabel = 'F'\nkind = { type = 'process', command = 'c' }\n");
  // Lookups compare ids byte for byte, so 'Game' does not find 'game'.
  ASSERT_NE(p.get_entry(EntryId("game")), nullptr);
  EXPECT_EQ(p.get_entry(EntryId("Game")), nullptr);
  EXPECT_EQ(p.get_group(GroupId("games"))->label, "Games");
  EXPECT_EQ(p.get_group(GroupId("nope")), nullptr);
  // group_of resolves the entry's group id to the same object that get_group returns, and gives
  // null for an entry without a group.
  EXPECT_EQ(p.group_of(*p.get_entry(EntryId("game"))), p.get_group(GroupId("games")));
  EXPECT_EQ(p.group_of(*p.get_entry(EntryId("free"))), nullptr);
  // The entry has no own gate; its group's gate is not inherited.
  EXPECT_EQ(p.tokens_of(LimitSubject::entry(EntryId("game"))), nullptr);
  EXPECT_NE(p.tokens_of(LimitSubject::group(GroupId("games"))), nullptr);
  // "study" names both an entry (gated) and a group (not gated).
  EXPECT_EQ(p.tokens_of(LimitSubject::group(GroupId("study"))), nullptr);
  EXPECT_NE(p.tokens_of(LimitSubject::entry(EntryId("study"))), nullptr);
  // An unknown id gives null rather than failing.
  EXPECT_EQ(p.tokens_of(LimitSubject::entry(EntryId("missing"))), nullptr);
  // subject() wraps the entry's or group's own id in the matching kind of LimitSubject.
  EXPECT_EQ(p.entries[0].subject(), LimitSubject::entry(EntryId("game")));
  EXPECT_EQ(p.groups[0].subject(), LimitSubject::group(GroupId("games")));
}

// 2025-06-06 is a Friday, 2025-06-07 a Saturday.
LocalDateTime at(int day, unsigned h, unsigned m, unsigned s = 0) {
  // Builds a local date-time on a given day of one fixed month. The month and year are fixed, so
  // only the day argument changes the weekday.
  LocalDateTime t;
  // The optional is dereferenced without a check, so day must be a valid day of that month.
  t.date = *LocalDate::from_ymd(2025, 6, static_cast<unsigned>(day));
  t.hour = static_cast<std::uint8_t>(h);
  t.minute = static_cast<std::uint8_t>(m);
  t.second = static_cast<std::uint8_t>(s);
  // 7200 seconds is an offset of +02:00; all times below share it.
  t.offset_seconds = 7200;
  return t;
}

// Wraps the given windows into an entry's inline availability table and returns the converted
// policy.
AvailabilityPolicy availability(const std::string& windows, bool always = false) {
  Entry e = entry_of("availability = { always = " + std::string(always ? "true" : "false") +
                     ", windows = [" + windows + "] }\n");
  return e.availability;
}

// Checks is_available and remaining_in_window. Remaining time is nullopt when no window applies
// and is counted in whole minutes up to the window's end.
TEST(PolicyQueries, AvailabilityWindows) {
  AvailabilityPolicy none = entry_of("").availability;
  // With no availability configured, any time is allowed and there is no window whose remaining
  // time could be reported.
  EXPECT_TRUE(none.is_available(at(6, 3, 0)));
  EXPECT_EQ(none.remaining_in_window(at(6, 3, 0)), std::nullopt);

  // always = true overrides the windows: Saturday at 23:00 is allowed even though the only window
  // is Friday morning.
  AvailabilityPolicy always = availability("[['fri'], '8:00', '9:00']", true);
  EXPECT_TRUE(always.is_available(at(7, 23, 0)));
  EXPECT_EQ(always.remaining_in_window(at(6, 8, 30)), std::nullopt);

  // Over midnight, Friday only: the early hours count as the same weekday.
  AvailabilityPolicy night = availability("{ days = ['fri'], start = '22:00', end = '02:00' }");
  EXPECT_TRUE(night.is_available(at(6, 23, 30)));
  // From 23:30 to the 02:00 end is 2 h 30 min.
  EXPECT_EQ(night.remaining_in_window(at(6, 23, 30)), secs(2 * 3600 + 30 * 60));
  EXPECT_TRUE(night.is_available(at(6, 1, 0)));
  EXPECT_EQ(night.remaining_in_window(at(6, 1, 0)), secs(3600));
  // Saturday's early hours are outside, because the window's days list only has Friday.
  EXPECT_FALSE(night.is_available(at(7, 1, 0)));
  EXPECT_TRUE(night.is_available(at(6, 0, 0)));
  // 00:00 is inside the after-midnight part and leaves the full 2 hours.
  EXPECT_EQ(night.remaining_in_window(at(6, 0, 0)), secs(2 * 3600));
  EXPECT_FALSE(night.is_available(at(6, 2, 0)));
  // The end is exclusive: at 02:00 nothing is open and nothing remains.
  EXPECT_EQ(night.remaining_in_window(at(6, 2, 0)), std::nullopt);

  // A window whose start equals its end never matches, not even at that instant.
  EXPECT_FALSE(availability("['all', '08:00', '08:00']").is_available(at(6, 8, 0)));
  // An empty days list never matches.
  EXPECT_FALSE(availability("[[], '00:00', '23:59']").is_available(at(6, 12, 0)));

  // Up to midnight: the last minute is inside, midnight itself is not.
  AvailabilityPolicy evening = availability("['all', '20:00', '00:00']");
  EXPECT_TRUE(evening.is_available(at(6, 23, 59, 59)));
  // From 23:59:30 the answer is 60 s, not 30: seconds are ignored and 24:00 minus 23:59 is one
  // minute.
  EXPECT_EQ(evening.remaining_in_window(at(6, 23, 59, 30)), secs(60));
  EXPECT_FALSE(evening.is_available(at(7, 0, 0)));
  EXPECT_EQ(evening.remaining_in_window(at(7, 0, 0)), std::nullopt);

  // A whole day up to 23:59: midnight is inside, the last minute is not.
  AvailabilityPolicy day = availability("['all', '00:00', '23:59']");
  EXPECT_TRUE(day.is_available(at(7, 0, 0)));
  // From 00:00 to the 23:59 end is 23 h 59 min.
  EXPECT_EQ(day.remaining_in_window(at(7, 0, 0)), secs(23 * 3600 + 59 * 60));
  EXPECT_TRUE(day.is_available(at(7, 23, 58, 59)));
  // 23:59 itself is the exclusive end, so the last minute of the day is outside.
  EXPECT_FALSE(day.is_available(at(7, 23, 59)));

  // A whole Saturday in two windows, the second up to midnight: no minute of it is left out,
  // and nothing of the days around it is in.
  AvailabilityPolicy saturday =
      availability("[['sat'], '00:00', '12:00'], [['sat'], '12:00', '00:00']");
  // The first and last second of each half, and the instant where the halves meet, are all inside.
  for (const auto& [h, m, s] : {std::tuple{0, 0, 0}, {11, 59, 59}, {12, 0, 0}, {23, 59, 59}})
    EXPECT_TRUE(saturday.is_available(at(7, h, m, s))) << h << ":" << m << ":" << s;
  // Friday's last second and Sunday's first are outside, so the two halves leak into neither
  // neighbour.
  EXPECT_FALSE(saturday.is_available(at(6, 23, 59, 59)));
  EXPECT_FALSE(saturday.is_available(at(8, 0, 0)));

  AvailabilityPolicy closing = availability("['weekdays', '9:00', '18:00']");
  // 17:59:40 counts as 17:59, and 18:00 minus 17:59 gives 60 s.
  EXPECT_EQ(closing.remaining_in_window(at(6, 17, 59, 40)), secs(60));
  // 'weekdays' does not include the Saturday.
  EXPECT_FALSE(closing.is_available(at(7, 12, 0)));

  // Overlapping windows: the first listed decides the remaining time.
  AvailabilityPolicy overlap = availability("['all', '08:00', '12:00'], ['all', '09:00', '18:00']");
  // At 10:00 both windows match. The first listed ends at 12:00, giving 2 h, not the 8 h of the
  // second.
  EXPECT_EQ(overlap.remaining_in_window(at(6, 10, 0)), secs(2 * 3600));
  // At 13:00 only the second window matches, and 18:00 minus 13:00 gives 5 h.
  EXPECT_EQ(overlap.remaining_in_window(at(6, 13, 0)), secs(5 * 3600));
}

// Converts raw windows directly. Times may use single digits, and day names match in short or full
// form without regard to case.
TEST(PolicyConversions, TimeWindow) {
  using schema::RawDays;
  // '7:5' reads as 07:05; Sat and sunday give the same day set a test writing them in any case
  // would get.
  TimeWindow w = convert_time_window({RawDays{RawDays::List{{"Sat", "sunday"}}}, "7:5", "22:30"});
  EXPECT_EQ(w, (TimeWindow{7, 5, 22, 30, 96}));
  // A start equal to its end converts without error; the warning for it is logged elsewhere, as
  // WarningLines shows.
  EXPECT_EQ(convert_time_window({RawDays{RawDays::Preset{"weekdays"}}, "00:00", "00:00"}),
            (TimeWindow{0, 0, 0, 0, 31}));
}

// Entries keep the order of the file rather than being sorted by id.
TEST(PolicyConversions, EntriesKeepFileOrder) {
  Policy p = policy_of(
      "[[entries]]\nid = 'c'\nlabel = 'C'\nkind = { type = 'process', command = 'x' }\n"
      "[[entries]]\nid = 'a'\nlabel = 'A'\nkind = { type = 'process', command = 'x' }\n"
      "[[entries]]\nid = 'b'\nlabel = 'B'\nkind = { type = 'process', command = 'x' }\n");
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[0].id, EntryId("c"));
  EXPECT_EQ(p.entries[1].id, EntryId("a"));
  EXPECT_EQ(p.entries[2].id, EntryId("b"));
}

}  // namespace
}  // namespace kelvarin_config::policy
