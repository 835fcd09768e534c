#include "kelvarin_util/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>

namespace kelvarin_util::text {
namespace {

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  // Long ASCII runs are skipped in blocks: a sequence standing anywhere
  // after one, inside a block or in the tail shorter than a block, is still
  // checked.
  for (std::size_t at = 0; at <= 20; ++at) {
    const std::string ascii(at, 'a');
    EXPECT_TRUE(is_valid_utf8(ascii)) << at;
    EXPECT_TRUE(is_valid_utf8(ascii + "\xC3\xA9" + ascii)) << at;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xFF" + ascii)) << at;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xC3")) << at;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xED\xA0\x80" + std::string(9, 'b'))) << at;
  }
}

TEST(Text, LossyDecoding) {
  // Each byte that does not start a well-formed sequence is one U+FFFD.
  EXPECT_EQ(decode_utf8("a\xC3\xA9"), (std::vector<char32_t>{U'a', U'\u00E9'}));
  EXPECT_EQ(decode_utf8("\xC0\xAF"), (std::vector<char32_t>{U'\uFFFD', U'\uFFFD'}));
  EXPECT_EQ(decode_utf8("\xE2\x82"), (std::vector<char32_t>{U'\uFFFD', U'\uFFFD'}));
  EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // cut short
}

TEST(Text, DebugQuote) {
  EXPECT_EQ(debug_quote(""), "\"\"");
  EXPECT_EQ(debug_quote("Games"), "\"Games\"");
  EXPECT_EQ(debug_quote("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
  EXPECT_EQ(debug_quote("a\nb\tc\rd"), "\"a\\nb\\tc\\rd\"");
  EXPECT_EQ(debug_quote(std::string_view("\0\x1b\x7f", 3)), "\"\\0\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quote("caf\xC3\xA9 it's"), "\"caf\xC3\xA9 it's\"");
  EXPECT_EQ(debug_quote("\xFF"), "\"\\x{ff}\"");
}

TEST(Text, DebugQuoteWritesInvisibleCharactersAsCodePoints) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"c1 \xC2\x85 end", "\"c1 \\u{85} end\""},              // next line (C1 control)
      {"a\u00a0b", "\"a\\u{a0}b\""},                          // no-break space
      {"soft\u00adhyphen", "\"soft\\u{ad}hyphen\""},          // format character
      {"a\u3000b\u200bc", "\"a\\u{3000}b\\u{200b}c\""},       // blank, zero-width space
      {"\u2028\u2029", "\"\\u{2028}\\u{2029}\""},             // line, paragraph separator
      {"\ufeff\ue000", "\"\\u{feff}\\u{e000}\""},             // byte order mark, private use
      {"\U000e0041\U0010ffff", "\"\\u{e0041}\\u{10ffff}\""},  // tag, last noncharacter
      {"\uffff\U0001fffe", "\"\\u{ffff}\\u{1fffe}\""},        // end-of-plane noncharacters
      // Visible text stays as it is, in any script.
      {"caf\u00e9 \u2014 \u00df \u4e2d \U0001F600",
       "\"caf\u00e9 \u2014 \u00df \u4e2d \U0001F600\""},
      {"it's a ~", "\"it's a ~\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out) << in;
}

TEST(Text, CutForLogKeepsWholeCharactersAndMakesTextPrintable) {
  const std::string long_text(1000, 'a');
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"GET /index.html", kLogTextLimit, "GET /index.html"},
      {long_text, kLogTextLimit, std::string(256, 'a') + " …(1000 bytes)"},
      {std::string(256, 'a'), kLogTextLimit, std::string(256, 'a')},
      // "é" is two bytes: a cut after its first byte keeps neither.
      {"abc\xC3\xA9z", 4, "abc …(6 bytes)"},
      {"abc\xC3\xA9z", 5, "abc\xC3\xA9 …(6 bytes)"},
      // A four-byte character cut after one, two or three of its bytes.
      {"ab\xF0\x9F\x98\x80", 3, "ab …(6 bytes)"},
      {"ab\xF0\x9F\x98\x80", 5, "ab …(6 bytes)"},
      {"ab\xF0\x9F\x98\x80", 6, "ab\xF0\x9F\x98\x80"},
      // A line break cannot start a forged line; quotes are escaped and
      // ill-formed bytes shown.
      {"a\nINFO [kelvarind] b\r", kLogTextLimit, "a\\nINFO [kelvarind] b\\r"},
      {"say \"x\"", kLogTextLimit, "say \\\"x\\\""},
      {"\xFF", kLogTextLimit, "\\x{ff}"},
      {"", 0, ""},
  };
  for (const auto& [in, limit, out] : cases) EXPECT_EQ(cut_for_log(in, limit), out) << in;
}

TEST(Text, PlainDecimalIsShortestWithoutExponent) {
  const std::pair<double, std::string> doubles[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1000.0, "1000"},
      {-5.0, "-5"},
      {0.5, "0.5"},
      {2.25, "2.25"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {1e30, "1000000000000000000000000000000"},
      {1.5e300, "15" + std::string(299, '0')},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : doubles) EXPECT_EQ(plain_decimal(value), text) << text;
  // A float gives its own shortest digits, not those of the widened double.
  EXPECT_EQ(plain_decimal(0.1f), "0.1");
  EXPECT_EQ(plain_decimal(2.5f), "2.5");
  EXPECT_EQ(plain_decimal(16777216.0f), "16777216");
  EXPECT_EQ(plain_decimal(-std::numeric_limits<float>::infinity()), "-inf");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"{}\r\n", "{}"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},              // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},              // line separator, next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero-width space is not white space
      {"x\xC3\xA9", "x\xC3\xA9"},                    // a letter at the end stays whole
      {"\xFF x \xA0", "\xFF x \xA0"},                // ill-formed bytes are not white space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(Text, HexValue) {
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                        {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {' ', -1}};
  for (const auto& [c, value] : cases) EXPECT_EQ(hex_value(c), value) << c;
}

}  // namespace
}  // namespace kelvarin_util::text
