// Small text helpers shared by the value types and the readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_util::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The code points of `bytes`; each byte that does not start a well-formed
// sequence gives U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view bytes);
// `bytes` as well-formed UTF-8: each byte that does not start a well-formed
// sequence is replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_whitespace(char32_t c);
// `text` without white space (as is_whitespace) at either end.
std::string_view trim(std::string_view text);

// The value of an ASCII hex digit (either case); -1 for any other character.
int hex_value(char c);

// The text in double quotes, escaped as a string literal for debug forms,
// reader messages and log fields: \" and \\, \n \r \t \0; every other
// character a reader cannot see or tell apart (control and format
// characters, blanks other than the space, line and paragraph separators,
// private use, the two noncharacters at the end of each plane) as \u{hex}.
// Ill-formed UTF-8 bytes are shown as \x{hex}, one byte each.
std::string debug_quote(std::string_view text);

// The most bytes of client text one log field carries.
inline constexpr std::size_t kLogTextLimit = 256;

// Client text for one field of a log line: at most `limit` bytes of it (cut
// at a UTF-8 character boundary), escaped as debug_quote escapes it (without
// the quotes, so no line break can start a forged line), and " …(N bytes)"
// after a cut, N being the full length.
std::string cut_for_log(std::string_view text, std::size_t limit = kLogTextLimit);

// The shortest decimal digits that read back as the same value, written
// without an exponent and without a fraction for whole values: "1000",
// "0.5", "-5", "0.0000001", 1e30 as "1" and thirty zeros; "NaN", "inf",
// "-inf".
std::string plain_decimal(double value);
std::string plain_decimal(float value);

}  // namespace kelvarin_util::text
