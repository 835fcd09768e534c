#include "kelvarin_store/error.h"

#include <fmt/format.h>

#include "kelvarin_util/text.h"

namespace kelvarin_store {

using kelvarin_util::text::debug_quote;

StoreError StoreError::database(std::string text) {
  return {Kind::Database, std::move(text)};
}

StoreError StoreError::serialization(std::string text) {
  return {Kind::Serialization, std::move(text)};
}

StoreError StoreError::io(std::error_code error) {
  return {Kind::Io, fmt::format("{} (os error {})", error.message(), error.value()), error};
}

StoreError StoreError::not_found(std::string text) {
  return {Kind::NotFound, std::move(text)};
}

std::optional<std::error_code> StoreError::cause() const {
  if (kind_ == Kind::Io) return io_;
  return std::nullopt;
}

std::string StoreError::message() const {
  switch (kind_) {
    case Kind::Database:
      return "Database error: " + detail_;
    case Kind::Serialization:
      return "Serialization error: " + detail_;
    case Kind::Io:
      return "IO error: " + detail_;
    case Kind::NotFound:
      return "Not found: " + detail_;
  }
  return detail_;
}

std::string StoreError::debug() const {
  switch (kind_) {
    case Kind::Database:
      return "Database(" + debug_quote(detail_) + ")";
    case Kind::Serialization:
      return "Serialization(" + debug_quote(detail_) + ")";
    case Kind::Io:
      return fmt::format("Io(Os {{ code: {}, message: {} }})", io_.value(),
                         debug_quote(io_.message()));
    case Kind::NotFound:
      return "NotFound(" + debug_quote(detail_) + ")";
  }
  return detail_;
}

}  // namespace kelvarin_store
