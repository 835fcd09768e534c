#include "kelvarin_config/internet.h"

#include <optional>

#include "text.h"

namespace kelvarin_config::internet {

// Accepts decimal digits after trimming, with one optional leading plus sign. Any other character,
// an empty string, zero or a value above 65535 gives "invalid port". Example: " +8080 " gives
// 8080, "65536" fails.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  const std::string invalid = "invalid port";
  std::string_view digits = text::trim(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(invalid);
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(invalid);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so a long input stops early and the 32-bit accumulator never
    // exceeds 65535 * 10 + 9.
    if (value > 65535) return std::unexpected(invalid);
  }
  if (value == 0) return std::unexpected(invalid);
  return static_cast<std::uint16_t>(value);
}

std::expected<InternetCheckTarget, std::string> InternetCheckTarget::parse(std::string_view input) {
  std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return std::unexpected("check target cannot be empty");
  std::size_t separator = trimmed.find("://");
  if (separator == std::string_view::npos) {
    return std::unexpected("missing scheme (expected scheme://)");
  }
  InternetCheckTarget target;
  std::string scheme = text::unicode_lower(trimmed.substr(0, separator));
  if (scheme == "tcp") {
    target.scheme = InternetCheckScheme::Tcp;
  } else if (scheme == "http") {
    target.scheme = InternetCheckScheme::Http;
  } else if (scheme == "https") {
    target.scheme = InternetCheckScheme::Https;
  } else {
    return std::unexpected("unsupported scheme '" + scheme + "'");
  }

  std::string_view rest = text::trim(trimmed.substr(separator + 3));
  if (rest.empty()) return std::unexpected("missing host");
  std::string_view authority = text::trim(rest.substr(0, rest.find('/')));
  if (authority.empty()) return std::unexpected("missing host");

  std::optional<std::uint16_t> explicit_port;
  // A bracketed host such as "[::1]:8443" ends at the first ']'. Text after the ']' that does not
  // start with ':' is ignored.
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 host");
    std::string_view host = text::trim(authority.substr(1, close - 1));
    if (host.empty()) return std::unexpected("missing host");
    target.host = std::string(host);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      auto parsed = parse_port(authority.substr(close + 2));
      if (!parsed) return std::unexpected(parsed.error());
      explicit_port = *parsed;
    }
  } else {
    // The first colon splits host from port, so an unbracketed authority that begins with a colon
    // has an empty host and fails as "missing host".
    std::size_t colon = authority.find(':');
    std::string_view host = text::trim(authority.substr(0, colon));
    if (host.empty()) return std::unexpected("missing host");
    target.host = std::string(host);
    if (colon != std::string_view::npos) {
      auto parsed = parse_port(authority.substr(colon + 1));
      if (!parsed) return std::unexpected(parsed.error());
      explicit_port = *parsed;
    }
  }

  if (explicit_port) {
    target.port = *explicit_port;
  } else if (target.scheme == InternetCheckScheme::Http) {
    target.port = 80;
  } else if (target.scheme == InternetCheckScheme::Https) {
    target.port = 443;
  } else {
    return std::unexpected("tcp check requires explicit port");
  }
  // raw keeps the whole trimmed input, path included, not only the host and port.
  target.raw = std::string(trimmed);
  return target;
}

}  // namespace kelvarin_config::internet
