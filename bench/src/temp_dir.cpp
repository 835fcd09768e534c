/*
 * Creates a fresh, uniquely named directory under the system temp directory on construction, and
 * deletes it with all its contents on destruction.
 */
#include "kelvarin_bench/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace kelvarin_bench {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, which is why the pattern is a writable std::string.
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvarin-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code overload keeps removal failures from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kelvarin_bench
