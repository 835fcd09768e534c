/*
 * Tests the configuration loader from text to Policy. parse_config turns TOML text into a Policy
 * or a ConfigError. read_config_file fetches and checks the file's text, and load_config runs both
 * steps. The tests fix the order in which failures are reported: reading and UTF-8 checks first,
 * then the version, then a validation pass that gathers every problem. They also fix the exact
 * wording of each error's message, source and debug string, and the kinds and sizes of file that
 * are read. The last test parses the full example file and compares every service setting, group
 * and entry field by field.
 */
#include "kelvarin_config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace kelvarin_config {
namespace {

using kelvarin_testsupport::read_file;
namespace fs = std::filesystem;
namespace api = kelvarin_api::types;
using namespace policy;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Points both the root and the system data list at a path that does not exist, so no desktop file
// is ever found and the parsed icons do not depend on the machine running the tests.
icon::IconSearch no_icons() {
  icon::IconSearch search;
  search.root = "/nonexistent-kelvarin-test-root";
  search.xdg_data_dirs = "/nonexistent-kelvarin-test-root/share";
  return search;
}

// Parses text that is expected to fail and returns its error. On an unexpected success,
// EXPECT_FALSE records the failure and UnsupportedVersion{0} is returned rather than calling
// error() on a result that holds a value.
ConfigError error_of(const std::string& text) {
  auto got = parse_config(text, no_icons());
  EXPECT_FALSE(got.has_value());
  return got ? ConfigError(ConfigError::UnsupportedVersion{0}) : got.error();
}

// Even empty text is a ParseError, not a validation failure, because config_version has no
// default. message() is the "Failed to parse TOML: " prefix plus source(), and debug_string()
// quotes that same source text.
TEST(ParseConfig, ReadingErrorsComeFirst) {
  ConfigError empty = error_of("");
  EXPECT_TRUE(std::holds_alternative<ConfigError::ParseError>(empty.value()));
  EXPECT_EQ(empty.message(), "Failed to parse TOML: missing field `config_version`");
  EXPECT_EQ(empty.source(), "missing field `config_version`");
  EXPECT_EQ(empty.debug_string(), "ParseError(\"missing field `config_version`\")");

  // The version field is read as an unsigned 32-bit integer, so -1 is refused by the reader
  // itself, and the message carries the position of the bad value.
  ConfigError negative = error_of("config_version = -1\n");
  EXPECT_TRUE(std::holds_alternative<ConfigError::ParseError>(negative.value()));
  EXPECT_THAT(negative.message(),
              StartsWith("Failed to parse TOML: TOML parse error at line 1, column 18"));
  EXPECT_THAT(negative.message(), HasSubstr("invalid value: integer `-1`, expected u32"));
}

// The reader checks the text itself: the TOML library must never see bytes
// that are not UTF-8, whoever calls it (the file reader checks too, but the
// management service and tests hand text over directly).
TEST(ParseConfig, TextThatIsNotUtf8IsRefusedBeforeParsing) {
  // head leaves a label string open, so most cases put their bytes inside a quoted value. The
  // four-byte case and the last case put them in a comment instead, which shows the check covers
  // every byte of the text.
  const std::string head = "config_version = 1\n[[entries]]\nid = 'a'\nlabel = '";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a byte that starts nothing", head + "\xff'\n"},
      {"a sequence cut off at the very end", head + "\xe2\x82"},
      {"a four-byte sequence cut off", "config_version = 1 # \xf0\x9f\x98"},
      {"an overlong slash", head + "\xc0\xaf'\n"},
      {"a surrogate half", head + "\xed\xa0\x80'\n"},
      {"beyond U+10FFFF", head + "\xf4\x90\x80\x80'\n"},
      {"inside a comment", "# \xfe\nconfig_version = 1\n"},
  };
  // Each case is checked at two layers: read_raw_config gives the bare message, and parse_config
  // wraps it as a ParseError with the usual prefix.
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    auto raw = schema::read_raw_config(text);
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().message, "stream did not contain valid UTF-8");
    // No position is given because the text is refused before any TOML is read, so there is no
    // line or column to point at.
    EXPECT_EQ(raw.error().position, std::nullopt);
    ConfigError e = error_of(text);
    EXPECT_TRUE(std::holds_alternative<ConfigError::ParseError>(e.value()));
    EXPECT_EQ(e.message(), "Failed to parse TOML: stream did not contain valid UTF-8");
  }
  // Well-formed text outside ASCII is read as before.
  auto fine = parse_config(
      head + "caf\xc3\xa9 \xf0\x9f\x8e\xa8'\nkind = { type = 'vm', driver = 'q' }\n", no_icons());
  // Streaming the error into the assertion shows why parsing failed if it does; the label must
  // come back byte for byte.
  ASSERT_TRUE(fine.has_value()) << fine.error().message();
  EXPECT_EQ(fine->entries.at(0).label, "caf\xc3\xa9 \xf0\x9f\x8e\xa8");
}

// The entry's empty command would fail validation, but the version check comes first and is
// reported alone, with no source and no list of entry errors.
TEST(ParseConfig, AnotherVersionIsReportedAloneBeforeValidation) {
  ConfigError e = error_of(
      "config_version = 2\n[[entries]]\nid = 'a'\nlabel = 'A'\nkind = { type = 'process', command "
      "= '' }\n");
  EXPECT_EQ(e.message(), "Unsupported config version: 2");
  EXPECT_EQ(e.source(), std::nullopt);
  EXPECT_EQ(e.debug_string(), "UnsupportedVersion(2)");
}

// Validation does not stop at the first problem. Entry b gives two errors, its empty snap_name and
// its undefined group, so the list holds three errors in all, in the order shown.
TEST(ParseConfig, ValidationListsEveryProblem) {
  ConfigError e = error_of(
      "config_version = 1\n"
      "[[entries]]\nid = 'a'\nlabel = 'A'\nkind = { type = 'process', command = '' }\n"
      "[[entries]]\nid = 'b'\nlabel = 'B'\nkind = { type = 'snap', snap_name = '' }\ngroup = "
      "'x'\n");
  const auto* failed = std::get_if<ConfigError::ValidationFailed>(&e.value());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->errors.size(), 3u);
  // message() and debug_string() embed the same rendering of the error list and differ only in the
  // text wrapped around it.
  const std::string list =
      "[EntryError { entry_id: \"a\", message: \"command cannot be empty\" }, "
      "EntryError { entry_id: \"b\", message: \"snap_name cannot be empty\" }, "
      "EntryError { entry_id: \"b\", message: \"group 'x' is not defined\" }]";
  EXPECT_EQ(e.message(), "Validation failed: " + list);
  EXPECT_EQ(e.debug_string(), "ValidationFailed { errors: " + list + " }");
  EXPECT_EQ(e.source(), std::nullopt);
}

// [daemon] is read into service, and an unknown key such as colour is ignored. Writing both
// [daemon] and [service] is refused as a duplicate field. entries written as one table instead of
// an array of tables is a type error.
TEST(ParseConfig, DaemonTableAndUnknownKeys) {
  auto got = parse_config("config_version = 1\n[daemon]\ncapture_child_output = true\ncolour = 1\n",
                          no_icons());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->service.capture_child_output);
  ConfigError both = error_of("config_version = 1\n[daemon]\n[service]\n");
  EXPECT_THAT(both.message(), HasSubstr("duplicate field `service`"));
  ConfigError single_table = error_of("config_version = 1\n[entries]\nid = 'a'\n");
  EXPECT_THAT(single_table.message(), HasSubstr("invalid type: map, expected a sequence"));
}

// A file that cannot be opened gives a ReadError. Its source is the OS error text, and the message
// adds the read prefix in front of it.
TEST(ReadConfigFile, FailuresAreReadErrors) {
  auto missing = read_config_file("/nonexistent-kelvarin/config.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Failed to read config file: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().source(), "No such file or directory (os error 2)");

  // An existing path that is a directory is refused with the OS error text, not with the "not a
  // regular file" wording used for pipes and devices.
  auto directory = read_config_file(fs::temp_directory_path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(),
            "Failed to read config file: Is a directory (os error 21)");

  kelvarin_testsupport::TempDir dir;
  // The file reader runs the same UTF-8 check but reports it as a ReadError, so the caller can
  // tell a bad file from bad text handed over directly.
  const fs::path latin1 = dir.write("latin1.toml", "config_version = 1\ntitle = 'caf\xe9'\n");
  auto not_utf8 = read_config_file(latin1);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(std::holds_alternative<ConfigError::ReadError>(not_utf8.error().value()));
  EXPECT_EQ(not_utf8.error().message(),
            "Failed to read config file: stream did not contain valid UTF-8");

  const fs::path good = dir.write("good.toml", "config_version = 1\n");
  // The text comes back unchanged. config_version alone is a complete configuration, so
  // load_config gives a Policy with no entries.
  EXPECT_EQ(read_config_file(good), std::string("config_version = 1\n"));
  auto loaded = load_config(good);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->entries.empty());
}

// A FIFO or a device at the configuration path would block the reader or
// never end; a huge file would be held whole in memory. Each is refused at
// once, before anything is read from it.
TEST(ReadConfigFile, OnlyRegularFilesWithinTheLimit) {
  kelvarin_testsupport::TempDir dir;
  const fs::path fifo = dir.path() / "fifo.toml";
  // mkfifo only creates the pipe; nothing ever opens it for writing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path fifo_link = dir.path() / "link.toml";
  fs::create_symlink(fifo, fifo_link);
  const std::vector<std::pair<fs::path, std::string>> special = {
      {fifo, "not a regular file (FIFO)"},  // nobody writes: a blocking read would wait for ever
      {fifo_link, "not a regular file (FIFO)"},                // the check is on what was opened
      {"/dev/zero", "not a regular file (character device)"},  // endless
  };
  for (const auto& [path, text] : special) {
    SCOPED_TRACE(path.string());
    auto got = read_config_file(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<ConfigError::ReadError>(got.error().value()));
    EXPECT_EQ(got.error().message(), "Failed to read config file: " + text);
  }

  // The message gives the limit both as kMaxConfigBytes and as "4 MiB", so it only matches while
  // kMaxConfigBytes is 4 × 1024 × 1024 = 4194304.
  const std::string limit_text = "Failed to read config file: file is larger than the limit of " +
                                 std::to_string(kMaxConfigBytes) + " bytes (4 MiB)";
  // At the limit: read. One byte more: refused, naming the limit.
  std::string text = "config_version = 1\n#";
  // The text ends in an open comment, so padding it with 'x' up to exactly kMaxConfigBytes still
  // leaves valid TOML, and load_config accepting it shows the limit itself is allowed.
  text.resize(kMaxConfigBytes, 'x');
  const fs::path at_limit = dir.write("at_limit.toml", text);
  auto read = read_config_file(at_limit);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->size(), kMaxConfigBytes);
  EXPECT_TRUE(load_config(at_limit).has_value());
  // One byte past the limit. load_config reports the very same message, so it passes the read
  // error through unchanged.
  const fs::path over = dir.write("over.toml", text + "x");
  auto too_large = read_config_file(over);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(), limit_text);
  EXPECT_EQ(load_config(over).error().message(), limit_text);
}

// Shorthand for whole-second durations in the expected policies below.
Duration secs(std::uint64_t n) {
  return Duration::from_secs(n);
}

// Each part of the policy is compared as a whole struct, so any field parsed wrongly, or left at
// its default on one side only, makes that comparison fail.
TEST(Sample, GivesAPolicyWithEveryFieldAsConfigured) {
  auto got = parse_config(read_file(KELVARIN_EXAMPLES_DIR "/full.toml"), no_icons());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Policy& p = *got;

  ServiceConfig s;
  s.socket_path = "run/kelvarind.sock";
  s.log_dir = "run/logs";
  s.data_dir = "run/data";
  s.child_log_dir = "run/logs/children";
  s.capture_child_output = true;
  s.default_warnings = {WarningThreshold{600, "Ten minutes left", WarningSeverity::Info},
                        WarningThreshold{120, std::nullopt, WarningSeverity::Warn},
                        WarningThreshold{30, "Thirty seconds!", WarningSeverity::Critical}};
  s.default_max_run = secs(3600);
  s.volume = VolumeRestrictions{80, 10, false, true};
  s.brightness = BrightnessRestrictions{90, 20, true};
  s.auto_brightness = AutoBrightnessConfig{true, 5.5f, 800.0f, 20, 90, secs(5)};
  // Dereferencing assumes the literal parses; internet_test covers the parser itself.
  s.internet = InternetConfig{*InternetCheckTarget::parse("http://localhost:8080/generate_204"),
                              secs(30), Duration::from_millis(2500)};
  s.steam = SteamConfig{{InterstitialKind::CloudSync, InterstitialKind::SteamInputIntro,
                         InterstitialKind::VrRequired},
                        secs(45)};
  s.management_api = ManagementApiConfig{7890, "127.0.0.1", secs(60), std::nullopt};
  s.ble_management = std::nullopt;  // present in the file but not enabled
  s.display = DisplayConfig{false, false};
  EXPECT_EQ(p.service, s);
  // The check target keeps the host without scheme or port, and the port comes from the explicit
  // ":8080".
  EXPECT_EQ(s.internet.check->host, "localhost");
  EXPECT_EQ(s.internet.check->port, 8080);

  // Groups come out in file order: creative first, then games.
  ASSERT_EQ(p.groups.size(), 2u);
  Group creative;
  creative.id = GroupId("creative");
  creative.label = "Making things";
  creative.availability =
      AvailabilityPolicy{{TimeWindow{15, 0, 19, 30, 31}, TimeWindow{9, 0, 12, 0, 96}}, false};
  creative.limits = LimitsPolicy{secs(2700), secs(7200), secs(600), secs(300)};
  creative.tokens =
      TokensPolicy{{LimitSubject::entry(EntryId("chess"))}, 0.5, secs(300), secs(3600), true};
  EXPECT_EQ(p.groups[0], creative);
  Group games;
  games.id = GroupId("games");
  games.label = "Games";
  games.limits = LimitsPolicy{std::nullopt, secs(3600), secs(0), secs(90)};
  games.tokens = TokensPolicy{
      {LimitSubject::entry(EntryId("films")), LimitSubject::group(GroupId("creative"))},
      2.0,
      secs(0),
      std::nullopt,
      false};
  EXPECT_EQ(p.groups[1], games);

  // Entries also keep file order, one for each launch kind: process, snap, steam, flatpak, vm,
  // media and custom.
  ASSERT_EQ(p.entries.size(), 7u);
  Entry drawing;
  drawing.id = EntryId("drawing");
  drawing.label = "Drawing";
  drawing.icon = "drawpad";
  drawing.kind = {api::ProcessKind{"/usr/bin/drawpad",
                                   {"--fullscreen", "--canvas=large"},
                                   {{"DRAWPAD_THEME", "bright"}, {"LANG", "en_GB.UTF-8"}},
                                   "/home/child"}};
  drawing.availability = AvailabilityPolicy{{TimeWindow{16, 0, 18, 0, 0b10101}}, true};
  drawing.limits = LimitsPolicy{secs(1800), secs(3600), secs(900), secs(120)};
  drawing.group = GroupId("creative");
  drawing.warnings = {WarningThreshold{300, "Five minutes of drawing left", WarningSeverity::Warn},
                      WarningThreshold{60, std::nullopt, WarningSeverity::Critical}};
  drawing.volume = VolumeRestrictions{60, std::nullopt, true, true};
  drawing.brightness = BrightnessRestrictions{70, 30, false};
  drawing.input_compat = {InputCompatMode::TouchToMouse, InputCompatMode::GamepadGpd};
  drawing.input_compat_options = InputCompatOptions{0.15f, 1.5f, 2.0f};
  drawing.requires_input = {InputDeviceType::Mouse, InputDeviceType::Keyboard};
  drawing.xwayland_native_resolution = true;
  drawing.confirm_on_close = false;
  EXPECT_EQ(p.entries[0], drawing);

  Entry chess;
  chess.id = EntryId("chess");
  chess.label = "Chess";
  chess.icon = "chess-board";  // no snap desktop directory: the snap's name
  chess.kind = {
      api::SnapKind{"chess-board", "chess-board.play", {"--easy"}, {{"CHESS_HINTS", "on"}}}};
  chess.limits = LimitsPolicy{secs(3600), std::nullopt, std::nullopt, secs(90)};
  chess.tokens =
      TokensPolicy{{LimitSubject::entry(EntryId("drawing"))}, 1.0, secs(60), std::nullopt, false};
  // Entries that set no warnings of their own take the service's default_warnings; the later
  // entries expect the same limits as chess.
  chess.warnings = s.default_warnings;
  EXPECT_EQ(p.entries[1], chess);

  Entry racing;
  racing.id = EntryId("racing");
  racing.label = "Kart Racing";
  // With no desktop files to find, the steam icon is the name made from the app id.
  racing.icon = "steam_icon_570";
  racing.kind = {api::SteamKind{570, {"-windowed"}, {{"SDL_GAMECONTROLLERCONFIG", "pad"}}}};
  racing.limits = chess.limits;
  racing.group = GroupId("games");
  racing.warnings = s.default_warnings;
  racing.internet = EntryInternetPolicy{true, *InternetCheckTarget::parse("tcp://[::1]:53")};
  racing.input_compat = {InputCompatMode::GamepadProductivity};
  racing.requires_input = {InputDeviceType::Gamepad};
  EXPECT_EQ(p.entries[2], racing);
  // The brackets of an IPv6 address are stripped from host.
  EXPECT_EQ(racing.internet.check->host, "::1");

  Entry web;
  web.id = EntryId("web");
  web.label = "Web";
  // A flatpak's icon is its application id, found without any file search.
  web.icon = "com.google.Chrome";
  web.kind = {api::FlatpakKind{"com.google.Chrome", {"--no-first-run"}, {{"TZ", "Europe/London"}}}};
  web.limits = chess.limits;
  web.warnings = s.default_warnings;
  web.disabled_reason = "Not on school nights";
  web.firewall = FirewallPolicy{
      FirewallDefault::Deny, {"localhost", "10.0.0.0/8", "fd00::/8"}, {"192.168.1.1"}};
  web.browser = BrowserPolicy{"child-web",
                              BrowserMode::App,
                              "https://learning.example.org/start",
                              {"learning.example.org", "https://books.example.org/reading"},
                              {"*"},
                              true,
                              true,
                              false,
                              true};
  EXPECT_EQ(p.entries[3], web);

  Entry retro;
  retro.id = EntryId("retro");
  retro.label = "Retro Console";
  // Driver and media options are kept as JSON, so integers, floats, booleans, arrays and nested
  // objects keep their types.
  retro.kind = {api::VmKind{"qemu",
                            {{"memory", 2048},
                             {"ratio", 0.5},
                             {"boot", true},
                             {"disks", nlohmann::json::array({"a.img", "b.img"})},
                             {"display", nlohmann::json{{"height", 800}, {"width", 1280}}}}}};
  retro.limits = chess.limits;
  retro.warnings = s.default_warnings;
  EXPECT_EQ(p.entries[4], retro);

  Entry films;
  films.id = EntryId("films");
  films.label = "Films";
  films.kind = {api::MediaKind{"family-films", {{"max_rating", 7}, {"shelf", "cartoons"}}}};
  films.limits = chess.limits;
  films.warnings = s.default_warnings;
  EXPECT_EQ(p.entries[5], films);

  Entry reader;
  reader.id = EntryId("reader");
  reader.label = "Story Reader";
  reader.kind = {api::CustomKind{
      "story-reader",
      nlohmann::json{{"book", "The Hobbit"}, {"chapter", 3}, {"voices", {"calm", "bright"}}}}};
  reader.limits = chess.limits;
  reader.warnings = s.default_warnings;
  // A disabled entry keeps its reason alongside the flag.
  reader.disabled = true;
  reader.disabled_reason = "Broken until the update";
  EXPECT_EQ(p.entries[6], reader);
}

}  // namespace
}  // namespace kelvarin_config
