/*
 * Tests the admin record store and the pending-unbond store against real files in a temporary
 * directory. They cover exact TOML bytes, file and directory modes, replacement through a
 * .toml.tmp file, round trips of hostile device names, load errors and their messages, refusal of
 * non-regular files, and the factory-reset sentinel. sample builds a fixed record whose fraction
 * of a second and UTC offset can vary, slurp returns a file's bytes, and mode_of returns the
 * permission bits that the tests compare with 0600 and 0700.
 */
#include "kelvarin_ble/admin.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvarin_ble::admin;
using kelvarin_testsupport::TempDir;
using kelvarin_util::time::LocalDate;
using kelvarin_util::time::LocalDateTime;

// 64 lower-case hex digits, the only token shape load accepts. The tests also check that it never
// shows up in an error message.
const std::string kToken(64, 'a');

// Everything except the device name, the nanoseconds and the offset is fixed, so tests can compare
// whole records and exact file text.
AdminRecord sample(std::string device_name = "Pixel", std::uint32_t nanos = 0,
                   std::int32_t offset = 0) {
  LocalDateTime at;
  at.date = LocalDate{2026, 3, 1};
  at.hour = 10;
  at.minute = 20;
  at.second = 30;
  at.nanos = nanos;
  at.offset_seconds = offset;
  return AdminRecord{"AA:BB:CC:DD:EE:FF", "public", std::move(device_name), at, kToken,
                     AdminRole::Admin};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits. A failed stat is reported, and the zeroed st then gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Two create calls must give different tokens, each exactly 64 lower-case hex digits, the same
// shape the loader demands.
TEST(AdminRecordTest, FreshTokensAreDistinct64HexDigits) {
  auto a = AdminRecord::create("AA:BB:CC:DD:EE:FF", "public", "phone");
  auto b = AdminRecord::create("AA:BB:CC:DD:EE:FF", "public", "phone");
  EXPECT_NE(a.http_token, b.http_token);
  for (const auto& t : {a.http_token, b.http_token}) {
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  EXPECT_EQ(a.role, AdminRole::Admin);
  EXPECT_EQ(a.device_name, "phone");
}

TEST(AdminFileTest, SavedBytesModeAndNoTemporaryFile) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "admin.toml";
  AdminStore store(path);
  // Saving creates both missing parent directories with mode 0700 and the file with 0600, and
  // leaves no .tmp file behind.
  ASSERT_TRUE(store.save(sample()));
  EXPECT_EQ(slurp(path),
            "[admin]\n"
            "identity_address = \"AA:BB:CC:DD:EE:FF\"\n"
            "address_type = \"public\"\n"
            "device_name = \"Pixel\"\n"
            "bonded_at = \"2026-03-01T10:20:30Z\"\n"
            "http_token = \"" + kToken + "\"\n"
            "role = \"admin\"\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "admin.toml.tmp"));

  // A stale temporary file with a wide mode is replaced, and the result is 0600.
  dir.write("a/b/admin.toml.tmp", "junk");
  fs::permissions(dir.path() / "a" / "b" / "admin.toml.tmp", fs::perms::all);
  ::umask(022);
  ASSERT_TRUE(store.save(sample("Other")));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "admin.toml.tmp"));
  auto back = store.load();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->device_name, "Other");
}

TEST(AdminFileTest, BondedAtTextForms) {
  struct Case {
    std::uint32_t nanos;
    std::int32_t offset;
    const char* text;
  };
  // Whole seconds in UTC end in Z. 120'000'000 ns prints as .120 and 5'000 ns as .000005. An
  // offset of 7200 s prints as +02:00 and -19800 s as -05:30.
  for (auto c : {Case{0, 0, "2026-03-01T10:20:30Z"},
                 Case{120'000'000, 7200, "2026-03-01T10:20:30.120+02:00"},
                 Case{5'000, -19800, "2026-03-01T10:20:30.000005-05:30"}}) {
    const auto text = admin_file_text(sample("p", c.nanos, c.offset));
    EXPECT_NE(text.find(std::string("bonded_at = \"") + c.text + "\"\n"), std::string::npos)
        << text;
  }
}

TEST(AdminFileTest, PhoneTextRoundTripsWithoutAddingKeys) {
  TempDir dir;
  AdminStore store(dir.path() / "admin.toml");
  // Holds a quote, a newline, a backslash, a tab, control characters and a table header. Written
  // unescaped, these would add a second http_token key or a new [admin] table.
  const std::string hostile = "a\"\nhttp_token = \"x\\\t\x01\x7f\r[admin]";
  const auto record = sample(hostile);
  ASSERT_TRUE(store.save(record));
  const auto text = slurp(store.path());
  // One line per key: the name cannot open a line of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;
  auto back = store.load();
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(*back);
  // The name comes back byte for byte, and the token stays the real one rather than the injected
  // "x".
  EXPECT_EQ((*back)->device_name, hostile);
  EXPECT_EQ((*back)->http_token, kToken);
  EXPECT_EQ(**back, record);
}

TEST(AdminFileTest, LoadAcceptsExtraKeysAndConvertsOffsets) {
  TempDir dir;
  // An unknown top-level key and an unknown key inside [admin] are both ignored.
  dir.write("admin.toml",
            "note = 1\n[admin]\nidentity_address = \"AA:BB:CC:DD:EE:FF\"\naddress_type = "
            "\"public\"\ndevice_name = \"P\"\nbonded_at = \"2026-03-01T12:20:30+02:00\"\n"
            "http_token = \"" + kToken + "\"\nrole = \"admin\"\nextra = true\n");
  auto loaded = AdminStore(dir.path() / "admin.toml").load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->bonded_at, sample().bonded_at);  // the same instant
  // The loaded offset is the machine's current one, so the stored +02:00 is converted rather than
  // kept.
  EXPECT_EQ((*loaded)->bonded_at.offset_seconds, kelvarin_util::time::now().offset_seconds);
  // A missing file is not an error: load yields an empty optional.
  EXPECT_FALSE(AdminStore(dir.path() / "missing.toml").load().value());
}

TEST(AdminFileTest, LoadErrors) {
  const std::string good_head =
      "[admin]\nidentity_address = \"AA:BB:CC:DD:EE:FF\"\naddress_type = \"public\"\n"
      "device_name = \"P\"\nhttp_token = \"" + kToken + "\"\n";
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // part of the message
  };
  // Each case must fail with Kind::Toml and a message containing the given part. The duplicate-key
  // case repeats device_name, and the date-time case uses an unquoted TOML date-time, which is
  // refused because bonded_at must be a string.
  const std::vector<Case> cases = {
      {"empty file", "", "admin record TOML error: missing field `admin`"},
      {"other role", good_head + "bonded_at = \"2026-03-01T10:20:30Z\"\nrole = \"owner\"\n",
       "unknown variant for field `role`"},
      {"missing role", good_head + "bonded_at = \"2026-03-01T10:20:30Z\"\n",
       "missing field `role`"},
      {"missing token",
       "[admin]\nidentity_address = \"A\"\naddress_type = \"public\"\ndevice_name = \"P\"\n"
       "bonded_at = \"2026-03-01T10:20:30Z\"\nrole = \"admin\"\n",
       "missing field `http_token`"},
      {"date-time value", good_head + "bonded_at = 2026-03-01T10:20:30Z\nrole = \"admin\"\n",
       "invalid type: a date-time, expected a string for field `bonded_at`"},
      {"not a date", good_head + "bonded_at = \"yesterday\"\nrole = \"admin\"\n",
       "expected an RFC 3339 formatted date and time string"},
      {"admin not a table", "admin = [1, 2]\n", "expected struct AdminRecord"},
      {"duplicate key", good_head + "device_name = \"Q\"\n", "admin record TOML error: "},
      {"non-UTF-8", std::string("[admin]\ndevice_name = \"\xff\"\n"),
       "admin record TOML error: non-UTF-8 admin record: "},
  };
  // Only a token of the shape the daemon makes is a bearer token: anything else (typed by
  // hand, cut short) would let a guessable text into the HTTP API.
  const std::string tail = "bonded_at = \"2026-03-01T10:20:30Z\"\nrole = \"admin\"\n";
  const std::string head =
      "[admin]\nidentity_address = \"AA:BB:CC:DD:EE:FF\"\naddress_type = \"public\"\n"
      "device_name = \"P\"\n";
  // The whole message is fixed. http_token is the fifth line, and column 14 is the opening quote
  // of its value.
  const std::string token_error =
      "admin record TOML error: invalid value for field `http_token`: expected 64 lower-case "
      "hexadecimal digits at line 5 column 14";
  // Too short, empty, too long, upper case, a non-hex letter and a trailing space are all refused
  // with the same text.
  for (const std::string& token :
       {std::string("abc"), std::string(""), std::string(63, 'a'), std::string(65, 'a'),
        std::string(64, 'A'), std::string(63, 'a') + "g", std::string(63, 'a') + " "}) {
    TempDir dir;
    dir.write("admin.toml", head + "http_token = \"" + token + "\"\n" + tail);
    auto loaded = AdminStore(dir.path() / "admin.toml").load();
    ASSERT_FALSE(loaded) << token;
    EXPECT_EQ(loaded.error().message(), token_error) << token;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("admin.toml", c.content);
    auto loaded = AdminStore(dir.path() / "admin.toml").load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, AdminStoreError::Kind::Toml);
    EXPECT_NE(loaded.error().message().find(c.expected), std::string::npos)
        << loaded.error().message();
    // The token is never repeated in an error text.
    EXPECT_EQ(loaded.error().message().find(kToken), std::string::npos);
  }
  TempDir dir;
  // A directory at the record path gives an Io error carrying the OS text and error number.
  fs::create_directory(dir.path() / "admin.toml");
  auto io = AdminStore(dir.path() / "admin.toml").load();
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, AdminStoreError::Kind::Io);
  EXPECT_EQ(io.error().message(), "admin record I/O error: Is a directory (os error 21)");
}

// Only a regular file is read: a FIFO (which would hold the open until a writer came), a
// device or a symbolic link at the record path is refused at once with a clear error.
TEST(AdminFileTest, LoadRefusesWhatIsNoRegularFileWithoutWaiting) {
  TempDir dir;
  AdminStore good(dir.path() / "good.toml");
  ASSERT_TRUE(good.save(sample()));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.toml").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "good.toml", dir.path() / "link.toml");
  struct Case {
    fs::path path;
    std::string what;
  };
  for (const auto& c : {Case{dir.path() / "fifo.toml", "a FIFO"},
                        Case{"/dev/zero", "a character device"},
                        Case{dir.path() / "link.toml", "a symbolic link"}}) {
    // The one-second bound is what fails if the loader blocks while opening the FIFO.
    const auto started = std::chrono::steady_clock::now();
    auto loaded = AdminStore(c.path).load();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().kind, AdminStoreError::Kind::Io);
    EXPECT_EQ(loaded.error().message(), "admin record I/O error: \"" + c.path.string() + "\" is " +
                                            c.what + ", not a regular file");
    // The pending list is read the same way.
    EXPECT_FALSE(PendingUnbondStore(c.path).list()) << c.path;
  }
  // The refusals did not touch the link's target: good.toml still loads.
  EXPECT_TRUE(good.load().value().has_value());
}

TEST(AdminFileTest, SaveFailsUnderARegularFileAndKeepsTheOldRecord) {
  TempDir dir;
  const auto blocker = dir.write("plain", "x");
  // A regular file where a directory is needed makes save fail with the OS "Not a directory" error
  // before anything is written.
  auto failed = AdminStore(blocker / "sub" / "admin.toml").save(sample());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AdminStoreError::Kind::Io);
  EXPECT_EQ(failed.error().message(), "admin record I/O error: Not a directory (os error 20)");

  // The temporary path is a symbolic link: it is not followed, the record stays.
  AdminStore store(dir.path() / "admin.toml");
  ASSERT_TRUE(store.save(sample("First")));
  fs::create_symlink(dir.path() / "target", dir.path() / "admin.toml.tmp");
  auto refused = store.save(sample("Second"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AdminStoreError::Kind::Io);
  // Had save followed the link, it would have created target. The target's absence and the kept
  // "First" record show the failed save wrote nothing.
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
  EXPECT_EQ(store.load().value()->device_name, "First");
}

TEST(AdminPathsTest, TemporaryAndPendingPaths) {
  // The temporary name is the record's stem plus ".toml.tmp" whatever the extension, so admin,
  // admin.toml and admin.conf all give admin.toml.tmp, and .admin keeps its whole name.
  // pending_unbond_path puts ble-pending-unbond.toml in the record's directory, with no directory
  // for a bare name.
  EXPECT_EQ(temporary_path("/d/admin.toml"), fs::path("/d/admin.toml.tmp"));
  EXPECT_EQ(temporary_path("/d/admin"), fs::path("/d/admin.toml.tmp"));
  EXPECT_EQ(temporary_path("/d/admin.conf"), fs::path("/d/admin.toml.tmp"));
  EXPECT_EQ(temporary_path("/d/.admin"), fs::path("/d/.admin.toml.tmp"));
  EXPECT_EQ(temporary_path("/d/ble-pending-unbond.toml"), fs::path("/d/ble-pending-unbond.toml.tmp"));
  EXPECT_EQ(pending_unbond_path("/var/lib/k/admin.toml"),
            fs::path("/var/lib/k/ble-pending-unbond.toml"));
  EXPECT_EQ(pending_unbond_path("admin.toml"), fs::path("ble-pending-unbond.toml"));
}

TEST(AdminJsonTest, KeysInAscendingOrder) {
  // nlohmann::json's default object type is a sorted map, so dump writes the keys in ascending
  // order.
  EXPECT_EQ(admin_record_json(sample()).dump(),
            "{\"address_type\":\"public\",\"bonded_at\":\"2026-03-01T10:20:30Z\","
            "\"device_name\":\"Pixel\",\"http_token\":\"" + kToken +
                "\",\"identity_address\":\"AA:BB:CC:DD:EE:FF\",\"role\":\"admin\"}");
}

// An empty list and a single entry are written inline. Three entries go one per line, indented by
// four spaces, each followed by a comma.
TEST(PendingUnbondTest, ExactBytesOfOneAndThree) {
  EXPECT_EQ(pending_file_text({}), "addresses = []\n");
  EXPECT_EQ(pending_file_text({"AA:BB:CC:DD:EE:01"}), "addresses = [\"AA:BB:CC:DD:EE:01\"]\n");
  EXPECT_EQ(pending_file_text({"A1", "B2", "C3"}),
            "addresses = [\n    \"A1\",\n    \"B2\",\n    \"C3\",\n]\n");
}

TEST(PendingUnbondTest, AddRemoveAndWriteOnlyOnChange) {
  TempDir dir;
  PendingUnbondStore store(dir.path() / "x" / "ble-pending-unbond.toml");
  EXPECT_TRUE(store.list().value().empty());
  ASSERT_TRUE(store.remove("AA"));  // no file: nothing is created
  EXPECT_FALSE(fs::exists(store.path()));

  ASSERT_TRUE(store.add("AA:01"));
  EXPECT_EQ(slurp(store.path()), "addresses = [\"AA:01\"]\n");
  EXPECT_EQ(mode_of(store.path()), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "x"), 0700u);

  // An unchanged list is not rewritten: a marker inode stays the same.
  struct stat before {};
  ::stat(store.path().c_str(), &before);
  // Adding an address that is already listed and removing one that was never listed both leave the
  // file alone.
  ASSERT_TRUE(store.add("AA:01"));
  ASSERT_TRUE(store.remove("BB:02"));
  struct stat after {};
  ::stat(store.path().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  ASSERT_TRUE(store.add("aa:01"));  // letter case counts
  ASSERT_TRUE(store.add("CC:03"));
  // Entries keep their insertion order.
  EXPECT_EQ(store.list().value(), (std::vector<std::string>{"AA:01", "aa:01", "CC:03"}));
  EXPECT_EQ(slurp(store.path()), "addresses = [\n    \"AA:01\",\n    \"aa:01\",\n    \"CC:03\",\n]\n");
  EXPECT_FALSE(fs::exists(dir.path() / "x" / "ble-pending-unbond.toml.tmp"));

  ASSERT_TRUE(store.remove("aa:01"));
  EXPECT_EQ(store.list().value(), (std::vector<std::string>{"AA:01", "CC:03"}));
  ASSERT_TRUE(store.remove("AA:01"));
  // Removing the last entry deletes the file instead of writing an empty list.
  ASSERT_TRUE(store.remove("CC:03"));
  EXPECT_FALSE(fs::exists(store.path()));
}

TEST(PendingUnbondTest, UnreadableListBlocksChanges) {
  TempDir dir;
  // A string where the list should be is a Toml error. Both add and remove refuse to touch the
  // file, so its content is kept byte for byte.
  const auto path = dir.write("ble-pending-unbond.toml", "addresses = \"AA\"\n");
  PendingUnbondStore store(path);
  auto added = store.add("BB");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, AdminStoreError::Kind::Toml);
  EXPECT_FALSE(store.remove("AA"));
  EXPECT_EQ(slurp(path), "addresses = \"AA\"\n");
  // Invalid UTF-8 inside the list is reported with its own message prefix.
  dir.write("ble-pending-unbond.toml", std::string("addresses = [\"\xfe\"]\n"));
  auto bad = store.list();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("non-UTF-8 pending-unbond file: "), std::string::npos);
  // A file without an addresses key reads as an empty list.
  dir.write("ble-pending-unbond.toml", "other = 1\n");
  EXPECT_TRUE(store.list().value().empty());

  const auto blocker = dir.write("plain", "x");
  // As with the record store, a regular file on the parent path gives an Io error.
  auto failed = PendingUnbondStore(blocker / "list.toml").add("AA");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AdminStoreError::Kind::Io);
}

TEST(ResetSentinelTest, ConsumesFilesOnly) {
  kelvarin_testsupport::LogCapture logs;
  TempDir dir;
  // A missing path or a dangling symlink is not a sentinel, and neither is logged.
  EXPECT_FALSE(check_reset_sentinel(dir.path() / "missing"));
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_FALSE(check_reset_sentinel(dir.path() / "dangling"));
  EXPECT_EQ(logs.count("Factory-reset sentinel"), 0u);

  const auto file = dir.write(".factory-reset-ble", "");
  // A regular file starts a reset and is removed, so the reset happens once.
  EXPECT_TRUE(check_reset_sentinel(file));
  EXPECT_FALSE(fs::exists(file));

  fs::create_directory(dir.path() / "d");
  // A directory cannot be removed as a file: the reset is skipped, a warning is logged and the
  // directory stays.
  EXPECT_FALSE(check_reset_sentinel(dir.path() / "d"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "d"));
  EXPECT_TRUE(logs.contains(
      "warning [kelvarin_ble::admin] Factory-reset sentinel present but could not be removed; "
      "skipping reset path="));

  // A FIFO is no sentinel: no reset, and it stays where it is.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(check_reset_sentinel(fifo));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(logs.contains("error=not a regular file (a FIFO)"));
}

}  // namespace
