#pragma once

// The one error of every store operation.
//
// A `StoreError` is a plain value: copy it, compare it, show it with
// `message()`. The store never logs its own failures; callers decide what a
// failure means and show it by its display text.

#include <optional>
#include <string>
#include <system_error>

#include "kelvarin_util/kind_error.h"

namespace kelvarin_store {

// Declaration order is part of the contract (the debug form names it).
enum class StoreErrorKind { Database, Serialization, Io, NotFound };
inline constexpr std::string_view kStoreErrorMessages[] = {
    "Database error: {}", "Serialization error: {}", "IO error: {}", "Not found: {}"};

// detail() is the payload's own display text (for `Io`, the system message
// with its number); message() the kind's template above with it.
class StoreError
    : public kelvarin_util::kind_error::KindError<StoreErrorKind, kStoreErrorMessages> {
 public:
  using Kind = StoreErrorKind;

  // Any failure of SQLite or its wrapper; `text` is the wrapper's own text.
  static StoreError database(std::string text);
  // Any failure to write or read a stored JSON text; `text` is the JSON error's text.
  static StoreError serialization(std::string text);
  // An operating-system error. No operation of `SqliteStore` makes one.
  static StoreError io(std::error_code error);
  // No operation of `SqliteStore` makes one either.
  static StoreError not_found(std::string text);

  // The underlying cause: the operating-system error of `Io`, none otherwise.
  std::optional<std::error_code> cause() const;

  // The variant name with its payload in parentheses, e.g. `Database("disk I/O error")`.
  std::string debug() const;

 private:
  using KindError::KindError;
};

}  // namespace kelvarin_store
