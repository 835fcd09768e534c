// A failure that ends the daemon: an outermost message and the chain of
// underlying causes, outermost first, as the process reports it on standard
// error before exiting with status 1:
//
//   Error: Failed to load config from "/etc/kelvarin/config.toml"
//
//   Caused by:
//       0: Failed to read config file: No such file or directory (os error 2)
//       1: No such file or directory (os error 2)
//
// With a single cause its line is indented by four spaces and carries no
// index. Plain value; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kelvarind::failure {

struct Failure {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  // A failure whose message is `message` and whose causes are `causes`.
  static Failure of(std::string message, std::vector<std::string> causes = {});
  // An operating-system error: "No such file or directory (os error 2)".
  static Failure os(std::error_code ec);

  // This failure as the cause of a new outer message.
  Failure context(std::string outer) const&;
  Failure context(std::string outer) &&;

  // "Error: …" with the "Caused by:" list, ending with a line end.
  std::string report() const;

  bool operator==(const Failure&) const = default;
};

// The system's text of an operating-system error with its number.
std::string os_error_text(std::error_code ec);

// A path in double quotes with backslashes, quotes and control characters
// escaped, as the outer messages show paths.
std::string quoted(const std::filesystem::path& path);

}  // namespace kelvarind::failure
