/*
 * Tests the Linux browser helpers: name sanitizing and profile paths under a Chrome flatpak config
 * directory, the policy JSON built from a BrowserSpec, and the Chrome flags chosen per mode. It
 * also covers the flatpak argv with its inline bash script, writing the policy file below a root
 * while refusing symlinks, and wiping a profile directory. Filesystem tests build trees in a
 * TempDir, plant links into a second TempDir and check that the outside tree is unchanged. One
 * test needs root and runs the generated command line in a private mount namespace. The wipe tests
 * also cover a very deep tree with few spare descriptors and a small stack.
 */
#include "kelvarin_host_linux/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>

#include "kelvarin_host_linux/command.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace {

namespace browser = kelvarin_host_linux::browser;
namespace fs = std::filesystem;
using kelvarin_api::types::BrowserMode;
using kelvarin_host_api::traits::BrowserSpec;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::read_file;
using kelvarin_testsupport::TempDir;
using kelvarin_testsupport::write_file;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// Relative to the root passed to user_data_dir, write_policy_file and wipe_profile_dir.
const std::string kProfiles = ".var/app/com.google.Chrome/config/google-chrome";
const std::string kPolicies = ".var/app/com.google.Chrome/config/kelvarin-policies";

// profile_id is set equal to entry_id, so either one may name files; every other field keeps its
// default.
BrowserSpec spec_for(std::string id) {
  BrowserSpec spec;
  spec.entry_id = std::move(id);
  spec.profile_id = spec.entry_id;
  return spec;
}

// ---------------------------------------------------------------------------------------------
// Names and arguments

TEST(BrowserNames, SanitizeKeepsOnlyPortableCharacters) {
  // In these cases letters, digits, '-', '.' and '_' are kept and everything else becomes '_', one
  // per multi-byte character rather than one per byte. No '/' survives, so "../x" stays a single
  // name. "", "." and ".." become "entry" because they would name no directory, the current one or
  // the parent; "..." is an ordinary name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"game-1.v2_x", "game-1.v2_x"},
      {"my game", "my_game"},
      {"a/b\\c", "a_b_c"},
      {"../x", ".._x"},
      {"Ünïcode", "_n_code"},         // two-byte characters: one "_" each
      {"\xF0\x9F\x98\x80ok", "_ok"},  // a four-byte character
      {"tab\there", "tab_here"},
      {"", "entry"},
      {".", "entry"},
      {"..", "entry"},
      {"...", "..."},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(browser::sanitize_filename(input), expected) << "input: " << input;
}

// The directory comes from profile_id, not entry_id. Sanitizing means ".." and "" cannot step out
// of or collapse onto the profiles directory.
TEST(BrowserNames, ProfileDirectoryIsTheSanitizedIdBelowTheProfiles) {
  auto spec = spec_for("paint");
  spec.profile_id = "kid one";
  EXPECT_EQ(browser::user_data_dir("/home/kid", spec),
            fs::path("/home/kid") / kProfiles / "kid_one");
  spec.profile_id = "..";
  EXPECT_EQ(browser::user_data_dir("/home/kid", spec), fs::path("/home/kid") / kProfiles / "entry");
  spec.profile_id = "";
  EXPECT_EQ(browser::user_data_dir("/home/kid", spec), fs::path("/home/kid") / kProfiles / "entry");
}

// Keys come out in sorted order, indented by two spaces; an empty spec is exactly "{}". Any allow
// list puts "*" first in the block list, so everything not allowed is blocked. Quotes are escaped
// and non-ASCII text is written as is.
TEST(BrowserPolicy, BytesOfEveryShape) {
  struct Case {
    std::string name;
    BrowserSpec spec;
    std::string bytes;
  };
  // Builds a spec for "x" and lets each case change only the fields it tests.
  auto with = [](auto change) {
    auto spec = spec_for("x");
    change(spec);
    return spec;
  };
  const std::vector<Case> cases = {
      {"nothing", spec_for("x"), "{}"},
      {"allow list: everything else blocked, \"*\" first", with([](BrowserSpec& s) {
         s.url_allowlist = {"https://school.example/*", "kids.example"};
         s.url_blocklist = {"kids.example/chat"};
       }),
       "{\n"
       "  \"URLAllowlist\": [\n"
       "    \"https://school.example/*\",\n"
       "    \"kids.example\"\n"
       "  ],\n"
       "  \"URLBlocklist\": [\n"
       "    \"*\",\n"
       "    \"kids.example/chat\"\n"
       "  ]\n"
       "}"},
      {"block list alone", with([](BrowserSpec& s) {
         s.url_blocklist = {"a.example", "b\"q"};
       }),
       "{\n"
       "  \"URLBlocklist\": [\n"
       "    \"a.example\",\n"
       "    \"b\\\"q\"\n"
       "  ]\n"
       "}"},
      {"the three lock-downs in order", with([](BrowserSpec& s) {
         s.disable_incognito = true;
         s.disable_extensions = true;
         s.disable_dev_tools = true;
       }),
       "{\n"
       "  \"DeveloperToolsAvailability\": 2,\n"
       "  \"ExtensionInstallBlocklist\": [\n"
       "    \"*\"\n"
       "  ],\n"
       "  \"IncognitoModeAvailability\": 1\n"
       "}"},
      {"one lock-down and an allow list", with([](BrowserSpec& s) {
         s.disable_incognito = true;
         s.url_allowlist = {"ü.example"};
       }),
       "{\n"
       "  \"IncognitoModeAvailability\": 1,\n"
       "  \"URLAllowlist\": [\n"
       "    \"ü.example\"\n"
       "  ],\n"
       "  \"URLBlocklist\": [\n"
       "    \"*\"\n"
       "  ]\n"
       "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::policy_json(c.spec), c.bytes) << c.name;
}

// --user-data-dir always comes first when a profile is given. Windowed passes the URL as a plain
// argument, while kiosk and app both use --app=URL. Kiosk or app without a URL falls back to a
// normal window and warns once.
TEST(BrowserFlags, StartPageByModeAfterTheProfile) {
  const fs::path profile = "/r/" + kProfiles + "/kid";
  struct Case {
    BrowserMode mode;
    std::optional<std::string> url;
    std::vector<std::string> flags;
    bool warned;
  };
  const std::vector<Case> cases = {
      {BrowserMode::Windowed,
       "https://a.example/",
       {"--user-data-dir=" + profile.string(), "https://a.example/"},
       false},
      {BrowserMode::Windowed, std::nullopt, {"--user-data-dir=" + profile.string()}, false},
      {BrowserMode::Kiosk,
       "https://a.example/",
       {"--user-data-dir=" + profile.string(), "--app=https://a.example/"},
       false},
      {BrowserMode::App,
       "https://a.example/",
       {"--user-data-dir=" + profile.string(), "--app=https://a.example/"},
       false},
      {BrowserMode::Kiosk, std::nullopt, {"--user-data-dir=" + profile.string()}, true},
      {BrowserMode::App, std::nullopt, {"--user-data-dir=" + profile.string()}, true},
  };
  for (const auto& c : cases) {
    auto spec = spec_for("paint");
    spec.mode = c.mode;
    spec.start_url = c.url;
    // A fresh capture for each case, so the warning count belongs to that case alone.
    LogCapture log;
    EXPECT_EQ(browser::chrome_flags(spec, profile), c.flags);
    EXPECT_EQ(log.count("warning [kelvarin_host_linux::browser] browser.mode is kiosk/app but no "
                        "start_url; launching a normal window policy_id=paint"),
              c.warned ? 1u : 0u);
  }
  auto spec = spec_for("paint");
  spec.mode = BrowserMode::Windowed;
  spec.start_url = "x.example";
  // With no profile directory only the URL is passed.
  EXPECT_THAT(browser::chrome_flags(spec, std::nullopt), ElementsAre("x.example"));
}

// The script's length is pinned, so any edit to its text fails here as well. The script creates
// the managed policy directory, links $KELVARIN_POLICY into it and execs chrome with "$@". In the
// argv the policy variable comes first, then the other variables in name order (ALPHA before ZED,
// though ZED was given first), then the app id, "-c", the script, and "bash" as $0 before the
// arguments.
TEST(BrowserFlatpak, ArgvCarriesThePolicyAsAVariableAndTheScriptPinned) {
  const std::string script =
      "mkdir -p /etc/opt/chrome/policies/managed; ln -sf \"$KELVARIN_POLICY\" "
      "/etc/opt/chrome/policies/managed/kelvarin.json; exec /app/bin/chrome \"$@\"";
  ASSERT_EQ(script.size(), 142u);
  EXPECT_EQ(browser::flatpak_script(), script);
  const kelvarin_host_linux::process::Environment env = {{"ZED", "z z"}, {"ALPHA", "1"}};
  // Spaces and quotes stay inside single argv elements, with no quoting added, because each
  // element is passed on as one argument.
  EXPECT_THAT(
      browser::chrome_flatpak_argv("com.google.Chrome", "/h/it's policy.json", env,
                                   {"--app=x", "a b"}),
      ElementsAre("flatpak", "run", "--command=bash", "--env=KELVARIN_POLICY=/h/it's policy.json",
                  "--env=ALPHA=1", "--env=ZED=z z", "com.google.Chrome", "-c", script, "bash",
                  "--app=x", "a b"));
  EXPECT_THAT(browser::chrome_flatpak_argv("com.google.Chrome", "/p.json", {}, {}),
              ElementsAre("flatpak", "run", "--command=bash", "--env=KELVARIN_POLICY=/p.json",
                          "com.google.Chrome", "-c", script, "bash"));
}

// ---------------------------------------------------------------------------------------------
// The policy file

mode_t current_umask() {
  // The umask can only be read by setting it, so it is set to a temporary value and put straight
  // back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// "my game/1" sanitizes to my_game_1.json under kPolicies. The created directory's mode is 0777
// less the umask. A second write replaces the contents and leaves no temporary file beside it.
TEST(BrowserPolicyFile, IsWrittenBelowTheRootAndReplacedOnEveryLaunch) {
  TempDir root;
  auto spec = spec_for("my game/1");
  spec.disable_dev_tools = true;
  auto path = browser::write_policy_file(root.path(), spec);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, root.path() / kPolicies / "my_game_1.json");
  EXPECT_EQ(read_file(*path), browser::policy_json(spec));
  struct stat st {};
  ASSERT_EQ(::stat((root.path() / kPolicies).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~current_umask());

  spec.disable_dev_tools = false;
  ASSERT_TRUE(browser::write_policy_file(root.path(), spec).has_value());
  EXPECT_EQ(read_file(*path), "{}");
  // Nothing but the policy is left in the directory (no temporary file).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root.path() / kPolicies))
    names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ElementsAre("my_game_1.json"));
}

// Each case turns one component on the way into a symlink to a directory outside, or makes the
// policy file itself a link to an outside file. The write must fail with ELOOP, create nothing in
// the target directory and leave the target file's contents alone.
TEST(BrowserPolicyFile, LinksAndStrangersOnTheWayAreRefusedAndNothingOutsideIsTouched) {
  struct Case {
    std::string name;
    std::string planted;  // relative to the root
    bool directory_target;
    int error;
  };
  const std::vector<Case> cases = {
      {"the policy file is a link", kPolicies + "/game.json", false, ELOOP},
      {"the policy directory is a link", kPolicies, true, ELOOP},
      {"a directory on the way is a link", ".var/app", true, ELOOP},
      {"the root's first directory is a link", ".var", true, ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    TempDir outside;
    const auto target = outside.path() / "target";
    if (c.directory_target)
      fs::create_directories(target);
    else
      write_file(target, "precious");
    const auto planted = root.path() / c.planted;
    // Only the planted component is a link; the real directories above it are created first.
    fs::create_directories(planted.parent_path());
    fs::create_symlink(target, planted);

    auto written = browser::write_policy_file(root.path(), spec_for("game"));
    ASSERT_FALSE(written.has_value());
    // The error's value is the errno.
    EXPECT_EQ(written.error().value(), c.error) << written.error().message();
    if (c.directory_target)
      EXPECT_TRUE(fs::is_empty(target)) << "nothing is made outside the root";
    else
      EXPECT_EQ(read_file(target), "precious");
  }
  {
    TempDir root;
    // A directory where the policy file belongs gives EISDIR and is not replaced.
    fs::create_directories(root.path() / kPolicies / "game.json");
    auto written = browser::write_policy_file(root.path(), spec_for("game"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().value(), EISDIR);
  }
  {
    TempDir root;
    // A plain file where a directory belongs gives ENOTDIR.
    write_file(root.path() / ".var/app/com.google.Chrome/config", "a file, not a directory");
    auto written = browser::write_policy_file(root.path(), spec_for("game"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().value(), ENOTDIR);
  }
  {
    // A missing root is not created; the write fails with ENOENT.
    auto written = browser::write_policy_file("/nonexistent-browser-root", spec_for("game"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().value(), ENOENT);
  }
}

// The flatpak stand-in: runs the command line's bash script the way the sandbox would, in a
// private mount namespace whose root is a tmpfs holding /usr, an empty /etc/opt, a stand-in
// /app/bin/chrome and the policy directory at its own path.
TEST(BrowserFlatpak, ScriptLinksThePolicyAndPassesArgumentsIntact) {
  // unshare --mount, mount and chroot all need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a private mount namespace";
  TempDir dir;
  auto spec = spec_for("paint");
  spec.url_blocklist = {"chat.example"};
  fs::create_directories(dir.path() / "home");
  // The policy's parent directory is later bind-mounted at the same absolute path inside, so the
  // link the script makes still resolves.
  const auto policy = browser::write_policy_file(dir.path() / "home", spec);
  ASSERT_TRUE(policy.has_value()) << policy.error().message();
  const auto argv = browser::chrome_flatpak_argv("com.google.Chrome", *policy, {{"KID", "yes"}},
                                                 {"--app=https://a.example/", "a b", "$(id)"});

  // What flatpak does with that command line: --command names the program, --env sets the
  // sandbox's variables, and what follows the app id are the program's arguments.
  std::vector<std::string> inside = {"PATH=/usr/bin:/bin"};
  std::string program;
  std::size_t app = 0;
  // Index 2 skips "flatpak run". --command and --env options are gathered until the first other
  // argument, which is the app id. After the app id come the program's arguments: "-c", the
  // script, "bash" and the launch arguments.
  for (std::size_t i = 2; i < argv.size(); ++i) {
    if (argv[i].starts_with("--command=")) {
      program = argv[i].substr(10);
    } else if (argv[i].starts_with("--env=")) {
      inside.push_back(argv[i].substr(6));
    } else {
      app = i;
      break;
    }
  }
  ASSERT_EQ(program, "bash");
  ASSERT_EQ(argv[app], "com.google.Chrome");
  inside.push_back("/bin/" + program);
  // Iterator arithmetic wants a signed offset, hence the cast.
  inside.insert(inside.end(), argv.begin() + static_cast<long>(app) + 1, argv.end());

  // The script mounts a tmpfs over the new root inside the private namespace and binds /usr, with
  // bin, lib and lib64 linking into it. /etc/opt is left empty, so the flatpak script's mkdir -p
  // must create the managed policy directory. The /app/bin/chrome it writes prints each argument,
  // the link target, the policy contents and KID. `env -i` leaves only PATH and the --env values
  // set.
  const auto setup = dir.write("setup.sh", R"SH(set -e
R="$1"; POLICY_DIR="$2"; shift 2
mount -t tmpfs none "$R"
mkdir -p "$R/usr" "$R/etc/opt" "$R/app/bin" "$R$POLICY_DIR"
mount --rbind /usr "$R/usr"
ln -s usr/bin "$R/bin"; ln -s usr/lib "$R/lib"; ln -s usr/lib64 "$R/lib64"
mount --bind "$POLICY_DIR" "$R$POLICY_DIR"
cat > "$R/app/bin/chrome" <<'EOF'
#!/bin/bash
printf 'arg=<%s>\n' "$@"
printf 'link=%s\n' "$(readlink /etc/opt/chrome/policies/managed/kelvarin.json)"
printf 'policy=%s\n' "$(cat /etc/opt/chrome/policies/managed/kelvarin.json)"
printf 'KID=%s\n' "$KID"
EOF
chmod +x "$R/app/bin/chrome"
exec chroot "$R" /usr/bin/env -i "$@"
)SH");
  fs::create_directories(dir.path() / "root");
  // Private propagation keeps the tmpfs and bind mounts from reaching the host's mount table.
  std::vector<std::string> command = {"unshare",
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "bash",
                                      setup.string(),
                                      (dir.path() / "root").string(),
                                      policy->parent_path().string()};
  command.insert(command.end(), inside.begin(), inside.end());
  // The whole run gets 60 seconds.
  auto ran = kelvarin_host_linux::command::run(command, {{"PATH", "/usr/sbin:/usr/bin:/bin"}},
                                               std::chrono::seconds(60));
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  ASSERT_TRUE(ran->success()) << ran->err;
  // Each argument arrives intact as one argument and "$(id)" is not expanded. The link points at
  // the policy's host path, and the contents and KID come through unchanged.
  EXPECT_EQ(ran->out,
            "arg=<--app=https://a.example/>\n"
            "arg=<a b>\n"
            "arg=<$(id)>\n"
            "link=" +
                policy->string() +
                "\n"
                "policy=" +
                browser::policy_json(spec) +
                "\n"
                "KID=yes\n");
}

// ---------------------------------------------------------------------------------------------
// Wiping a profile

TEST(BrowserWipe, RemovesTheWholeProfileAndOnlyUnlinksLinksInside) {
  // The profile holds nested files, an empty directory, a link to an outside directory and a link
  // to an outside file. The wipe must remove the links themselves, never their targets, and leave
  // the sibling profile alone.
  TempDir root;
  TempDir outside;
  write_file(outside.path() / "keep/file", "outside");
  const auto profile = root.path() / kProfiles / "kid";
  write_file(profile / "Default/Cookies", "c");
  write_file(profile / "Default/Cache/data_0", "d");
  write_file(profile / "Local State", "s");
  fs::create_directories(profile / "empty");
  fs::create_symlink(outside.path() / "keep", profile / "Default/escape");
  fs::create_symlink(outside.path() / "keep/file", profile / "file-link");
  // Another profile next to it stays.
  write_file(root.path() / kProfiles / "other/Local State", "other");

  LogCapture log;
  browser::wipe_profile_dir(root.path(), profile);
  // symlink_status, so even a leftover dangling link at the profile path would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
  EXPECT_EQ(read_file(outside.path() / "keep/file"), "outside");
  EXPECT_EQ(read_file(root.path() / kProfiles / "other/Local State"), "other");
  EXPECT_EQ(log.count("info [kelvarin_host_linux::browser] Wiped browser profile dir=" +
                      profile.string()),
            1u);
  EXPECT_EQ(log.count("Failed to wipe"), 0u);
}

// A profile can be made as deep as a program cares to: the wipe must neither run out of
// descriptors nor of stack. It runs here with few descriptors to spare and on a thread with a
// small stack.
TEST(BrowserWipe, RemovesAProfileFiftyThousandLevelsDeep) {
  // Levels are made with mkdirat and openat relative to the previous descriptor, so no full path
  // of 50000 components is ever built, and at most two descriptors are open at once. Every 5000
  // levels get a file, a link out and a side directory.
  TempDir root;
  TempDir outside;
  write_file(outside.path() / "keep", "outside");
  const auto profile = root.path() / kProfiles / "kid";
  fs::create_directories(profile);
  constexpr int kDepth = 50'000;
  {
    int dir = ::open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int level = 0; level < kDepth; ++level) {
      if (level % 5000 == 0) {
        // Files, a link out and a side directory along the way.
        const int file = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
        ASSERT_EQ(::symlinkat(outside.path().c_str(), dir, "out"), 0);
        ASSERT_EQ(::mkdirat(dir, "side", 0700), 0);
      }
      ASSERT_EQ(::mkdirat(dir, "d", 0700), 0) << level;
      const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(next, 0);
      ::close(dir);
      dir = next;
    }
    ::close(dir);
  }

  // The limit is set to the highest open descriptor plus 16, so a wipe cannot hold one descriptor
  // per level; the old limit is restored afterwards.
  rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  LogCapture log;
  struct Job {
    fs::path root;
    fs::path profile;
  } job{root.path(), profile};
  // A 256 KiB stack, which recursing once per level through 50000 levels would be likely to
  // exceed. pthread is used directly because std::thread cannot set a stack size.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  browser::wipe_profile_dir(j->root, j->profile);
                  return nullptr;
                },
                &job),
            0);
  // Joined before `job` goes out of scope, since the thread reads it by pointer.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  EXPECT_EQ(log.count("Failed to wipe"), 0u) << testing::PrintToString(log.lines());
  EXPECT_EQ(log.count("Wiped browser profile dir=" + profile.string()), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
  EXPECT_EQ(read_file(outside.path() / "keep"), "outside");
}

// A missing profile logs nothing, whether or not the profiles directory exists.
TEST(BrowserWipe, AMissingProfileLogsNothing) {
  TempDir root;
  LogCapture log;
  browser::wipe_profile_dir(root.path(), root.path() / kProfiles / "never");
  fs::create_directories(root.path() / kProfiles);
  browser::wipe_profile_dir(root.path(), root.path() / kProfiles / "never");
  EXPECT_THAT(log.lines(), ElementsAre());
}

// Each case replaces one directory on the way with a link to an outside copy of that place. For
// ".var/app/com.google.Chrome", `below` is "config/google-chrome/kid", so the outside profile sits
// exactly where the link would lead. The wipe must refuse with ELOOP and leave that copy intact.
TEST(BrowserWipe, ALinkOnTheWayRefusesTheWipe) {
  struct Case {
    std::string name;
    std::string link;  // relative to the root; points at the outside copy of the same place
  };
  const std::vector<Case> cases = {
      {"the profiles directory is a link", kProfiles},
      {"the profile itself is a link", kProfiles + "/kid"},
      {"a directory further up is a link", ".var/app/com.google.Chrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    TempDir outside;
    // The outside tree looks like what the link stands for, with a profile in it.
    const std::string below = fs::path(kProfiles + "/kid").lexically_relative(c.link).string();
    const auto outside_profile = (outside.path() / "target" / below).lexically_normal();
    write_file(outside_profile / "Default/Cookies", "outside");
    const auto link = root.path() / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(outside.path() / "target", link);

    LogCapture log;
    const auto profile = root.path() / kProfiles / "kid";
    browser::wipe_profile_dir(root.path(), profile);
    EXPECT_EQ(read_file(outside_profile / "Default/Cookies"), "outside");
    EXPECT_EQ(log.count("warning [kelvarin_host_linux::browser] Failed to wipe browser profile "
                        "error=Too many levels of symbolic links (os error 40) dir=" +
                        profile.string()),
              1u)
        << testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("Wiped browser profile"), 0u);
  }
}

// Two refusals, each with a warning: a directory outside the root, and a path with six ".."
// against the five components of kProfiles, which climbs one level above the root. The root itself
// must survive.
TEST(BrowserWipe, ADirectoryOutsideTheRootIsLeftAlone) {
  TempDir root;
  TempDir outside;
  write_file(outside.path() / "x", "outside");
  LogCapture log;
  browser::wipe_profile_dir(root.path(), outside.path());
  browser::wipe_profile_dir(root.path(), root.path() / kProfiles / "../../../../../..");
  EXPECT_EQ(read_file(outside.path() / "x"), "outside");
  EXPECT_TRUE(fs::exists(root.path()));
  EXPECT_EQ(log.count("Failed to wipe browser profile"), 2u);
}

}  // namespace
