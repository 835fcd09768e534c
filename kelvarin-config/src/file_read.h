// Internal: reading a whole file that someone else controls, with bounds.
//
// Only a regular file is read: a FIFO would block the reader until a writer
// came, and a device such as /dev/zero never ends. The descriptor is opened
// non-blocking (the open of a FIFO then returns at once) and checked with
// fstat before any read, so the check applies to what was opened, not to a
// path that may have changed since. At most `limit` + 1 bytes are read, so a
// file that grows while it is read cannot grow our memory either.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kelvarin_config::detail {

struct FileReadError {
  enum class Kind {
    Os,          // open or read failed; `code` holds the system's error
    NotRegular,  // a directory is reported as Os with EISDIR instead
    TooLarge,    // more than `limit` bytes
  };
  Kind kind = Kind::Os;
  std::error_code code;
  std::string what;  // "FIFO", "character device", ... for NotRegular
};

// The whole content of the regular file at `path`, when it holds at most
// `limit` bytes. Symbolic links are followed.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t limit);

}  // namespace kelvarin_config::detail
