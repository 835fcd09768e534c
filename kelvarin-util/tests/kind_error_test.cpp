// The shared error shape: messages from the kinds' templates, equality.

#include "kelvarin_util/kind_error.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using kelvarin_util::kind_error::KindError;

// The enumerators' values 0, 1 and 2 index kPumpErrorMessages, so Jammed uses the first template
// and Io the third.
enum class PumpErrorKind : std::uint8_t { Jammed, Dry, Io };
// A {} marks where the detail text goes; Dry's template has none, so dry() passes an empty detail
// that never shows.
constexpr std::string_view kPumpErrorMessages[] = {"Pump jammed: {}", "Pump ran dry",
                                                   "IO error: {} (pump)"};

// KindError takes the kind enum and its message table as template arguments and builds each
// message from the template chosen by the kind.
class PumpError : public KindError<PumpErrorKind, kPumpErrorMessages> {
 public:
  using Kind = PumpErrorKind;
  static PumpError jammed(std::string text) { return {Kind::Jammed, std::move(text)}; }
  static PumpError dry() { return {Kind::Dry, {}}; }
  // The detail is the code's message, and the code itself is kept so code() can return it later.
  static PumpError io(std::error_code ec) { return {Kind::Io, ec.message(), ec}; }
  // Casting any byte to Kind is the only way the test can reach a kind that has no template.
  static PumpError odd(std::uint8_t kind) { return {static_cast<Kind>(kind), "text"}; }
  std::error_code code() const { return os_error(); }

 private:
  using KindError::KindError;
};

TEST(KindError, MessageFromTheKindsTemplate) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  // The {} case shows the template is filled once; braces inside the detail are copied as they
  // are.
  const struct {
    PumpError error;
    std::string message;
  } cases[] = {
      {PumpError::jammed("stone in the valve"), "Pump jammed: stone in the valve"},
      {PumpError::jammed(""), "Pump jammed: "},
      {PumpError::jammed("{} stays as given"), "Pump jammed: {} stays as given"},
      {PumpError::dry(), "Pump ran dry"},
      {PumpError::io(denied), "IO error: " + denied.message() + " (pump)"},
      // A kind beyond the table (only a cast makes one) shows its text alone.
      {PumpError::odd(9), "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(KindError, KindDetailCodeAndEquality) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const PumpError io = PumpError::io(denied);
  EXPECT_EQ(io.kind(), PumpErrorKind::Io);
  EXPECT_EQ(io.detail(), denied.message());
  EXPECT_EQ(io.code(), denied);
  // An error made without a code reports a default-constructed error_code.
  EXPECT_EQ(PumpError::dry().code(), std::error_code());

  EXPECT_EQ(PumpError::jammed("a"), PumpError::jammed("a"));
  EXPECT_NE(PumpError::jammed("a"), PumpError::jammed("b"));
  // Equality compares the kind as well as the text, so an empty jammed detail still differs from
  // dry.
  EXPECT_NE(PumpError::jammed(""), PumpError::dry());
  // The same kind and text with another code is another error.
  const std::error_code busy = std::make_error_code(std::errc::device_or_resource_busy);
  EXPECT_NE(io, PumpError::io(busy));
}

}  // namespace
