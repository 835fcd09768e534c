// The one shape of the components' error values: a kind from a fixed list,
// the text the kind carries (empty for kinds that carry none) and, for an
// operating-system error, the system's code. Each kind has a fixed message
// template in which "{}" stands for the text.
//
// A component declares its kinds, their templates in the same order, and a
// class whose factories are the only way to make an error:
//
//   enum class VolumeErrorKind : std::uint8_t { NotAvailable, Backend };
//   inline constexpr std::string_view kVolumeErrorMessages[] = {
//       "Volume control not available: {}", "Backend error: {}"};
//   class VolumeError : public KindError<VolumeErrorKind, kVolumeErrorMessages> {
//    public:
//     using Kind = VolumeErrorKind;
//     static VolumeError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
//    private:
//     using KindError::KindError;
//   };
//
// Errors are plain values: copy them, compare them (kind, text and code),
// use them from any thread.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "kelvarin_util/names.h"

namespace kelvarin_util::kind_error {

// `form` with its first "{}" replaced by `text`; a form without "{}" as it is.
inline std::string fill(std::string_view form, std::string_view text) {
  const std::size_t at = form.find("{}");
  if (at == std::string_view::npos) return std::string(form);
  std::string out(form.substr(0, at));
  out += text;
  out += form.substr(at + 2);
  return out;
}

template <class Kind, const auto& kMessages>
class KindError {
 public:
  Kind kind() const { return kind_; }
  // The carried text: empty for kinds without one, the system's text for an
  // operating-system error.
  const std::string& detail() const { return detail_; }
  // The kind's template with "{}" replaced by the text, e.g. "Backend error:
  // no sink"; a template without "{}" is the whole message.
  std::string message() const { return fill(names::name_of(kMessages, kind_, "{}"), detail_); }

  friend bool operator==(const KindError&, const KindError&) = default;

 protected:
  KindError(Kind kind, std::string detail, std::error_code os_error = {})
      : kind_(kind), detail_(std::move(detail)), os_error_(os_error) {}

  // The code given at construction; empty unless the component keeps one.
  std::error_code os_error() const { return os_error_; }

 private:
  Kind kind_;
  std::string detail_;
  std::error_code os_error_;
};

}  // namespace kelvarin_util::kind_error
