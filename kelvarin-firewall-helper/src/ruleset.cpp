/*
 * Builds the nft script that confines one cgroup's outbound traffic and parses the rule texts that
 * feed it. parse_rule turns "any", a named range, or an address with an optional prefix into a
 * Rule of Networks. build_ruleset writes a table whose output chain jumps, for sockets in the
 * given cgroup, to a scope chain holding deny rules, then allow rules, then the default verdict.
 * table_name derives the table from the cgroup path, so one path always maps to one table, which
 * list_table and delete_table name as well.
 */
#include "kelvarin_firewall_helper/ruleset.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kelvarin_firewall_helper {
namespace {

// Used for deny rules and for a deny default; icmpx lets one reject line serve both IPv4 and IPv6
// in an inet table.
constexpr std::string_view kReject = "reject with icmpx type admin-prohibited";

Network block(bool ipv6, std::string_view address, unsigned prefix) {
  Network network;
  network.ipv6 = ipv6;
  network.prefix = prefix;
  const std::string text(address);
  // Only called from word_rule with literal addresses.
  inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), network.bytes.data());
  return network;
}

Rule word_rule(std::string_view word) {
  if (word == "localhost") return {false, {block(false, "127.0.0.0", 8), block(true, "::1", 128)}};
  if (word == "multicast") return {false, {block(false, "224.0.0.0", 4), block(true, "ff00::", 8)}};
  // Any other word falls through to here; parse_rule only passes the three names it has already
  // checked.
  return {false, {block(false, "169.254.0.0", 16), block(true, "fe80::", 10)}};  // link-local
}

// ::ffff:0:0/96, the IPv4 addresses as an IPv6 socket writes them.
bool is_ipv4_mapped(const std::array<uint8_t, 16>& bytes) {
  // The first 80 bits are zero and the next 16 are one, which is the shape of ::ffff:a.b.c.d.
  for (size_t i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

void clear_host_bits(Network& network) {
  const unsigned width = network.ipv6 ? 128 : 32;
  for (unsigned bit = network.prefix; bit < width; ++bit)
    network.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
}

bool safe_char(char c) {
  // Allows letters, digits and ._@:+- only, so a passing path has no quote, space or newline; this
  // matters because build_ruleset writes the path inside double quotes.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._@:+-").find(c) != std::string_view::npos;
}

void append_verdicts(std::string& out, const std::vector<Rule>& rules, std::string_view verdict) {
  for (const auto& rule : rules) {
    // "any" matches every packet, so it emits the bare verdict, and later lines of the chain
    // cannot be reached.
    if (rule.any) {
      out += fmt::format("    {}\n", verdict);
      continue;
    }
    for (const auto& network : rule.networks)
      out +=
          fmt::format("    {} daddr {} {}\n", network.ipv6 ? "ip6" : "ip", network.text(), verdict);
  }
}

}  // namespace

std::string Network::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  if (prefix == (ipv6 ? 128u : 32u)) return buffer;
  return fmt::format("{}/{}", buffer, prefix);
}

std::expected<Rule, std::string> parse_rule(std::string_view text) {
  if (text.empty()) return std::unexpected("rule is empty");
  if (text == "any") return Rule{true, {}};
  if (text == "localhost" || text == "multicast" || text == "link-local") return word_rule(text);

  const auto slash = text.find('/');
  // With no slash, substr(0, npos) takes the whole text.
  const std::string address(text.substr(0, slash));
  Network network;
  // IPv4 is tried first, and each attempt writes straight into network.bytes.
  if (inet_pton(AF_INET, address.c_str(), network.bytes.data()) == 1) {
    network.prefix = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), network.bytes.data()) == 1) {
    network.ipv6 = true;
    network.prefix = 128;
  } else {
    return std::unexpected(fmt::format("\"{}\" is not a valid IP address", address));
  }
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    const std::string_view written = digits;
    // A leading '+' is accepted, and `written` keeps the text as given for the error message.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Three digits at most keeps the sum tiny; "/007" gives 7, while "/0128" is refused.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::unexpected(fmt::format("\"{}\" is not a valid prefix length", written));
    unsigned prefix = 0;
    for (char c : digits) prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    const unsigned maximum = network.ipv6 ? 128 : 32;
    if (prefix > maximum)
      return std::unexpected(fmt::format("prefix /{} exceeds maximum /{}", prefix, maximum));
    network.prefix = prefix;
    clear_host_bits(network);
  }
  if (network.ipv6 && network.prefix >= 96 && is_ipv4_mapped(network.bytes)) {
    // A socket connecting to ::ffff:a.b.c.d sends IPv4 to a.b.c.d; no packet ever carries the
    // mapped form, so the rule is the IPv4 one.
    Network ipv4;
    // The last four bytes are the IPv4 address.
    std::copy(network.bytes.begin() + 12, network.bytes.end(), ipv4.bytes.begin());
    ipv4.prefix = network.prefix - 96;
    return Rule{false, {ipv4}};
  }
  return Rule{false, {network}};
}

std::string table_name(std::string_view cgroup_relative_path) {
  // FNV-1a, 64 bits: the same path gives the same table in every run of every build.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : cgroup_relative_path) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  // "kelvarin_" plus 16 zero-padded lowercase hex digits, so every name has the same length.
  return fmt::format("kelvarin_{:016x}", hash);
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    // Rejects empty parts, so leading, trailing or doubled slashes fail, as do "." and "..":
    // "a/b.scope" passes, while "/a", "a//b" and "a/../b" fail.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!safe_char(c)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string build_ruleset(std::string_view table, std::string_view cgroup_relative_path,
                          const Filter& filter, Existing existing) {
  size_t level = 1;
  // The depth is one more than the number of slashes, for example "a/b/c.scope" gives level 3,
  // which the socket cgroupv2 match takes along with the path.
  for (char c : cgroup_relative_path) level += c == '/' ? 1 : 0;
  // Adding then deleting the table makes the load replace a table left from an earlier run
  // (and work when there is none), all in one transaction. "create" fails when the table is
  // there, and with it the whole transaction.
  std::string out = existing == Existing::replace
                        ? fmt::format("add table inet {0}\ndelete table inet {0}\n", table)
                        : fmt::format("create table inet {}\n", table);
  out += fmt::format("table inet {} {{\n", table);
  out += "  chain output {\n";
  // With policy accept, packets from sockets outside the cgroup leave unaffected.
  out += "    type filter hook output priority filter; policy accept;\n";
  out +=
      fmt::format("    socket cgroupv2 level {} \"{}\" jump scope\n", level, cgroup_relative_path);
  out += "  }\n";
  out += "  chain scope {\n";
  // Deny lines come before allow lines, and nft stops at the first accept or reject, so an address
  // both denied and allowed is rejected; the default applies only when neither matched.
  append_verdicts(out, filter.deny, kReject);
  append_verdicts(out, filter.allow, "accept");
  out += fmt::format("    {}\n", filter.default_deny ? kReject : std::string_view("accept"));
  out += "  }\n";
  out += "}\n";
  return out;
}

std::string list_table(std::string_view table) {
  // Uses the same "inet" family as build_ruleset, so given the same name it addresses the table
  // that build_ruleset writes.
  return fmt::format("list table inet {}\n", table);
}

std::string delete_table(std::string_view table) {
  return fmt::format("delete table inet {}\n", table);
}

}  // namespace kelvarin_firewall_helper
