// Internet check targets: the endpoint whose reachability stands for the
// internet being available ("https://host", "tcp://[::1]:53"). The probe is a
// plain TCP connection to host and port for every scheme.
//
// Pure values: parse anywhere, copy freely, use as map keys. Two targets are
// equal only when all four fields are (the trimmed text included), so two
// spellings of one endpoint are probed and recorded separately.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kelvarin_config::internet {

enum class InternetCheckScheme : std::uint8_t { Tcp, Http, Https };

struct InternetCheckTarget {
  InternetCheckScheme scheme = InternetCheckScheme::Tcp;
  std::string host;        // without brackets; letter case kept
  std::uint16_t port = 0;  // never 0 in a parsed target
  std::string raw;         // the configuration text, trimmed

  // Errors: "check target cannot be empty", "missing scheme (expected
  // scheme://)", "unsupported scheme '{}'", "missing host", "invalid IPv6
  // host", "invalid port", "tcp check requires explicit port".
  static std::expected<InternetCheckTarget, std::string> parse(std::string_view text);

  // The text form shown everywhere (status views, events, logs).
  const std::string& to_string() const { return raw; }

  bool operator==(const InternetCheckTarget&) const = default;
};

// A decimal port 1-65535 (blanks around it and one leading "+" allowed);
// every failure is "invalid port".
std::expected<std::uint16_t, std::string> parse_port(std::string_view text);

}  // namespace kelvarin_config::internet

template <>
struct std::hash<kelvarin_config::internet::InternetCheckTarget> {
  std::size_t operator()(const kelvarin_config::internet::InternetCheckTarget& t) const noexcept {
    std::size_t h = std::hash<std::string>{}(t.raw);
    h ^= std::hash<std::string>{}(t.host) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= (static_cast<std::size_t>(t.port) << 8) ^ static_cast<std::size_t>(t.scheme);
    return h;
  }
};
