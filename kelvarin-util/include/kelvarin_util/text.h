// Small text helpers shared by the value types and the readers.
#pragma once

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

// The text in double quotes, escaped as a string literal for debug forms and
// reader messages: \" and \\, \n \r \t \0, other control characters as
// \u{hex}. Ill-formed UTF-8 bytes are shown as \x{hex}.
std::string debug_quote(std::string_view text);

}  // namespace kelvarin_util::text
