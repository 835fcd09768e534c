/*
 * Checks how InternetCheckTarget::parse reads a check address. Two table-driven suites list
 * accepted texts, with the scheme, host, port and kept text each must give, and refused texts,
 * each with its exact error. Further tests cover how targets compare and hash, and the separate
 * port reader parse_port. Spaces around the text are trimmed, the scheme is matched in any case,
 * http and https fall back to ports 80 and 443, and tcp must name its port.
 */
#include "kelvarin_config/internet.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace kelvarin_config::internet {
namespace {

using Scheme = InternetCheckScheme;

// One accepted input. raw is the trimmed text, and to_string() gives it back as written, so an
// upper-case scheme keeps its spelling.
struct Accepted {
  std::string text;
  Scheme scheme;
  std::string host;
  std::uint16_t port;
  std::string raw;
};

// Makes gtest name each parameter by its text in failure output.
void PrintTo(const Accepted& c, std::ostream* os) {
  *os << c.text;
}

class CheckTargetParses : public ::testing::TestWithParam<Accepted> {};

TEST_P(CheckTargetParses, ToSchemeHostPortAndTrimmedText) {
  const Accepted& c = GetParam();
  auto got = InternetCheckTarget::parse(c.text);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->scheme, c.scheme);
  EXPECT_EQ(got->host, c.host);
  EXPECT_EQ(got->port, c.port);
  EXPECT_EQ(got->raw, c.raw);
  EXPECT_EQ(got->to_string(), c.raw);
}

// A leading plus on the port is accepted. After a closing bracket, anything but ":port" is
// ignored, so "[::1]x:99" keeps 443. Spaces around the host and port are trimmed. "user@" is not
// split off, so it stays part of the host.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckTargetParses,
    ::testing::Values(
        Accepted{"  https://Probe-Host  ", Scheme::Https, "Probe-Host", 443, "https://Probe-Host"},
        Accepted{"HTTP://example.org", Scheme::Http, "example.org", 80, "HTTP://example.org"},
        Accepted{"http://example.org:8080/path?q=1", Scheme::Http, "example.org", 8080,
                 "http://example.org:8080/path?q=1"},
        Accepted{"http://h:+8080", Scheme::Http, "h", 8080, "http://h:+8080"},
        Accepted{"tcp://dns.example:53", Scheme::Tcp, "dns.example", 53, "tcp://dns.example:53"},
        Accepted{"tcp://[::1]:53", Scheme::Tcp, "::1", 53, "tcp://[::1]:53"},
        Accepted{"https://[::1]", Scheme::Https, "::1", 443, "https://[::1]"},
        Accepted{"https://[::1]x:99", Scheme::Https, "::1", 443, "https://[::1]x:99"},
        Accepted{"TCP://[2001:db8::1]:53", Scheme::Tcp, "2001:db8::1", 53,
                 "TCP://[2001:db8::1]:53"},
        Accepted{"https://[ ::1 ]", Scheme::Https, "::1", 443, "https://[ ::1 ]"},
        Accepted{"http:// host : 81 /x", Scheme::Http, "host", 81, "http:// host : 81 /x"},
        Accepted{"https://user@host", Scheme::Https, "user@host", 443, "https://user@host"},
        Accepted{"tcp://h:65535", Scheme::Tcp, "h", 65535, "tcp://h:65535"}));

// One refused input and the exact error text it must produce.
struct Refused {
  std::string text;
  std::string error;
};

void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.text;
}

class CheckTargetRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(CheckTargetRefused, WithItsMessage) {
  auto got = InternetCheckTarget::parse(GetParam().text);
  // If parsing wrongly succeeds, the kept text is printed to show what was read.
  ASSERT_FALSE(got.has_value()) << got->raw;
  EXPECT_EQ(got.error(), GetParam().error);
}

// The unsupported scheme is reported in lower case, even as "FTP". An unbracketed IPv6 address
// gives "missing host", and a space between "]" and ":53" leaves the tcp target with no port.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckTargetRefused,
    ::testing::Values(
        Refused{"", "check target cannot be empty"},
        Refused{"  \t ", "check target cannot be empty"},
        Refused{"example.org", "missing scheme (expected scheme://)"},
        Refused{"ftp://h", "unsupported scheme 'ftp'"},
        Refused{"FTP://h", "unsupported scheme 'ftp'"}, Refused{"://h", "unsupported scheme ''"},
        Refused{"https://", "missing host"}, Refused{"https://  ", "missing host"},
        Refused{"https:///path", "missing host"}, Refused{"https://[]", "missing host"},
        Refused{"tcp://::1:53", "missing host"}, Refused{"https://:443", "missing host"},
        Refused{"https://[::1", "invalid IPv6 host"}, Refused{"http://h:-1", "invalid port"},
        Refused{"http://h:0", "invalid port"}, Refused{"http://h:65536", "invalid port"},
        Refused{"http://h:", "invalid port"}, Refused{"http://h:80:90", "invalid port"},
        Refused{"http://h:+", "invalid port"}, Refused{"tcp://[::1]:x", "invalid port"},
        Refused{"tcp://h", "tcp check requires explicit port"},
        Refused{"tcp://[::1] :53", "tcp check requires explicit port"}));

TEST(CheckTarget, SpellingsOfOneEndpointAreDifferentKeys) {
  auto lower = *InternetCheckTarget::parse("https://h");
  auto upper = *InternetCheckTarget::parse("HTTPS://h");
  auto with_port = *InternetCheckTarget::parse("https://h:443");
  EXPECT_EQ(lower.port, with_port.port);
  EXPECT_NE(lower, upper);
  EXPECT_NE(lower, with_port);
  EXPECT_EQ(lower, *InternetCheckTarget::parse(" https://h "));
  // The set holds three targets because the second copy of lower hashes and compares equal to the
  // first.
  std::unordered_set<InternetCheckTarget> keys{lower, upper, with_port, lower};
  EXPECT_EQ(keys.size(), 3u);
}

// parse_port trims surrounding spaces and accepts a plus sign and leading zeros. A space inside
// the number, or a value far beyond any integer width, gets "invalid port" rather than a partial
// or wrapped number.
TEST(CheckTarget, PortReader) {
  EXPECT_EQ(parse_port(" 53 "), 53);
  EXPECT_EQ(parse_port("+1"), 1);
  EXPECT_EQ(parse_port("00080"), 80);
  EXPECT_EQ(parse_port("1 2"), std::unexpected(std::string("invalid port")));
  EXPECT_EQ(parse_port("99999999999999999999"), std::unexpected(std::string("invalid port")));
}

}  // namespace
}  // namespace kelvarin_config::internet
