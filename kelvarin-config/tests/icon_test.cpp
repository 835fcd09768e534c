#include "kelvarin_config/icon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace kelvarin_config::icon {
namespace {

namespace fs = std::filesystem;
namespace api = kelvarin_api::types;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::TempDir;
using ::testing::HasSubstr;

api::EntryKind process(std::string command) {
  return {api::ProcessKind{std::move(command), {}, {}, {}}};
}
api::EntryKind snap(std::string name) {
  return {api::SnapKind{std::move(name), {}, {}, {}}};
}
api::EntryKind steam(std::uint32_t id) {
  return {api::SteamKind{id, {}, {}}};
}

// Searches only inside `dir`: user data in dir/home-data, system data in
// dir/sys (unless the test sets otherwise).
IconSearch search_in(const TempDir& dir) {
  IconSearch s;
  s.root = dir.path() / "root";
  s.xdg_data_home = (dir.path() / "home-data").string();
  s.home = (dir.path() / "home").string();
  s.xdg_data_dirs = (dir.path() / "sys").string();
  return s;
}

TEST(ProcessIcon, MatchesTheProgramNameOfTheFirstExecWord) {
  TempDir dir;
  dir.write("home-data/applications/draw.desktop",
            "[Desktop Entry]\nName=Draw\nExec=/opt/x/drawpad --big %f\nIcon=drawpad-icon\n");
  LogCapture log;
  EXPECT_EQ(autodetect_icon(process("/usr/bin/drawpad"), search_in(dir)), "drawpad-icon");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0],
              HasSubstr("process icon autodetected command=/usr/bin/drawpad icon=drawpad-icon"));
  EXPECT_EQ(autodetect_icon(process("drawpad"), search_in(dir)), "drawpad-icon");
  EXPECT_EQ(autodetect_icon(process("/usr/bin/draw"), search_in(dir)), std::nullopt);
  EXPECT_EQ(autodetect_icon(process(""), search_in(dir)), std::nullopt);
  EXPECT_EQ(autodetect_icon(process("/"), search_in(dir)), std::nullopt);
  EXPECT_EQ(autodetect_icon(process("/usr/bin/.."), search_in(dir)), std::nullopt);
}

TEST(ProcessIcon, GroupRulesAndFilesPassedOver) {
  TempDir dir;
  // env in front of the program: no match.
  dir.write("home-data/applications/a.desktop",
            "[Desktop Entry]\nExec=env paint\nIcon=wrong-env\n");
  // The Exec line sits in a later group.
  dir.write(
      "home-data/applications/b.desktop",
      "Exec=paint\nIcon=before-header\n[Desktop Entry]\nName=B\n[Desktop Action x]\nExec=paint\n"
      "Icon=wrong-group\n");
  // Extension compared exactly.
  dir.write("home-data/applications/c.DESKTOP", "[Desktop Entry]\nExec=paint\nIcon=wrong-ext\n");
  // A match without an icon is passed over.
  dir.write("home-data/applications/d.desktop", "[Desktop Entry]\nExec=paint\nIcon=\n");
  // Not UTF-8: skipped.
  dir.write("home-data/applications/e.desktop", "[Desktop Entry]\nExec=paint\nIcon=bad\xff\n");
  // The system directory holds the real one: two icons, the later wins; CRLF lines.
  dir.write("sys/applications/paint.desktop",
            "[Desktop Entry]\r\nIcon=first\r\n  Exec=paint -x\r\nIcon=  second  \r\n");
  EXPECT_EQ(autodetect_icon(process("/bin/paint"), search_in(dir)), "second");
  EXPECT_EQ(read_desktop_icon(dir.path() / "sys/applications/paint.desktop"), "first");
  EXPECT_EQ(read_desktop_icon(dir.path() / "home-data/applications/b.desktop"), std::nullopt);
  EXPECT_EQ(read_desktop_icon(dir.path() / "nope.desktop"), std::nullopt);
}

TEST(ProcessIcon, SearchDirectories) {
  TempDir dir;
  dir.write("home/.local/share/applications/h.desktop",
            "[Desktop Entry]\nExec=tool\nIcon=from-home\n");
  dir.write("root/usr/share/applications/t.desktop",
            "[Desktop Entry]\nExec=tool\nIcon=from-usr-share\n");
  dir.write("root/usr/local/share/applications/o.desktop",
            "[Desktop Entry]\nExec=other\nIcon=other\n");

  IconSearch s = search_in(dir);
  s.xdg_data_home = "";  // empty: HOME decides
  EXPECT_EQ(autodetect_icon(process("tool"), s), "from-home");

  s.home.reset();
  s.xdg_data_home.reset();
  s.xdg_data_dirs.reset();  // unset: the default data directories under the root
  EXPECT_EQ(autodetect_icon(process("tool"), s), "from-usr-share");
  EXPECT_EQ(autodetect_icon(process("other"), s), "other");

  s.xdg_data_dirs = "::" + (dir.path() / "root/usr/local/share").string() + ":";
  EXPECT_EQ(autodetect_icon(process("tool"), s), std::nullopt);
  EXPECT_EQ(autodetect_icon(process("other"), s), "other");
}

TEST(SnapIcon, FromTheSnapDesktopDirectoryElseTheName) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(autodetect_icon(snap("chess"), search_in(dir)), "chess");
  EXPECT_TRUE(log.lines().empty());

  dir.write("root/var/lib/snapd/desktop/applications/chessboard_x.desktop",
            "[Desktop Entry]\nIcon=not-this-snap\n");
  dir.write("root/var/lib/snapd/desktop/applications/chess_noicon.desktop",
            "[Desktop Entry]\nName=x\n");
  EXPECT_EQ(autodetect_icon(snap("chess"), search_in(dir)), "chess");
  dir.write("root/var/lib/snapd/desktop/applications/chess_chess.desktop",
            "[Desktop Entry]\nIcon=/snap/chess/icon.png\n");
  EXPECT_EQ(autodetect_icon(snap("chess"), search_in(dir)), "/snap/chess/icon.png");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0],
              HasSubstr("snap icon autodetected snap_name=chess icon=/snap/chess/icon.png"));
}

TEST(SteamIcon, FromTheGamesDesktopFileElseTheSteamName) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(autodetect_icon(steam(440), search_in(dir)), "steam_icon_440");
  dir.write("home/.local/share/applications/steam_440.desktop",
            "[Desktop Entry]\nIcon=steam_icon_tf2\n");
  EXPECT_EQ(autodetect_icon(steam(440), search_in(dir)), "steam_icon_tf2");
  IconSearch no_home = search_in(dir);
  no_home.home.reset();
  EXPECT_EQ(autodetect_icon(steam(440), no_home), "steam_icon_440");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("steam icon autodetected app_id=440 icon=steam_icon_440"));
  EXPECT_THAT(lines[1], HasSubstr("icon=steam_icon_tf2"));
}

// One index serves a whole configuration load. Its answers must be those of
// a fresh search for each entry: directories in search order (the user's
// first, then the system list, a repeated directory adding nothing), a
// match without an icon passed over, one file answering for every program
// it runs, and files that cannot be read (a FIFO, one over the size limit)
// skipped without waiting on them.
TEST(IconIndex, AnswersAsAFreshSearchPerEntryWould) {
  TempDir dir;
  IconSearch s = search_in(dir);
  s.xdg_data_dirs = (dir.path() / "sys1").string() + ":" + (dir.path() / "sys2").string() + ":" +
                    (dir.path() / "sys1").string();
  dir.write("home-data/applications/paint-noicon.desktop", "[Desktop Entry]\nExec=paint\n");
  dir.write("home-data/applications/multi.desktop",
            "[Desktop Entry]\nExec=/opt/tools/draw %f\nExec=sketch\nIcon=home-multi\n");
  dir.write("sys1/applications/paint.desktop", "[Desktop Entry]\nExec=paint\nIcon=sys1-paint\n");
  dir.write("sys1/applications/draw.desktop", "[Desktop Entry]\nExec=draw\nIcon=sys1-draw\n");
  ASSERT_EQ(::mkfifo((dir.path() / "sys1/applications/pipe.desktop").c_str(), 0600), 0);
  dir.write("sys2/applications/paint.desktop", "[Desktop Entry]\nExec=paint\nIcon=sys2-paint\n");
  dir.write("sys2/applications/only.desktop", "[Desktop Entry]\nExec=only\nIcon=sys2-only\n");
  std::string big = "[Desktop Entry]\nExec=huge\nIcon=huge\n#";
  big.resize(kMaxDesktopFileBytes + 1, 'x');
  dir.write("sys2/applications/big.desktop", big);
  const fs::path snaps = dir.path() / "root/var/lib/snapd/desktop/applications";
  dir.write(snaps / "a_noicon.desktop", "[Desktop Entry]\nName=x\n");
  dir.write(snaps / "a_b_c.desktop", "[Desktop Entry]\nIcon=abc\n");
  dir.write("home/.local/share/applications/steam_7.desktop", "[Desktop Entry]\nIcon=seven\n");

  const std::vector<std::pair<api::EntryKind, std::optional<std::string>>> cases = {
      {process("/usr/bin/paint"), "sys1-paint"},  // the user's match has no icon
      {process("draw"), "home-multi"},            // the user's directory comes first
      {process("/bin/sketch"), "home-multi"},     // a second Exec= line of the same file
      {process("only"), "sys2-only"},
      {process("huge"), std::nullopt},  // its only file is over the limit
      {process("nothing"), std::nullopt},
      {process("/usr/bin/paint"), "sys1-paint"},  // asked again: the same answer
      {snap("a"), "abc"},                         // a_noicon is passed over
      {snap("a_b"), "abc"},                       // the same file, a longer prefix
      {snap("a_b_c"), "a_b_c"},
      {snap("b"), "b"},
      {steam(7), "seven"},
      {steam(8), "steam_icon_8"},
      {steam(7), "seven"},
  };
  IconIndex index(s);
  LogCapture log;
  for (const auto& [kind, expected] : cases) {
    EXPECT_EQ(index.autodetect(kind), expected);
    EXPECT_EQ(autodetect_icon(kind, s), expected) << "a fresh search per entry";
  }
  EXPECT_EQ(log.count("process icon autodetected command=/usr/bin/paint icon=sys1-paint"), 4u)
      << "every entry's answer is logged, from the index as from a fresh search";

  // The index read the directories once: a file added afterwards is seen
  // only by the next load's index.
  dir.write("sys1/applications/fresh.desktop", "[Desktop Entry]\nExec=fresh\nIcon=fresh\n");
  EXPECT_EQ(index.autodetect(process("fresh")), std::nullopt);
  EXPECT_EQ(IconIndex(s).autodetect(process("fresh")), "fresh");
}

TEST(OtherKinds, FlatpakIsItsIdTheRestHaveNone) {
  TempDir dir;
  EXPECT_EQ(autodetect_icon({api::FlatpakKind{"org.x.App", {}, {}}}, search_in(dir)), "org.x.App");
  EXPECT_EQ(autodetect_icon({api::VmKind{"q", {}}}, search_in(dir)), std::nullopt);
  EXPECT_EQ(autodetect_icon({api::MediaKind{"m", {}}}, search_in(dir)), std::nullopt);
  EXPECT_EQ(autodetect_icon({api::CustomKind{"c", nullptr}}, search_in(dir)), std::nullopt);
}

}  // namespace
}  // namespace kelvarin_config::icon
