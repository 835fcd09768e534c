/*
 * Loads a configuration file, checks it and builds the policy from it, and formats every way that
 * can fail. read_config_file reads the file under the kMaxConfigBytes bound and checks that it is
 * UTF-8. parse_config then reads the raw records, checks the version, runs validation and hands
 * the raw config to Policy::from_raw. Each stage stops at its first failure and wraps it in one
 * ConfigError alternative, so a caller sees one error kind. load_config chains both steps, and
 * message, source and debug_string render the error in three forms.
 */
#include "kelvarin_config/config.h"

#include "file_read.h"
#include "kelvarin_util/os_error.h"
#include "kelvarin_util/text.h"
#include "kelvarin_util/variant.h"
#include "text.h"

namespace kelvarin_config {

namespace {

using kelvarin_util::variant::Overloaded;

// A read error set up with its own text shows that text; otherwise it falls back to the system
// message of its error code.
std::string read_error_text(const ConfigError::ReadError& e) {
  if (!e.detail.empty()) return e.detail;
  return e.code.message();
}

}  // namespace

std::string ConfigError::message() const {
  return std::visit(
      Overloaded{
          [](const ReadError& e) { return "Failed to read config file: " + read_error_text(e); },
          [](const ParseError& e) { return "Failed to parse TOML: " + e.error.text; },
          [](const ValidationFailed& e) {
            return "Validation failed: " + validation::debug_string(e.errors);
          },
          [](const UnsupportedVersion& e) {
            return "Unsupported config version: " + std::to_string(e.version);
          },
      },
      value_);
}

// Only read and parse failures have an underlying cause to report; validation and version errors
// return none.
std::optional<std::string> ConfigError::source() const {
  if (const auto* read = std::get_if<ReadError>(&value_)) return read_error_text(*read);
  if (const auto* parse = std::get_if<ParseError>(&value_)) return parse->error.text;
  return std::nullopt;
}

std::string ConfigError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const ReadError& e) {
            return "ReadError(" + text::debug_quote(read_error_text(e)) + ")";
          },
          [](const ParseError& e) { return "ParseError(" + text::debug_quote(e.error.text) + ")"; },
          [](const ValidationFailed& e) {
            return "ValidationFailed { errors: " + validation::debug_string(e.errors) + " }";
          },
          [](const UnsupportedVersion& e) {
            return "UnsupportedVersion(" + std::to_string(e.version) + ")";
          },
      },
      value_);
}

std::expected<policy::Policy, ConfigError> parse_config(std::string_view text,
                                                        const icon::IconSearch& icons) {
  auto raw = schema::read_raw_config(text);
  if (!raw) return std::unexpected(ConfigError(ConfigError::ParseError{std::move(raw.error())}));
  // Only version 1 is accepted, and this is checked before validation, so a file of another
  // version gets UnsupportedVersion rather than a list of rule errors written for version 1.
  if (raw->config_version != 1) {
    return std::unexpected(ConfigError(ConfigError::UnsupportedVersion{raw->config_version}));
  }
  // Validation collects every problem, so the error carries the full list, not just the first.
  auto errors = validation::validate_config(*raw);
  if (!errors.empty()) {
    return std::unexpected(ConfigError(ConfigError::ValidationFailed{std::move(errors)}));
  }
  return policy::Policy::from_raw(std::move(*raw), icons);
}

// Icon lookup uses the directories named by the process environment.
std::expected<policy::Policy, ConfigError> parse_config(std::string_view text) {
  return parse_config(text, icon::IconSearch::from_environment());
}

std::expected<std::string, ConfigError> read_config_file(const std::filesystem::path& path) {
  auto content = detail::read_regular_file(path, kMaxConfigBytes);
  if (!content) {
    const auto& e = content.error();
    switch (e.kind) {
      case detail::FileReadError::Kind::Os:
        // The system's text with its number, as every operating-system error
        // is shown: "No such file or directory (os error 2)".
        return std::unexpected(
            ConfigError(ConfigError::ReadError{e.code, kelvarin_util::os_error::text(e.code)}));
      case detail::FileReadError::Kind::NotRegular:
        return std::unexpected(
            ConfigError(ConfigError::ReadError{e.code, "not a regular file (" + e.what + ")"}));
      // The MiB figure uses integer division, so a limit that is not a whole number of MiB is
      // shown rounded down.
      case detail::FileReadError::Kind::TooLarge:
        return std::unexpected(ConfigError(ConfigError::ReadError{
            e.code, "file is larger than the limit of " + std::to_string(kMaxConfigBytes) +
                        " bytes (" + std::to_string(kMaxConfigBytes / (1024 * 1024)) + " MiB)"}));
    }
    // Reached only for a kind value outside the three enumerators; the error code's own message is
    // then the text.
    return std::unexpected(ConfigError(ConfigError::ReadError{e.code, e.code.message()}));
  }
  // Checking here reports bad encoding as a ReadError with an error code, before the TOML reader
  // ever sees the text.
  if (!kelvarin_util::text::is_valid_utf8(*content)) {
    return std::unexpected(
        ConfigError(ConfigError::ReadError{std::make_error_code(std::errc::illegal_byte_sequence),
                                           "stream did not contain valid UTF-8"}));
  }
  return std::move(*content);
}

std::expected<policy::Policy, ConfigError> load_config(const std::filesystem::path& path) {
  auto text = read_config_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_config(*text);
}

}  // namespace kelvarin_config
