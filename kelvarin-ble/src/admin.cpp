/*
 * Keeps the administrator record and the pending bond-removal list as small TOML files, makes the
 * 64-digit HTTP token, deletes the record and consumes the factory-reset sentinel. Reads take one
 * path: read_file opens only a regular file, read_utf8 refuses invalid UTF-8, and a strict parser
 * turns the text into a record or list, stopping at the first bad field with its TOML position.
 * Writes take the other: text is built by hand with basic_string escaping, and replace_file swaps
 * it in through a synced temporary file and a rename. PendingUnbondStore's add and remove read the
 * whole list, change it and rewrite or delete the file.
 */
#include "kelvarin_ble/admin.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>
#include <toml++/toml.h>

#include "kelvarin_util/log.h"
#include "kelvarin_util/os_error.h"
#include "kelvarin_util/text.h"
#include "kelvarin_util/unique_fd.h"

namespace kelvarin_ble::admin {
namespace fs = std::filesystem;
using kelvarin_util::time::LocalDateTime;

namespace {

// Built on first use and shared by every later log line of this file.
const kelvarin_util::log::Target& admin_log() {
  static const kelvarin_util::log::Target target("kelvarin_ble::admin");
  return target;
}

// Reads errno at the moment of the call, so it must come right after the failing system call,
// before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // The unsigned copy is needed for the range test below; bytes 0x80 and up are copied
    // unchanged, so UTF-8 text keeps its multibyte sequences.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

std::string where(const toml::source_region& region) {
  return fmt::format("line {} column {}", region.begin.line, region.begin.column);
}

// Each name carries its article so it reads inside "invalid type: a table, expected …"; a node
// type of none reads "nothing".
const char* type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// Turns the library's parse exception into an AdminStoreError, so callers see only expected
// values.
std::expected<toml::table, AdminStoreError> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(AdminStoreError::from_toml(
        fmt::format("{} at {}", error.description(), where(error.source()))));
  }
}

std::expected<std::string, AdminStoreError> string_field(const toml::table& table,
                                                         std::string_view key,
                                                         const toml::source_region& table_at) {
  // A missing key is reported at the enclosing table's position, since the key has no position of
  // its own; a key of the wrong type is reported at the node itself.
  const toml::node* node = table.get(key);
  if (!node)
    return std::unexpected(AdminStoreError::from_toml(
        fmt::format("missing field `{}` in struct AdminRecord at {}", key, where(table_at))));
  if (!node->is_string())
    return std::unexpected(AdminStoreError::from_toml(
        fmt::format("invalid type: {}, expected a string for field `{}` at {}",
                    type_name(node->type()), key, where(node->source()))));
  return node->as_string()->get();
}

// What a file that is not a regular file is, for its error text.
const char* kind_of(mode_t mode) {
  // The symbolic-link case only arises from the lstat mode in read_file; fstat on an open
  // descriptor never reports a link.
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// Uses invalid_argument as the code, but the detail text carries the message that
// AdminStoreError::message shows in its place.
AdminStoreError not_regular(const fs::path& path, mode_t mode) {
  return AdminStoreError::from_io(
      std::make_error_code(std::errc::invalid_argument),
      fmt::format("{} is {}, not a regular file", kelvarin_util::text::debug_quote(path.string()),
                  kind_of(mode)));
}

// Reads a whole file; nullopt when it does not exist. Only a regular file is read: the open
// neither follows a symbolic link nor waits for a FIFO's writer or a device, and anything
// else there is refused (a directory with the system's own error).
std::expected<std::optional<std::string>, AdminStoreError> read_file(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open of a FIFO from
  // waiting for a writer.
  kelvarin_util::fd::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // errno is copied first because the lstat below may change it.
    const int error = errno;
    if (error == ENOENT) return std::optional<std::string>();
    struct stat link {};
    // ELOOP alone could also mean a loop higher in the path, so lstat confirms the last component
    // is a link before the "symbolic link" text is used.
    if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return std::unexpected(not_regular(path, link.st_mode));
    return std::unexpected(AdminStoreError::from_io({error, std::system_category()}));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AdminStoreError::from_io(last_error()));
  // A directory opens read-only without error, so fstat is what detects it.
  if (S_ISDIR(st.st_mode))
    return std::unexpected(AdminStoreError::from_io(std::make_error_code(std::errc::is_a_directory)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path, st.st_mode));
  std::string content;
  char buffer[4096];
  for (;;) {
    // Reads to end of file in 4096-byte pieces, retrying on EINTR; an empty file gives an empty
    // string, not nullopt.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AdminStoreError::from_io(last_error()));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

// Creates the missing directories of `dir`, each with mode 0700.
std::expected<void, std::error_code> create_parents(const fs::path& dir) {
  if (dir.empty()) return {};
  std::vector<fs::path> missing;
  // Walks upward until an ancestor exists, collecting the missing ones; e.g. for a/b/c with only a
  // present, missing is [a/b/c, a/b].
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(last_error());
    missing.push_back(p);
    // The root is its own parent, so this stops an absolute path at "/"; a relative path stops
    // when parent_path becomes empty.
    if (p == p.parent_path()) break;
  }
  // Created shallowest first; EEXIST is accepted so a directory made meanwhile by another process
  // is not an error.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take fewer bytes than asked, so the loop continues from the first unwritten byte.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the last changes of the entries of `dir` (the directory of a file
// path; empty for the working directory) survive a power loss.
std::expected<void, std::error_code> sync_directory(const fs::path& dir) {
  // An empty parent means a bare file name, whose directory is the working directory.
  const fs::path target = dir.empty() ? fs::path(".") : dir;
  kelvarin_util::fd::UniqueFd dfd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd || ::fsync(dfd.get()) != 0) return std::unexpected(last_error());
  return {};
}

// Replaces `path` with `text` so that a power loss leaves one of the two.
std::expected<void, AdminStoreError> replace_file(const fs::path& path, std::string_view text) {
  const fs::path dir = path.parent_path();
  if (auto made = create_parents(dir); !made)
    return std::unexpected(AdminStoreError::from_io(made.error()));
  // The temporary file sits in the same directory, so the rename below stays within one file
  // system.
  const fs::path tmp = temporary_path(path);
  {
    kelvarin_util::fd::UniqueFd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(AdminStoreError::from_io(last_error()));
    // An existing temporary file keeps its mode through O_CREAT.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(AdminStoreError::from_io(last_error()));
    if (auto w = write_all(fd.get(), text); !w)
      return std::unexpected(AdminStoreError::from_io(w.error()));
    // The data reaches the disk before the rename, otherwise a power loss could leave the new name
    // pointing at an empty or partial file.
    if (::fsync(fd.get()) != 0) return std::unexpected(AdminStoreError::from_io(last_error()));
    // release hands the descriptor over so the UniqueFd does not close it a second time, and
    // close's own failure is still reported.
    if (::close(fd.release()) != 0) return std::unexpected(AdminStoreError::from_io(last_error()));
  }
  // rename replaces the target in one step, so a reader sees either the old file or the complete
  // new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(AdminStoreError::from_io(last_error()));
  // Syncing the directory makes the rename itself durable.
  if (auto synced = sync_directory(dir); !synced)
    return std::unexpected(AdminStoreError::from_io(synced.error()));
  return {};
}

constexpr std::size_t kTokenBytes = 32;
// The array holds sixteen digits plus the terminating NUL; the views below take only the first 16
// so the NUL is never treated as a digit.
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

bool is_token(std::string_view text) {
  // Exactly 64 characters, all from 0-9 and a-f; upper-case digits are refused.
  return text.size() == 2 * kTokenBytes &&
         text.find_first_not_of(std::string_view(kHexDigits, 16)) == std::string_view::npos;
}

std::string generate_token() {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so the loop fills the rest.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom without flags fails only on a kernel without it, which
      // this daemon does not run on; a predictable token is never made.
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  token.reserve(2 * kTokenBytes);
  // Each byte becomes two lower-case digits, high nibble first, e.g. 0xA7 gives "a7".
  for (unsigned char b : bytes) {
    token += kHexDigits[b >> 4];
    token += kHexDigits[b & 0x0F];
  }
  return token;
}

AdminRecord AdminRecord::create(std::string identity_address, std::string address_type,
                                std::string device_name) {
  // bonded_at is the current time and the token is fresh on every call, so two records made for
  // the same phone differ.
  return AdminRecord{std::move(identity_address), std::move(address_type), std::move(device_name),
                     kelvarin_util::time::now(), generate_token(), AdminRole::Admin};
}

std::string AdminStoreError::message() const {
  // A non-empty detail replaces the system error text, which is how not_regular's message reaches
  // the user.
  if (kind == Kind::Io)
    return "admin record I/O error: " + (detail.empty() ? kelvarin_util::os_error::text(io) : detail);
  return "admin record TOML error: " + detail;
}

std::string AdminStoreError::debug_string() const {
  if (kind == Kind::Io)
    return "Io(" + (detail.empty() ? kelvarin_util::os_error::text(io) : detail) + ")";
  return "Toml(" + kelvarin_util::text::debug_quote(detail) + ")";
}

std::string admin_file_text(const AdminRecord& r) {
  // Fields are always written in this order, and role is always the literal "admin" whatever the
  // record holds.
  std::string out = "[admin]\n";
  out += "identity_address = " + basic_string(r.identity_address) + "\n";
  out += "address_type = " + basic_string(r.address_type) + "\n";
  out += "device_name = " + basic_string(r.device_name) + "\n";
  out += "bonded_at = " + basic_string(r.bonded_at.to_rfc3339()) + "\n";
  out += "http_token = " + basic_string(r.http_token) + "\n";
  out += "role = \"admin\"\n";
  return out;
}

std::expected<AdminRecord, AdminStoreError> parse_admin_file(std::string_view text) {
  // Checks run in a fixed order (admin table, the four strings, token format, bonded_at, role),
  // and the first failure is returned.
  auto root = parse_toml(text);
  if (!root) return std::unexpected(root.error());
  const toml::node* admin = root->get("admin");
  if (!admin)
    return std::unexpected(AdminStoreError::from_toml("missing field `admin` in struct AdminFile"));
  const toml::table* table = admin->as_table();
  if (!table)
    return std::unexpected(AdminStoreError::from_toml(
        fmt::format("invalid type: {}, expected struct AdminRecord at {}",
                    type_name(admin->type()), where(admin->source()))));
  const auto& at = table->source();
  AdminRecord record;
  // Members not named here are ignored, so extra keys in the file do not make it unreadable.
  for (auto [field, key] : {std::pair{&record.identity_address, "identity_address"},
                            std::pair{&record.address_type, "address_type"},
                            std::pair{&record.device_name, "device_name"},
                            std::pair{&record.http_token, "http_token"}}) {
    auto value = string_field(*table, key, at);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  // The lookup below cannot be null because string_field already found http_token.
  if (!is_token(record.http_token))
    return std::unexpected(AdminStoreError::from_toml(fmt::format(
        "invalid value for field `http_token`: expected 64 lower-case hexadecimal digits at {}",
        where(table->get("http_token")->source()))));
  auto bonded = string_field(*table, "bonded_at", at);
  if (!bonded) return std::unexpected(bonded.error());
  auto when = LocalDateTime::parse_rfc3339(*bonded);
  if (!when)
    return std::unexpected(AdminStoreError::from_toml(fmt::format(
        "invalid value for field `bonded_at`: {}, expected an RFC 3339 formatted date and time "
        "string at {}",
        when.error(), where(table->get("bonded_at")->source()))));
  record.bonded_at = *when;
  auto role = string_field(*table, "role", at);
  if (!role) return std::unexpected(role.error());
  if (*role != "admin")
    return std::unexpected(AdminStoreError::from_toml(
        fmt::format("unknown variant for field `role`, expected `admin` at {}",
                    where(table->get("role")->source()))));
  return record;
}

std::string pending_file_text(const std::vector<std::string>& addresses) {
  // Three layouts: an inline empty array, one address on one line, or one address per line with a
  // trailing comma, which TOML arrays allow.
  if (addresses.empty()) return "addresses = []\n";
  if (addresses.size() == 1) return "addresses = [" + basic_string(addresses[0]) + "]\n";
  std::string out = "addresses = [\n";
  for (const auto& a : addresses) out += "    " + basic_string(a) + ",\n";
  out += "]\n";
  return out;
}

std::expected<std::vector<std::string>, AdminStoreError> parse_pending_file(std::string_view text) {
  auto root = parse_toml(text);
  if (!root) return std::unexpected(root.error());
  std::vector<std::string> out;
  const toml::node* node = root->get("addresses");
  // A file without the key reads as an empty list; duplicate addresses in the file are kept as
  // they are.
  if (!node) return out;
  const toml::array* array = node->as_array();
  if (!array)
    return std::unexpected(AdminStoreError::from_toml(
        fmt::format("invalid type: {}, expected a sequence for field `addresses` at {}",
                    type_name(node->type()), where(node->source()))));
  for (const toml::node& item : *array) {
    if (!item.is_string())
      return std::unexpected(AdminStoreError::from_toml(
          fmt::format("invalid type: {}, expected a string in `addresses` at {}",
                      type_name(item.type()), where(item.source()))));
    out.push_back(item.as_string()->get());
  }
  return out;
}

nlohmann::json admin_record_json(const AdminRecord& r) {
  nlohmann::json out = nlohmann::json::object();
  out["identity_address"] = r.identity_address;
  out["address_type"] = r.address_type;
  out["device_name"] = r.device_name;
  out["bonded_at"] = r.bonded_at.to_rfc3339();
  out["http_token"] = r.http_token;
  // The same fields as the file, with bonded_at as RFC 3339 text.
  out["role"] = "admin";
  return out;
}

fs::path temporary_path(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // The last extension is swapped for ".toml.tmp": "admin.toml" gives "admin.toml.tmp", "admin"
  // and ".hidden" get the suffix appended, and "a.b.c" gives "a.b.toml.tmp".
  std::string tmp_name = (dot == std::string::npos || dot == 0) ? name + ".toml.tmp"
                                                                 : name.substr(0, dot) + ".toml.tmp";
  return path.parent_path() / tmp_name;
}

fs::path pending_unbond_path(const fs::path& record_path) {
  // The list lives beside the record file, in the same directory.
  return record_path.parent_path() / "ble-pending-unbond.toml";
}

namespace {

std::expected<std::optional<std::string>, AdminStoreError> read_utf8(const fs::path& path,
                                                                     const char* what) {
  auto content = read_file(path);
  // A read error or a missing file passes through unchanged; only present content is checked.
  if (!content || !*content) return content;
  if (!kelvarin_util::text::is_valid_utf8(**content))
    return std::unexpected(
        AdminStoreError::from_toml(fmt::format("non-UTF-8 {}: invalid UTF-8 sequence", what)));
  return content;
}

}  // namespace

std::expected<std::optional<AdminRecord>, AdminStoreError> AdminStore::load() const {
  auto content = read_utf8(path_, "admin record");
  if (!content) return std::unexpected(content.error());
  // A missing file means no administrator, not an error.
  if (!*content) return std::optional<AdminRecord>();
  auto record = parse_admin_file(**content);
  if (!record) return std::unexpected(record.error());
  return std::optional<AdminRecord>(std::move(*record));
}

std::expected<void, AdminStoreError> AdminStore::save(const AdminRecord& record) const {
  return replace_file(path_, admin_file_text(record));
}

std::expected<std::vector<std::string>, AdminStoreError> PendingUnbondStore::list() const {
  auto content = read_utf8(path_, "pending-unbond file");
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::vector<std::string>();
  return parse_pending_file(**content);
}

std::expected<void, AdminStoreError> PendingUnbondStore::add(std::string_view address) const {
  // The read-modify-write is not serialised here; per the server's contract its caller holds
  // pending_lock around it.
  auto current = list();
  if (!current) return std::unexpected(current.error());
  for (const auto& a : *current)
    if (a == address) return {};
  current->emplace_back(address);
  return write(*current);
}

std::expected<void, AdminStoreError> PendingUnbondStore::remove(std::string_view address) const {
  auto current = list();
  if (!current) return std::unexpected(current.error());
  const auto before = current->size();
  std::erase(*current, address);
  // Nothing matched, so the file is left untouched.
  if (current->size() == before) return {};
  if (!current->empty()) return write(*current);
  // Removing the last address deletes the file rather than writing an empty list; a file already
  // gone is fine.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(AdminStoreError::from_io(last_error()));
  return {};
}

std::expected<void, AdminStoreError> PendingUnbondStore::write(
    const std::vector<std::string>& addresses) const {
  return replace_file(path_, pending_file_text(addresses));
}

std::expected<void, AdminStoreError> delete_admin_record(const fs::path& path) {
  // A record already missing is not an error, so a repeated reset succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(AdminStoreError::from_io(last_error()));
  // Also when the file was gone already: an earlier deletion may not have
  // reached the disk yet.
  if (auto synced = sync_directory(path.parent_path()); !synced)
    return std::unexpected(AdminStoreError::from_io(synced.error()));
  return {};
}

bool check_reset_sentinel(const fs::path& path) {
  // Only looked at and deleted, never opened.
  struct stat st {};
  // A missing sentinel, or any stat failure, means no reset and logs nothing.
  if (::stat(path.c_str(), &st) != 0) return false;
  std::string error;
  // Regular files and directories go on to the unlink attempt; any other file type is refused
  // without being touched.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A FIFO, a device or a socket put there is no sentinel the daemon asks anyone to make.
    error = fmt::format("not a regular file ({})", kind_of(st.st_mode));
  } else if (::unlink(path.c_str()) == 0) {
    return true;
  } else {
    error = kelvarin_util::os_error::text(errno);
  }
  admin_log().warn(
      "Factory-reset sentinel present but could not be removed; skipping reset path={} error={}",
      kelvarin_util::text::debug_quote(path.string()), error);
  // True only once the sentinel has been unlinked; every failure is logged and answers false.
  return false;
}

}  // namespace kelvarin_ble::admin
