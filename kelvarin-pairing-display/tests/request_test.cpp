// The overlay's command line and the texts it draws, without a compositor.
#include "kelvarin_pairing_display/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin_pairing_display {
namespace {

// Takes only the words after the program name and answers what parse_arguments does, so each case
// below lists exactly the words the daemon passes.
std::expected<Request, std::string> parse(const std::vector<std::string_view>& args) {
  return parse_arguments(args);
}

// The words are positional: --passkey, --device and --method, each followed by its value, six
// words in all.
TEST(OverlayArguments, TheDaemonsCommandLineIsRead) {
  auto compare = parse({"--passkey", "42", "--device", "AA:BB:CC:DD:EE:01", "--method", "compare"});
  ASSERT_TRUE(compare.has_value()) << compare.error();
  EXPECT_EQ(compare->passkey, 42u);
  EXPECT_EQ(compare->device, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(compare->method, Method::Compare);

  // 999999 is the highest passkey accepted, and an empty device is accepted as it is.
  auto enter = parse({"--passkey", "999999", "--device", "", "--method", "enter"});
  ASSERT_TRUE(enter.has_value()) << enter.error();
  EXPECT_EQ(enter->passkey, 999999u);
  EXPECT_EQ(enter->device, "");
  EXPECT_EQ(enter->method, Method::Enter);

  // The device is taken as it is, even when it looks like an option.
  auto odd = parse({"--passkey", "0", "--device", "--method", "--method", "enter"});
  // "0" is accepted although "042" is refused below, so a leading zero is refused only when more
  // digits follow it.
  ASSERT_TRUE(odd.has_value()) << odd.error();
  EXPECT_EQ(odd->passkey, 0u);
  EXPECT_EQ(odd->device, "--method");
}

// Each reason is a piece of the error that must name the first wrong word. The count is checked
// before the names, so "--passkey=42" with "y" appended still has six words and fails on its name,
// not its count. Values are quoted in the error, so "not ''" matches an empty passkey or method.
TEST(OverlayArguments, EveryOtherCommandLineIsRefusedWithTheWrongWord) {
  struct Case {
    std::vector<std::string_view> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{}, "expected 6 arguments"},
      {{"--passkey", "42", "--device", "x"}, "expected 6 arguments"},
      {{"--passkey", "42", "--device", "x", "--method", "compare", "--extra"},
       "expected 6 arguments"},
      {{"--device", "x", "--passkey", "42", "--method", "compare"}, "must be '--passkey'"},
      {{"--passkey=42", "--device", "x", "--method", "compare", "y"}, "must be '--passkey'"},
      {{"--passkey", "42", "--method", "compare", "--device", "x"}, "must be '--device'"},
      {{"--passkey", "42", "--device", "x", "--mode", "compare"}, "must be '--method'"},
      {{"--passkey", "", "--device", "x", "--method", "compare"}, "not ''"},
      {{"--passkey", "1000000", "--device", "x", "--method", "compare"}, "not '1000000'"},
      {{"--passkey", "4294967338", "--device", "x", "--method", "compare"}, "not '4294967338'"},
      {{"--passkey", "-42", "--device", "x", "--method", "compare"}, "not '-42'"},
      {{"--passkey", "+42", "--device", "x", "--method", "compare"}, "not '+42'"},
      {{"--passkey", "042", "--device", "x", "--method", "compare"}, "not '042'"},
      {{"--passkey", " 42", "--device", "x", "--method", "compare"}, "not ' 42'"},
      {{"--passkey", "4a", "--device", "x", "--method", "compare"}, "not '4a'"},
      {{"--passkey", "0x2a", "--device", "x", "--method", "compare"}, "not '0x2a'"},
      {{"--passkey", "42", "--device", "x", "--method", "Compare"}, "not 'Compare'"},
      {{"--passkey", "42", "--device", "x", "--method", ""}, "not ''"},
  };
  // The loop checks every case in the table rather than stopping at the first match.
  for (const auto& c : cases) {
    std::string line;
    // Brackets around each word make empty and space-led words visible in a failure message, e.g.
    // " [--passkey] [ 42]".
    for (auto arg : c.args) line += " [" + std::string(arg) + "]";
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed.has_value()) << line;
    // The error only has to contain the reason, so its surrounding wording may change.
    EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << line << ": " << parsed.error();
  }
}

// The number is zero-padded to six digits: 42 gives "000042".
TEST(OverlayTexts, PasskeyIsSixDigitsAsThePhoneShowsIt) {
  EXPECT_EQ(passkey_text(0), "000000");
  EXPECT_EQ(passkey_text(42), "000042");
  EXPECT_EQ(passkey_text(123456), "123456");
  EXPECT_EQ(passkey_text(999999), "999999");
}

// Markup passes through unchanged. Line breaks, tabs, the escape byte, direction overrides and
// zero-width spaces each become one space. Each invalid byte or NUL becomes one U+FFFD.
TEST(OverlayTexts, DeviceBecomesOneSafeLineOfBoundedLength) {
  struct Case {
    std::string device;
    std::string line;
  };
  // The ellipsis is one character, so a cut line of kMaxDeviceChars - 1 characters plus it is
  // exactly kMaxDeviceChars characters long.
  const std::string ellipsis = "\u2026";
  const std::vector<Case> cases = {
      {"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:01"},
      {"", ""},
      // Markup is text.
      {"<b>Pixel</b> &amp;", "<b>Pixel</b> &amp;"},
      // Line breaks, tabs and escapes would not stay on one line.
      {"two\nlines\tand\x1b[31m", "two lines and [31m"},
      // A direction override and a zero-width space could disguise the name.
      {"abc\u202Edef\u200Bg", "abc def g"},
      // Bytes that are not UTF-8, and a NUL inside.
      {std::string("a\xff\xfe" "b", 4), "a\uFFFD\uFFFDb"},
      {std::string("a\0b", 3), "a\uFFFDb"},
      {"Pixel \u00e9\u4e2d", "Pixel \u00e9\u4e2d"},
      // Exactly the limit stays whole; one more is cut to the limit with the ellipsis last.
      {std::string(kMaxDeviceChars, 'x'), std::string(kMaxDeviceChars, 'x')},
      {std::string(kMaxDeviceChars + 1, 'x'), std::string(kMaxDeviceChars - 1, 'x') + ellipsis},
      {std::string(10000, 'y'), std::string(kMaxDeviceChars - 1, 'y') + ellipsis},
  };
  // On a mismatch the raw device text is printed next to the failure.
  for (const auto& c : cases) EXPECT_EQ(device_line(c.device), c.line) << c.device;

  // Cutting counts characters, never splitting one.
  std::string wide;
  for (std::size_t i = 0; i < kMaxDeviceChars + 5; ++i) wide += "\u00e9";
  std::string cut;
  for (std::size_t i = 0; i + 1 < kMaxDeviceChars; ++i) cut += "\u00e9";
  EXPECT_EQ(device_line(wide), cut + ellipsis);
}

}  // namespace
}  // namespace kelvarin_pairing_display
