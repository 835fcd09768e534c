#include "kelvarin_config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kelvarin_util/text.h"
#include "kelvarin_util/variant.h"
#include "text.h"

namespace kelvarin_config {

namespace {

using kelvarin_util::variant::Overloaded;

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

std::optional<std::string> ConfigError::source() const {
  if (const auto* read = std::get_if<ReadError>(&value_)) return read_error_text(*read);
  if (const auto* parse = std::get_if<ParseError>(&value_)) return parse->error.text;
  return std::nullopt;
}

std::string ConfigError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const ReadError& e) {
            return "ReadError(" + text::debug_quoted(read_error_text(e)) + ")";
          },
          [](const ParseError& e) {
            return "ParseError(" + text::debug_quoted(e.error.text) + ")";
          },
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
  if (raw->config_version != 1) {
    return std::unexpected(ConfigError(ConfigError::UnsupportedVersion{raw->config_version}));
  }
  auto errors = validation::validate_config(*raw);
  if (!errors.empty()) {
    return std::unexpected(ConfigError(ConfigError::ValidationFailed{std::move(errors)}));
  }
  return policy::Policy::from_raw(std::move(*raw), icons);
}

std::expected<policy::Policy, ConfigError> parse_config(std::string_view text) {
  return parse_config(text, icon::IconSearch::from_environment());
}

std::expected<std::string, ConfigError> read_config_file(const std::filesystem::path& path) {
  // The system's text with its number, as every operating-system error is shown:
  // "No such file or directory (os error 2)".
  auto failure = [](int error) {
    std::error_code code(error, std::generic_category());
    return std::unexpected(ConfigError(ConfigError::ReadError{
        code, code.message() + " (os error " + std::to_string(error) + ")"}));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return failure(error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!kelvarin_util::text::is_valid_utf8(content)) {
    return std::unexpected(
        ConfigError(ConfigError::ReadError{std::make_error_code(std::errc::illegal_byte_sequence),
                                           "stream did not contain valid UTF-8"}));
  }
  return content;
}

std::expected<policy::Policy, ConfigError> load_config(const std::filesystem::path& path) {
  auto text = read_config_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_config(*text);
}

}  // namespace kelvarin_config
