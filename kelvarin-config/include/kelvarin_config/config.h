// Loading the configuration: the one way from the file's text to a Policy.
//
// parse_config reads no file and keeps no state: the same text gives the
// same answer (apart from icon autodetection, which reads desktop files, and
// the default paths, which read the environment). Synchronous; callable from
// any thread. A failed call builds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "kelvarin_config/icon.h"
#include "kelvarin_config/policy.h"
#include "kelvarin_config/schema.h"
#include "kelvarin_config/validation.h"

namespace kelvarin_config {

// The error of a configuration load.
class ConfigError {
 public:
  // The file could not be read, or is not UTF-8 text.
  struct ReadError {
    std::error_code code;
    std::string detail;  // the operating system's text, or what else went wrong
  };
  // Syntax or reading error (the first one).
  struct ParseError {
    schema::TomlError error;
  };
  // Every problem validation found; never empty.
  struct ValidationFailed {
    std::vector<validation::ValidationError> errors;
  };
  struct UnsupportedVersion {
    std::uint32_t version = 0;
  };
  using Value = std::variant<ReadError, ParseError, ValidationFailed, UnsupportedVersion>;

  explicit ConfigError(Value value) : value_(std::move(value)) {}

  const Value& value() const { return value_; }

  // "Failed to read config file: {}", "Failed to parse TOML: {}",
  // "Validation failed: [...]", "Unsupported config version: {}".
  std::string message() const;
  // The underlying error's text for ReadError and ParseError; none for the
  // other two.
  std::optional<std::string> source() const;
  // Variant name and held value: `UnsupportedVersion(2)`,
  // `ValidationFailed { errors: [...] }`.
  std::string debug_string() const;

 private:
  Value value_;
};

// Read, check the version, validate (collecting every problem), convert.
std::expected<policy::Policy, ConfigError> parse_config(std::string_view text);
// The same with the icon search given (tests point it at a temporary tree).
std::expected<policy::Policy, ConfigError> parse_config(std::string_view text,
                                                        const icon::IconSearch& icons);

// The largest configuration file read: a real one is a few kilobytes; the
// bound keeps what a reload holds in memory (and the time it parses) small.
inline constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;

// The whole file as UTF-8 text, or ConfigError::ReadError. Only a regular
// file of at most kMaxConfigBytes is read: a FIFO, a device or a socket is
// refused without waiting for it, and a larger file is refused with the
// limit in the error's text.
std::expected<std::string, ConfigError> read_config_file(const std::filesystem::path& path);

// read_config_file then parse_config: what start-up and reload do.
std::expected<policy::Policy, ConfigError> load_config(const std::filesystem::path& path);

}  // namespace kelvarin_config
