#include "kelvarind/state_dir.h"

#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

namespace kelvarind::state_dir {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::expected<void, failure::Failure> ensure_private_dir(const std::filesystem::path& dir,
                                                         uid_t owner) {
  // Walk down from the first component so every directory we make gets 0700.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(failure::Failure::os(last_error()));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(failure::Failure::os(last_error()));
  // The system would say only "File exists", which reads as if all were
  // well: name what is in the way.
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        failure::Failure::of(fmt::format("{} exists and is not a directory", dir.string())));
  }
  if (st.st_uid != owner && st.st_uid != 0) {
    return std::unexpected(failure::Failure::of(fmt::format(
        "{} is owned by uid {}, not by this user (uid {})", dir.string(), st.st_uid, owner)));
  }
  return {};
}

}  // namespace kelvarind::state_dir
