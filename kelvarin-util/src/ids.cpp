/*
 * Makes and reads 16-byte identifiers. random_v4 fills the bytes from the kernel's random source
 * and then sets the version and variant bits. parse accepts the hyphenated 36-character form or 32
 * bare hex digits, and to_string writes the hyphenated lowercase form that parse reads back.
 * ClientId and SessionId parsing go through Uuid::parse. EntryId, GroupId and LimitSubject work on
 * plain strings, and LimitSubject tells a group from an entry by a "group:" prefix.
 */
#include "kelvarin_util/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kelvarin_util/text.h"

namespace kelvarin_util::ids {
namespace {

void fill_random(std::uint8_t* out, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    // getrandom may return fewer bytes than asked, so the loop advances by n until all len bytes
    // are filled; an EINTR retries the same call.
    const ssize_t n = getrandom(out + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source no identifier can be unique; nothing sensible
      // can go on. getrandom only fails this way on kernels older than 3.17.
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Uuid Uuid::random_v4() {
  Uuid u;
  fill_random(u.bytes.data(), u.bytes.size());
  // Keeps the low nibble of byte 6 and sets the high nibble to 4, e.g. 0xA7 becomes 0x47; byte 8
  // keeps its low six bits and gets top bits 10, e.g. 0xFF becomes 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Positions 8, 13, 18 and 23 must be hyphens and no other position may be one; the 32
      // remaining characters are collected as digits.
      const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_slot != (text[i] == '-')) return std::nullopt;
      if (!hyphen_slot) digits += text[i];
    }
  } else if (text.size() == 32) {
    // Both accepted forms leave exactly 32 characters, so the indexes 2*i and 2*i+1 below stay
    // within digits.
    digits = text;
  } else {
    return std::nullopt;
  }
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    // Either case is accepted, and any non-hex character rejects the whole text.
    const int hi = text::hex_value(digits[2 * i]);
    const int lo = text::hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::size_t hash_uuid(const Uuid& uuid) {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, uuid.bytes.data(), 8);
  std::memcpy(&b, uuid.bytes.data() + 8, 8);
  // The odd multiplier spreads the second half's bits before they are mixed with the first half.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

std::optional<ClientId> ClientId::parse(std::string_view text) {
  auto u = Uuid::parse(text);
  if (!u) return std::nullopt;
  return ClientId(*u);
}

std::optional<SessionId> SessionId::parse(std::string_view text) {
  auto u = Uuid::parse(text);
  if (!u) return std::nullopt;
  return SessionId(*u);
}

std::string EntryId::debug_string() const {
  return "EntryId(" + text::debug_quote(value) + ")";
}

std::string GroupId::debug_string() const {
  return "GroupId(" + text::debug_quote(value) + ")";
}

LimitSubject LimitSubject::from_str(std::string_view text) {
  constexpr std::string_view kPrefix = "group:";
  if (text.starts_with(kPrefix)) {
    // "group:abc" gives a Group with id "abc"; any other text, "group" without a colon included,
    // is an Entry holding the whole text.
    return LimitSubject(Kind::Group, std::string(text.substr(kPrefix.size())));
  }
  return LimitSubject(Kind::Entry, std::string(text));
}

std::string LimitSubject::to_string() const {
  return kind_ == Kind::Group ? "group:" + id_ : id_;
}

}  // namespace kelvarin_util::ids
