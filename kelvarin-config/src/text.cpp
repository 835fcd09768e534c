#include "text.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

namespace kelvarin_config::text {
namespace {

template <class F>
std::string plain(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as the same value (the scientific
  // form gives exactly those), then written out without an exponent: 1e30
  // is "1" and thirty zeros, not the exact binary value's digits.
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(value);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int whole = exponent + 1;  // digits before the decimal point
  if (whole <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-whole), '0') + digits;
  } else if (static_cast<std::size_t>(whole) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(whole) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(whole)) + "." +
           digits.substr(static_cast<std::size_t>(whole));
  }
  return out;
}

// The locale whose case tables lower-case every script; absent on a system
// without it, in which case only ASCII is folded.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_cased_letter(char32_t c) {
  locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) return (c < 0x80) && std::isalpha(static_cast<int>(c));
  return iswalpha_l(static_cast<wint_t>(c), loc) &&
         (iswupper_l(static_cast<wint_t>(c), loc) || iswlower_l(static_cast<wint_t>(c), loc));
}

// False for the characters a reader cannot see or tell apart: controls,
// format characters, separators other than the plain space, private use and
// the two noncharacters at the end of each plane.
bool is_printable(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kHidden[] = {
      {0x00, 0x1F},       {0x7F, 0x9F},       {0xA0, 0xA0},        {0xAD, 0xAD},
      {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},      {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},    {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},    {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((c & 0xFFFE) == 0xFFFE) return false;
  for (const Range& r : kHidden) {
    if (c >= r.first && c <= r.last) return false;
  }
  return true;
}

}  // namespace

std::string plain_decimal(double value) {
  return plain(value);
}
std::string plain_decimal(float value) {
  return plain(value);
}

std::string encode_utf8(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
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

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : decode_utf8(text)) {
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (!is_printable(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += encode_utf8({c});
    }
  }
  out += '"';
  return out;
}

bool contains_whitespace(std::string_view text) {
  for (char32_t c : decode_utf8(text)) {
    if (is_whitespace(c)) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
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
      for (std::size_t k = i; k > 0; --k) {
        if (is_cased_letter(in[k - 1])) {
          after_letter = true;
          break;
        }
        if (in[k - 1] != 0x2019 && in[k - 1] != '\'') break;
      }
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
