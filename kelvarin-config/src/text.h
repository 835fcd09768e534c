// Text helpers shared by the reader, validation and the policy model.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_util/text.h"

namespace kelvarin_config::text {

// Shortest plain decimal that reads back as the same value: no exponent, no
// fraction for whole values ("1000", "0.5", "-5"); "NaN", "inf", "-inf".
using kelvarin_util::text::plain_decimal;

// The value as a quoted debug string: "a\"b\n", invisible characters as
// \u{a0}.
using kelvarin_util::text::debug_quote;

// UTF-8 decoding; invalid bytes decode as U+FFFD, one byte each.
using kelvarin_util::text::decode_utf8;
std::string encode_utf8(const std::vector<char32_t>& code_points);
std::size_t count_code_points(std::string_view text);

// Unicode white space, and trimming it from both ends.
using kelvarin_util::text::is_whitespace;
using kelvarin_util::text::trim;
bool contains_whitespace(std::string_view text);

std::string ascii_lower(std::string_view text);
// Full Unicode lower-casing (final sigma included).
std::string unicode_lower(std::string_view text);

}  // namespace kelvarin_config::text
