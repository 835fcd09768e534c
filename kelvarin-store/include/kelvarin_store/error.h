#pragma once

// The one error of every store operation.
//
// A `StoreError` is a plain value: copy it, compare it, show it with
// `message()`. The store never logs its own failures; callers decide what a
// failure means and show it by its display text.

#include <optional>
#include <string>
#include <system_error>

namespace kelvarin_store {

class StoreError {
 public:
  // Declaration order is part of the contract (the debug form names it).
  enum class Kind { Database, Serialization, Io, NotFound };

  // Any failure of SQLite or its wrapper; `text` is the wrapper's own text.
  static StoreError database(std::string text);
  // Any failure to write or read a stored JSON text; `text` is the JSON error's text.
  static StoreError serialization(std::string text);
  // An operating-system error. No operation of `SqliteStore` makes one.
  static StoreError io(std::error_code error);
  // No operation of `SqliteStore` makes one either.
  static StoreError not_found(std::string text);

  Kind kind() const { return kind_; }
  // The payload's own display text (for `Io`, the system message with its number).
  const std::string& detail() const { return detail_; }
  // The underlying cause: the operating-system error of `Io`, none otherwise.
  std::optional<std::error_code> cause() const;

  // "Database error: {}", "Serialization error: {}", "IO error: {}", "Not found: {}".
  std::string message() const;
  // The variant name with its payload in parentheses, e.g. `Database("disk I/O error")`.
  std::string debug() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(Kind kind, std::string detail, std::error_code io = {})
      : kind_(kind), detail_(std::move(detail)), io_(io) {}

  Kind kind_;
  std::string detail_;
  std::error_code io_;
};

}  // namespace kelvarin_store
