#include "kelvarin_util/text.h"

#include <gtest/gtest.h>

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
