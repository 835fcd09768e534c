#pragma once
// Network filter rules and the nftables ruleset that enforces them for one cgroup.
//
// A rule is an IPv4 or IPv6 address, an address/prefix, or one of the words "any",
// "localhost", "multicast" and "link-local". The ruleset is one table per cgroup whose output
// chain sends the sockets of that cgroup (matched by "socket cgroupv2") to a chain of verdicts:
// denied destinations first, then allowed ones, then the default. A denied destination is
// rejected, so a program sees a refused connection at once instead of waiting for a timeout.
// Every address is written back from its parsed bytes, so no caller text reaches nft as it was
// given. Pure value code.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_firewall_helper {

// An address block with its host bits cleared.
struct Network {
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
  unsigned prefix = 0;              // at most 32 for IPv4, 128 for IPv6

  // "10.0.0.0/8", or the bare address when the prefix covers all of it.
  std::string text() const;
  friend bool operator==(const Network&, const Network&) = default;
};

// One rule: every destination ("any"), or a list of blocks (a word can stand for an IPv4 and an
// IPv6 block).
struct Rule {
  bool any = false;
  std::vector<Network> networks;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Filter {
  bool default_deny = true;
  std::vector<Rule> allow;
  std::vector<Rule> deny;
};

// Reads a rule as the daemon writes it: the lower-case words, or an address in dotted decimal
// or standard IPv6 text with an optional "/" and decimal prefix length (one leading "+"
// allowed). No surrounding white space. An IPv4-mapped block (::ffff:a.b.c.d with a prefix of
// at least 96) is the IPv4 block it maps, since that is what goes on the wire; wider IPv6 blocks
// match IPv6 traffic only. The error names what is wrong.
std::expected<Rule, std::string> parse_rule(std::string_view text);

// The table's name for a cgroup: "kelvarin_" and a hash of its path, stable across runs.
std::string table_name(std::string_view cgroup_relative_path);

// What a load does with a table of the same name that is there already.
enum class Existing {
  replace,  // the new filter takes its place (a table left behind by a killed run)
  refuse    // the whole load fails and the table in force stays as it is
};

// The nft input that loads the table `table` with the filter for the cgroup at
// `cgroup_relative_path` (relative to the cgroup2 mount, no leading "/"; the caller has checked
// that it holds only letters, digits, "/" and "._@:+-").
std::string build_ruleset(std::string_view table, std::string_view cgroup_relative_path,
                          const Filter& filter, Existing existing = Existing::replace);

// The nft input that lists the table (it fails when there is none).
std::string list_table(std::string_view table);

// The nft input that removes the table.
std::string delete_table(std::string_view table);

// True when `path` is non-empty and holds only letters, digits, "/" and "._@:+-", with no empty,
// "." or ".." component and no leading or trailing "/".
bool is_safe_relative_path(std::string_view path);

}  // namespace kelvarin_firewall_helper
