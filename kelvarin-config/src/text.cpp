/*
 * Converts between UTF-8 text and code points and lower-cases text, either ASCII-only or with
 * Unicode rules. unicode_lower decodes with decode_utf8, maps each code point, and re-encodes with
 * encode_utf8. Its non-ASCII mapping uses a C.UTF-8 locale opened on first use, and leaves such
 * characters unchanged when that locale cannot be opened.
 */
#include "text.h"

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <string>
#include <string_view>

namespace kelvarin_config::text {
namespace {

// The locale whose case tables lower-case every script; absent on a system
// without it, in which case only ASCII is folded.
locale_t utf8_locale() {
  // Opened once and kept for the life of the process; newlocale gives a null handle on failure,
  // and every caller tests for it.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Counts only letters that have an upper or lower case; without the locale, only ASCII letters
// qualify.
bool is_cased_letter(char32_t c) {
  locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) return (c < 0x80) && std::isalpha(static_cast<int>(c));
  return iswalpha_l(static_cast<wint_t>(c), loc) &&
         (iswupper_l(static_cast<wint_t>(c), loc) || iswlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

std::string encode_utf8(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Example: é, U+E9, gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::size_t count_code_points(std::string_view text) {
  return decode_utf8(text).size();
}

bool contains_whitespace(std::string_view text) {
  for (char32_t c : decode_utf8(text)) {
    if (is_whitespace(c)) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only the bytes A-Z change, so UTF-8 multi-byte sequences pass through intact.
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::vector<char32_t> in = decode_utf8(text);
  std::vector<char32_t> out;
  out.reserve(in.size());
  locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c < 0x80) {
      out.push_back((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    } else if (c == 0x130) {  // capital I with dot above: i and a combining dot
      out.push_back('i');
      out.push_back(0x307);
    } else if (c == 0x3A3) {  // capital sigma: final form at the end of a word
      bool after_letter = false;
      // Walks back over apostrophes (ASCII or U+2019) to the nearest other code point; the sigma
      // follows a letter only if that one is cased. In ΟΔΟΣ the last Σ follows Ο and ends the
      // text, so it becomes ς; a lone Σ becomes σ.
      for (std::size_t k = i; k > 0; --k) {
        if (is_cased_letter(in[k - 1])) {
          after_letter = true;
          break;
        }
        if (in[k - 1] != 0x2019 && in[k - 1] != '\'') break;
      }
      // Only the very next code point is tested, so an apostrophe right after the sigma counts as
      // a word end.
      bool before_letter = i + 1 < in.size() && is_cased_letter(in[i + 1]);
      out.push_back(after_letter && !before_letter ? 0x3C2 : 0x3C3);
    } else if (loc != static_cast<locale_t>(nullptr)) {
      out.push_back(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
    } else {
      out.push_back(c);
    }
  }
  return encode_utf8(out);
}

}  // namespace kelvarin_config::text
