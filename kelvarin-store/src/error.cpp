/*
 * Builds store errors of four kinds and describes them. Only Io errors keep the OS error code;
 * cause and debug read it back from there.
 */
#include "kelvarin_store/error.h"

#include <fmt/format.h>

#include "kelvarin_util/names.h"
#include "kelvarin_util/os_error.h"
#include "kelvarin_util/text.h"

namespace kelvarin_store {

using kelvarin_util::text::debug_quote;

StoreError StoreError::database(std::string text) {
  return {Kind::Database, std::move(text)};
}

StoreError StoreError::serialization(std::string text) {
  return {Kind::Serialization, std::move(text)};
}

// Keeps the error code alongside its OS text, so cause and debug can report it later.
StoreError StoreError::io(std::error_code error) {
  return {Kind::Io, kelvarin_util::os_error::text(error), error};
}

StoreError StoreError::not_found(std::string text) {
  return {Kind::NotFound, std::move(text)};
}

// Errors of every other kind report no cause.
std::optional<std::error_code> StoreError::cause() const {
  if (kind() == Kind::Io) return os_error();
  return std::nullopt;
}

std::string StoreError::debug() const {
  // Listed in the order of Kind's enumerators, since the kind's name is looked up by its position.
  static constexpr std::string_view kNames[] = {"Database", "Serialization", "Io", "NotFound"};
  if (kind() == Kind::Io) {
    // The doubled braces are literal braces in fmt. The result reads like Io(Os { code: 2,
    // message: "..." }) with the message quoted.
    return fmt::format("Io(Os {{ code: {}, message: {} }})", os_error().value(),
                       debug_quote(os_error().message()));
  }
  return fmt::format("{}({})", kelvarin_util::names::name_of(kNames, kind()),
                     debug_quote(detail()));
}

}  // namespace kelvarin_store
