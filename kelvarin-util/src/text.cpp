#include "kelvarin_util/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace kelvarin_util::text {
namespace {

// Decodes one UTF-8 sequence at `pos`. Returns the code point and advances
// `pos`, or returns -1 (and advances one byte) for an ill-formed sequence.
long decode_one(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  long cp = 0;
  long min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return -1;
  }
  if (pos + len > s.size()) {
    ++pos;
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return -1;
  }
  pos += len;
  return cp;
}

// False for the characters a reader cannot see or tell apart: controls,
// format characters, separators other than the plain space, private use and
// the two noncharacters at the end of each plane.
bool is_printable(long c) {
  struct Range {
    long first;
    long last;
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
  const std::size_t e_at = sci.find('e');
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

std::string hex_escape(const char* prefix, long value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%lx}", prefix, value);
  return buf;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  // Plain ASCII, the usual case (a request line, a config key), is checked
  // eight bytes at a time up to the first byte with its high bit set.
  std::size_t pos = 0;
  for (; pos + 8 <= bytes.size(); pos += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + pos, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (pos < bytes.size()) {
    if (decode_one(bytes, pos) < 0) return false;
  }
  return true;
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const long cp = decode_one(text, next);
    if (cp < 0 || !is_whitespace(static_cast<char32_t>(cp))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The start of the last code point: step back over continuation bytes
    // (at most three), then check that it decodes to exactly that span.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t next = start;
    const long cp = decode_one(text, next);
    if (cp < 0 || next != end || !is_whitespace(static_cast<char32_t>(cp))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<char32_t> decode_utf8(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const long cp = decode_one(bytes, pos);
    out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (decode_one(bytes, pos) < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const long cp = decode_one(text, pos);
    if (cp < 0) {
      out += hex_escape("\\x{", static_cast<std::uint8_t>(text[start]));
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (!is_printable(cp)) {
          out += hex_escape("\\u{", cp);
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string cut_for_log(std::string_view text, std::size_t limit) {
  std::string_view kept = text;
  if (text.size() > limit) {
    std::size_t end = limit;
    // Back over the continuation bytes of a character the cut would split.
    for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
         ++i) {
      --end;
    }
    kept = text.substr(0, end);
  }
  std::string quoted = debug_quote(kept);
  std::string out = quoted.substr(1, quoted.size() - 2);
  if (kept.size() < text.size()) out += " …(" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string plain_decimal(double value) {
  return plain(value);
}

std::string plain_decimal(float value) {
  return plain(value);
}

}  // namespace kelvarin_util::text
