/*
 * Appends JSON text for numbers, strings and a few domain types to the writer's out_ buffer.
 * Integers go through std::to_chars and doubles through nlohmann's dump. Strings take a
 * hand-written escaping path unless they hold bytes that aren't valid UTF-8; those go to
 * unusual_string, where Strict mode sets failed_ and writes nothing, and any other mode lets
 * nlohmann replace the bad bytes. The write_json overloads turn time and id values into strings,
 * except Duration, which becomes a two-member object.
 */
#include "kelvarin_api/json_writer.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "kelvarin_util/text.h"

namespace kelvarin_api::json_writer {
namespace {

template <class Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit text is 20 characters (a minus sign and 19 digits, or 20 unsigned digits),
  // so to_chars always fits here.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars writes no terminator; r.ptr marks the end of the digits.
  out.append(buf, r.ptr);
}

constexpr auto kDurationKeys = object_keys("secs", "nanos");

}  // namespace

void JsonWriter::number(std::int64_t value) {
  append_integer(out_, value);
}

void JsonWriter::number(std::uint64_t value) {
  append_integer(out_, value);
}

void JsonWriter::number(double value) {
  // Rare (one scale factor); the generic writer's own number form.
  out_ += nlohmann::json(value).dump();
}

void JsonWriter::string(std::string_view value) {
  // plain means no byte needs an escape; ascii lets text with no byte of 0x80 or more skip the
  // UTF-8 check.
  bool plain = true;
  bool ascii = true;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') plain = false;
    if (c >= 0x80) ascii = false;
  }
  // Well-formed UTF-8 never makes dump() refuse; a text refused here goes to
  // dump() itself, so refusing too much would cost only time.
  if (!ascii && !kelvarin_util::text::is_valid_utf8(value)) {
    unusual_string(value);
    return;
  }
  out_ += '"';
  if (plain) {
    out_ += value;
  } else {
    for (const char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
          } else {
            out_ += ch;
          }
      }
    }
  }
  out_ += '"';
}

void JsonWriter::unusual_string(std::string_view value) {
  // Not valid UTF-8: rare, so the generic writer decides what is written.
  if (errors_ == Utf8Errors::Strict) {
    // out_ keeps no trace of this string; only failed_ records it.
    failed_ = true;
    return;
  }
  // The replace handler writes U+FFFD in place of each invalid sequence instead of throwing.
  out_ += nlohmann::json(std::string(value))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_json(JsonWriter& w, const kelvarin_util::time::Duration& d) {
  w.object(kDurationKeys, d.secs, d.nanos);
}

void write_json(JsonWriter& w, const kelvarin_util::time::LocalDateTime& t) {
  w.string(t.to_rfc3339());
}

void write_json(JsonWriter& w, const kelvarin_util::time::LocalDate& d) {
  w.string(d.to_string());
}

void write_json(JsonWriter& w, const kelvarin_util::ids::SessionId& id) {
  w.string(id.to_string());
}

void write_json(JsonWriter& w, const kelvarin_util::ids::EntryId& id) {
  w.string(id.value);
}

void write_json(JsonWriter& w, const kelvarin_util::ids::GroupId& id) {
  w.string(id.value);
}

void write_json(JsonWriter& w, const kelvarin_util::ids::LimitSubject& s) {
  w.string(s.to_string());
}

}  // namespace kelvarin_api::json_writer
