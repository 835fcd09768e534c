/*
 * Turns the overlay's six command-line words into a Request and builds the strings the panel
 * shows. parse_arguments checks the fixed order of the three flag words, hands the passkey word to
 * read_passkey and matches the method word exactly. passkey_text pads the number to six digits.
 * device_line rewrites the peer text into at most kMaxDeviceChars displayable characters, using
 * GLib's UTF-8 helpers and hidden_or_breaking. No state is shared: each function works only on its
 * arguments.
 */
#include "kelvarin_pairing_display/request.h"

#include <glib.h>

#include <charconv>
#include <cstdio>
#include <memory>

namespace kelvarin_pairing_display {
namespace {

// Plain decimal digits without sign or leading zeros, at most kMaxPasskey.
std::expected<std::uint32_t, std::string> read_passkey(std::string_view text) {
  const std::string bad = "the passkey must be a number from 0 to 999999 in plain digits, not '" +
                          std::string(text) + "'";
  // The length check comes before parsing, so no more than six digits ever reach from_chars and
  // the value cannot overflow; "1234567" is refused here.
  if (text.empty() || text.size() > 6) return std::unexpected(bad);
  // A lone "0" is accepted, but "042" is refused because it has a leading zero.
  if (text.size() > 1 && text.front() == '0') return std::unexpected(bad);
  for (char c : text)
    if (c < '0' || c > '9') return std::unexpected(bad);
  std::uint32_t value = 0;
  // The digit loop above means the whole text parses, so the result of from_chars is not checked.
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > kMaxPasskey) return std::unexpected(bad);
  return value;
}

// A character that must not reach the screen as itself: control characters, and the invisible
// format characters (direction overrides, zero-width marks) and line or paragraph separators
// that could make the line read as something else.
bool hidden_or_breaking(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<Request, std::string> parse_arguments(std::span<const std::string_view> args) {
  constexpr std::string_view kWords[] = {"--passkey", "--device", "--method"};
  // Exactly six words are needed: three flags, each followed by its value. A missing value or an
  // extra word both fail here.
  if (args.size() != 6)
    return std::unexpected("expected 6 arguments after the program name, got " +
                           std::to_string(args.size()));
  for (std::size_t i = 0; i < 3; ++i) {
    // Flags sit at indexes 0, 2 and 4, in this fixed order. The message counts from 1, so a wrong
    // word at index 2 is reported as argument 3.
    if (args[2 * i] != kWords[i])
      return std::unexpected("argument " + std::to_string(2 * i + 1) + " must be '" +
                             std::string(kWords[i]) + "', not '" + std::string(args[2 * i]) + "'");
  }
  Request request;
  auto passkey = read_passkey(args[1]);
  if (!passkey) return std::unexpected(passkey.error());
  request.passkey = *passkey;
  request.device = std::string(args[3]);
  if (args[5] == "compare") {
    request.method = Method::Compare;
  } else if (args[5] == "enter") {
    request.method = Method::Enter;
  } else {
    return std::unexpected("the method must be 'compare' or 'enter', not '" +
                           std::string(args[5]) + "'");
  }
  return request;
}

std::string passkey_text(std::uint32_t passkey) {
  char digits[16];
  // %06u pads with zeros, so 42 becomes "000042". A buffer of 16 bytes holds any 32-bit unsigned
  // value and the terminator.
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(passkey));
  return digits;
}

std::string device_line(std::string_view device) {
  // g_utf8_make_valid returns a new string in which invalid bytes are replaced by U+FFFD. The
  // unique_ptr frees it with g_free on every return path.
  std::unique_ptr<gchar, decltype(&g_free)> valid(
      g_utf8_make_valid(device.data(), static_cast<gssize>(device.size())), &g_free);
  std::string line;
  std::size_t chars = 0;
  for (const gchar* at = valid.get(); *at != '\0'; at = g_utf8_next_char(at)) {
    // The cut happens only if more than one character is left. A 50-character name keeps 47
    // characters plus "…", which makes 48. A name of exactly 48 characters is kept whole.
    if (chars == kMaxDeviceChars - 1 && g_utf8_strlen(at, -1) > 1) {
      line += "\u2026";
      break;
    }
    const gunichar c = g_utf8_get_char(at);
    // Tabs, line breaks and direction overrides each become a single space, so the character count
    // and the line stay intact.
    if (hidden_or_breaking(c)) {
      line += ' ';
    } else {
      line.append(at, static_cast<std::size_t>(g_utf8_next_char(at) - at));
    }
    ++chars;
  }
  return line;
}

std::string_view instruction(Method method) {
  switch (method) {
    case Method::Compare:
      return "Check that the phone shows the same number";
    case Method::Enter:
      return "Type this number on the phone";
  }
  return {};
}

}  // namespace kelvarin_pairing_display
