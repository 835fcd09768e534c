/*
 * Tests the helper's pure text layer, with no system access: every check compares strings.
 * parse_rule turns a rule string into either the "any" flag or a list of networks. build_ruleset
 * turns a Filter and a cgroup path into an nft script. parse_request reads the daemon's argument
 * list into an ApplyProcess or ApplyCgroup variant. The tests also cover the path and scope-name
 * checks that guard text written into that script. Each parser returns a value that is true and
 * dereferences to the result, or is false and carries error(); tests match the error by substring.
 */
#include "kelvarin_firewall_helper/ruleset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvarin_firewall_helper/request.h"

namespace kelvarin_firewall_helper {
namespace {

using testing::HasSubstr;

// Collects each network's text() in the order parse_rule stored them, so a rule can be compared
// against a plain list of strings.
std::vector<std::string> texts(const Rule& rule) {
  std::vector<std::string> out;
  for (const auto& network : rule.networks) out.push_back(network.text());
  return out;
}

TEST(ParseRule, AcceptsTheRuleFormsAndWritesThemBackFromTheirBytes) {
  struct Case {
    std::string text;
    std::vector<std::string> networks;
  };
  const Case cases[] = {
      {"198.51.100.7", {"198.51.100.7"}},
      {"192.0.2.0/24", {"192.0.2.0/24"}},
      {"10.1.2.3/8", {"10.0.0.0/8"}},  // host bits cleared
      {"10.0.0.0/+8", {"10.0.0.0/8"}},
      {"0.0.0.0/0", {"0.0.0.0/0"}},
      {"10.0.0.9/32", {"10.0.0.9"}},
      {"2001:DB8::1", {"2001:db8::1"}},
      {"2001:db8:ffff::/33", {"2001:db8:8000::/33"}},
      {"::1/128", {"::1"}},
      {"localhost", {"127.0.0.0/8", "::1"}},
      {"multicast", {"224.0.0.0/4", "ff00::/8"}},
      {"link-local", {"169.254.0.0/16", "fe80::/10"}},
      // An IPv4-mapped address is the IPv4 rule: no packet carries the mapped form.
      {"::ffff:127.0.0.1", {"127.0.0.1"}},
      {"::FFFF:10.1.2.3/104", {"10.0.0.0/8"}},
      {"::ffff:0:0/96", {"0.0.0.0/0"}},
      {"::ffff:0:0/95", {"::fffe:0:0/95"}},  // wider than the mapped block: IPv6 only
      {"::1.2.3.4", {"::1.2.3.4"}},          // not mapped
  };
  // A failing case stops with the input and the parser's own error, before the networks are read.
  for (const auto& c : cases) {
    auto rule = parse_rule(c.text);
    ASSERT_TRUE(rule) << c.text << ": " << rule.error();
    // None of these forms sets the flag; only the lowercase literal checked below does, while
    // "ANY" is refused in the next test.
    EXPECT_FALSE(rule->any) << c.text;
    EXPECT_EQ(texts(*rule), c.networks) << c.text;
  }
  auto any = parse_rule("any");
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->any);
}

TEST(ParseRule, RefusesEverythingElse) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "rule is empty"},
      {" 10.0.0.1", "\" 10.0.0.1\" is not a valid IP address"},
      {"ANY", "\"ANY\" is not a valid IP address"},
      {"10.0.0", "\"10.0.0\" is not a valid IP address"},
      {"010.0.0.1x", "is not a valid IP address"},
      {"example.org", "\"example.org\" is not a valid IP address"},
      {"fe80::1%eth0", "is not a valid IP address"},
      {"10.0.0.0/", "\"\" is not a valid prefix length"},
      {"10.0.0.0/-1", "\"-1\" is not a valid prefix length"},
      {"10.0.0.0/8 ", "\"8 \" is not a valid prefix length"},
      {"10.0.0.0/33", "prefix /33 exceeds maximum /32"},
      {"fd00::/129", "prefix /129 exceeds maximum /128"},
      {"1.2.3.4\"; flush ruleset", "is not a valid IP address"},
  };
  for (const auto& c : cases) {
    auto rule = parse_rule(c.text);
    ASSERT_FALSE(rule) << c.text;
    EXPECT_THAT(rule.error(), HasSubstr(c.message)) << c.text;
  }
}

// The script begins with "add table" then "delete table", so it loads whether or not the table
// already exists. The output chain sends only sockets in the given cgroup to the scope chain. The
// level counts path components: the five here give level 5. In scope, deny rules come first, then
// allow rules, then the default verdict. Because nft stops at the first accept or reject,
// localhost is rejected although "any" is allowed. An "any" rule is written as a bare "accept".
TEST(BuildRuleset, MatchesTheCgroupAtItsLevelAndOrdersDenyAllowDefault) {
  Filter filter;
  filter.default_deny = true;
  filter.allow = {*parse_rule("192.0.2.0/24"), *parse_rule("any")};
  filter.deny = {*parse_rule("localhost")};
  const std::string text = build_ruleset(
      "kelvarin_t", "user.slice/user-7.slice/user@7.service/app.slice/a.scope", filter);
  EXPECT_EQ(text,
            "add table inet kelvarin_t\n"
            "delete table inet kelvarin_t\n"
            "table inet kelvarin_t {\n"
            "  chain output {\n"
            "    type filter hook output priority filter; policy accept;\n"
            "    socket cgroupv2 level 5 \"user.slice/user-7.slice/user@7.service/app.slice/"
            "a.scope\" jump scope\n"
            "  }\n"
            "  chain scope {\n"
            "    ip daddr 127.0.0.0/8 reject with icmpx type admin-prohibited\n"
            "    ip6 daddr ::1 reject with icmpx type admin-prohibited\n"
            "    ip daddr 192.0.2.0/24 accept\n"
            "    accept\n"
            "    reject with icmpx type admin-prohibited\n"
            "  }\n"
            "}\n");
  // Equal paths give equal table names and these two scopes get different ones, so their filters
  // live in separate tables.
  EXPECT_NE(table_name("a/b.scope"), table_name("a/c.scope"));
  EXPECT_EQ(table_name("a/b.scope"), table_name("a/b.scope"));
}

// A filter with no rules and default allow still produces a full script; Existing::refuse changes
// only how the table is introduced.
TEST(BuildRuleset, AFilterThatMustBeNewFailsWhereATableIsInForce) {
  Filter filter;
  filter.default_deny = false;
  const std::string text = build_ruleset("kelvarin_t", "a.scope", filter, Existing::refuse);
  // "create" makes the whole load fail when the table exists; nothing deletes it first.
  EXPECT_TRUE(text.starts_with("create table inet kelvarin_t\ntable inet kelvarin_t {\n")) << text;
  EXPECT_THAT(text, testing::Not(HasSubstr("delete")));
  // list_table builds the matching one-line nft command, trailing newline included.
  EXPECT_EQ(list_table("kelvarin_t"), "list table inet kelvarin_t\n");
}

// Accepted paths are non-empty components joined by single slashes, with no leading or trailing
// slash, no "." or ".." component, and no space, quote, backslash or newline. is_scope_component
// needs one component that ends in ".scope" with a non-empty name before the suffix.
TEST(SafePaths, OnlyPlainComponents) {
  EXPECT_TRUE(is_safe_relative_path("user.slice/user-1.slice/user@1.service/app.slice/x.scope"));
  for (std::string_view bad :
       {"", "/a", "a/", "a//b", "a/../b", "./a", "a b", "a\"b", "a\\x2db", "a\nb"})
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  EXPECT_TRUE(is_scope_component("app-flatpak-org.example.App-12.scope"));
  EXPECT_FALSE(is_scope_component(".scope"));
  EXPECT_FALSE(is_scope_component("a/b.scope"));
  EXPECT_FALSE(is_scope_component("a.scope.d"));
}

// Options come in pairs, and each --env is split at its '='; an empty value like "EMPTY=" is kept
// and the given order is preserved. Everything after the first "--" is the command verbatim, so
// the second "--" reaches the program as an argument.
TEST(ParseRequest, ReadsTheDaemonsApplyProcessLine) {
  const std::vector<std::string> args = {"apply-process",
                                         "--scope-name",
                                         "kelvarin-0b0e2f4e-6d39-4c43-9a3e-1f2a3b4c5d6e.scope",
                                         "--uid",
                                         "1000",
                                         "--gid",
                                         "1001",
                                         "--default",
                                         "deny",
                                         "--allow",
                                         "192.0.2.0/24",
                                         "--deny",
                                         "198.51.100.7",
                                         "--cwd",
                                         "/home/kid",
                                         "--env",
                                         "HOME=/home/kid",
                                         "--env",
                                         "PATH=/bin:/usr/bin",
                                         "--env",
                                         "EMPTY=",
                                         "--",
                                         "game",
                                         "--",
                                         "--level",
                                         "2"};
  auto request = parse_request(args);
  ASSERT_TRUE(request) << request.error();
  // std::get throws if the variant holds the other alternative, so this line also checks that
  // "apply-process" selected ApplyProcess.
  const auto& process = std::get<ApplyProcess>(*request);
  EXPECT_EQ(process.uid, 1000u);
  EXPECT_EQ(process.gid, 1001u);
  EXPECT_TRUE(process.filter.default_deny);
  ASSERT_EQ(process.filter.allow.size(), 1u);
  ASSERT_EQ(process.filter.deny.size(), 1u);
  EXPECT_EQ(process.cwd, "/home/kid");
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(process.env,
            (std::vector<Pair>{{"HOME", "/home/kid"}, {"PATH", "/bin:/usr/bin"}, {"EMPTY", ""}}));
  EXPECT_EQ(process.command, (std::vector<std::string>{"game", "--", "--level", "2"}));

  // apply-cgroup takes a cgroup path in place of scope name, uid and gid; "--default allow" with
  // "--deny any" parses.
  auto cgroup = parse_request(
      {"apply-cgroup", "--cgroup-path", "/x/a.scope", "--default", "allow", "--deny", "any"});
  ASSERT_TRUE(cgroup) << cgroup.error();
  EXPECT_EQ(std::get<ApplyCgroup>(*cgroup).cgroup_path, "/x/a.scope");
  EXPECT_FALSE(std::get<ApplyCgroup>(*cgroup).filter.default_deny);
}

// Each option may appear at most once, and a missing required option is reported by name. A
// negative uid and 4294967295 are both refused with the same message. The duplicate --env check
// names B even with other names between its two uses. An option at the end with no value gets its
// own message.
TEST(ParseRequest, RefusesRepeatedOrMissingParts) {
  const std::string scope = "kelvarin-0b0e2f4e-6d39-4c43-9a3e-1f2a3b4c5d6e.scope";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"apply-process", "--uid", "1000", "--gid", "1000", "--default", "deny", "--", "x"},
       "--scope-name is missing"},
      {{"apply-process", "--scope-name", scope, "--gid", "1000", "--default", "deny", "--", "x"},
       "--uid is missing"},
      {{"apply-process", "--scope-name", scope, "--uid", "1000", "--gid", "1000", "--", "x"},
       "--default is missing"},
      {{"apply-process", "--scope-name", scope, "--uid", "1000", "--uid", "1001", "--gid", "1",
        "--default", "deny", "--", "x"},
       "--uid given twice"},
      {{"apply-process", "--scope-name", scope, "--uid", "-1", "--gid", "1", "--default", "deny",
        "--", "x"},
       "--uid must be a decimal id"},
      {{"apply-process", "--scope-name", scope, "--uid", "4294967295", "--gid", "1", "--default",
        "deny", "--", "x"},
       "--uid must be a decimal id"},
      {{"apply-process", "--scope-name", scope, "--uid", "1", "--gid", "1", "--default", "deny",
        "--env", "A=1", "--env", "A=2", "--", "x"},
       "--env A given twice"},
      {{"apply-process", "--scope-name", scope, "--uid", "1", "--gid", "1", "--default", "deny",
        "--env", "B=1", "--env", "A=1", "--env", "C=1", "--env", "B=2", "--", "x"},
       "--env B given twice"},
      {{"apply-process", "--scope-name", scope, "--uid", "1", "--gid", "1", "--default"},
       "--default needs a value"},
      {{"apply-cgroup", "--default", "deny"}, "--cgroup-path is missing"},
  };
  for (const auto& c : cases) {
    auto request = parse_request(c.args);
    ASSERT_FALSE(request) << c.message;
    EXPECT_THAT(request.error(), HasSubstr(c.message));
  }
  // The name must be "kelvarin-", a dashed UUID of hex digits and ".scope"; upper-case hex passes.
  // The undashed forms, a non-hex 'g' and a trailing path component are refused.
  EXPECT_TRUE(is_session_scope_name("kelvarin-0B0E2F4E-6d39-4c43-9a3e-1f2a3b4c5d6e.scope"));
  EXPECT_FALSE(is_session_scope_name("kelvarin-0b0e2f4e6d394c439a3e1f2a3b4c5d6e0000.scope"));
  EXPECT_FALSE(is_session_scope_name("kelvarin-0b0e2f4e6d394c439a3e1f2a3b4c5d6e.scope"));
  EXPECT_FALSE(is_session_scope_name("kelvarin-0b0e2f4e-6d39-4c43-9a3e-1f2a3b4c5d6g.scope"));
  EXPECT_FALSE(is_session_scope_name("kelvarin-0b0e2f4e-6d39-4c43-9a3e-1f2a3b4c5d6e.scope/x"));
}

}  // namespace
}  // namespace kelvarin_firewall_helper
