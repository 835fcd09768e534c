#include "kelvarin_store/error.h"

#include <fmt/format.h>

namespace kelvarin_store {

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

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string StoreError::debug() const {
  switch (kind_) {
    case Kind::Database:
      return "Database(" + quoted(detail_) + ")";
    case Kind::Serialization:
      return "Serialization(" + quoted(detail_) + ")";
    case Kind::Io:
      return fmt::format("Io(Os {{ code: {}, message: {} }})", io_.value(), quoted(io_.message()));
    case Kind::NotFound:
      return "NotFound(" + quoted(detail_) + ")";
  }
  return detail_;
}

}  // namespace kelvarin_store
