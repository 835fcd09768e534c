// What must survive a restart of the BLE management channel: the
// administrator record (TOML), the list of Bluetooth bonds still to remove
// after a factory reset (TOML), and the factory-reset sentinel.
//
// Every operation is synchronous, does blocking file I/O and keeps no file
// open between calls: callers on the loop thread run them on the blocking
// pool. The stores have no lock of their own; the claim machine serialises
// record saves, the pending list's users share one async mutex.
//
// Files are replaced through a temporary file in the same directory (the
// file name's extension replaced by "toml.tmp"), opened without following a
// symbolic link, mode 0600, written, fsync'd, renamed over the file, and the
// directory fsync'd, so a power loss leaves the old file or the new one.
// Missing parent directories are created with mode 0700.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelvarin_util/time.h"

namespace kelvarin_ble::admin {

enum class AdminRole { Admin };

struct AdminRecord {
  std::string identity_address;
  std::string address_type;
  std::string device_name;
  kelvarin_util::time::LocalDateTime bonded_at;
  std::string http_token;  // 64 lower-case hex digits; never logged
  AdminRole role = AdminRole::Admin;

  // A record stamped now with a fresh token from the system's random source.
  static AdminRecord create(std::string identity_address, std::string address_type,
                            std::string device_name);

  bool operator==(const AdminRecord&) const = default;
};

// 64 lower-case hex digits from 32 bytes of the kernel's random source.
std::string generate_token();
// True for text of the shape `generate_token` makes; a loaded record's token must have it.
bool is_token(std::string_view text);

struct AdminStoreError {
  enum class Kind { Io, Toml };
  Kind kind = Kind::Io;
  std::error_code io;   // Io only
  std::string detail;   // Toml: the reader's or writer's message; Io: a text of ours, or empty

  // `text`, when given, is shown in place of the system's text.
  static AdminStoreError from_io(std::error_code ec, std::string text = {}) {
    return {Kind::Io, ec, std::move(text)};
  }
  static AdminStoreError from_toml(std::string message) {
    return {Kind::Toml, {}, std::move(message)};
  }
  // "admin record I/O error: {}" / "admin record TOML error: {}"
  std::string message() const;
  // "Io(…)" / "Toml(…)"
  std::string debug_string() const;
};

// The record file's text: an [admin] table, one line per field in field
// order; basic strings escaped so no text from a phone can add a key.
std::string admin_file_text(const AdminRecord& record);
// Reads the record file's text (already known to be UTF-8).
std::expected<AdminRecord, AdminStoreError> parse_admin_file(std::string_view text);
// The pending list's text: `addresses = [...]` on one line for up to one
// entry, else one entry per line, indented four spaces, each with a comma.
std::string pending_file_text(const std::vector<std::string>& addresses);
std::expected<std::vector<std::string>, AdminStoreError> parse_pending_file(std::string_view text);

// The claim reply's form: an object of the six fields, keys in ascending
// order, `bonded_at` in RFC 3339.
nlohmann::json admin_record_json(const AdminRecord& record);

// The temporary path a file is replaced through: "admin.toml", "admin" and
// "admin.conf" all go through "admin.toml.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path);
// The pending list's path: the record path's directory joined with
// "ble-pending-unbond.toml".
std::filesystem::path pending_unbond_path(const std::filesystem::path& record_path);

class AdminStore {
 public:
  explicit AdminStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // nullopt when the file does not exist. Any other failure (an empty or
  // unreadable file included) is an error, never "unclaimed": also a path
  // that is no regular file (a symbolic link, a FIFO, a device; opening it
  // never waits) and a token of another shape than `generate_token` makes.
  std::expected<std::optional<AdminRecord>, AdminStoreError> load() const;
  std::expected<void, AdminStoreError> save(const AdminRecord& record) const;

 private:
  std::filesystem::path path_;
};

class PendingUnbondStore {
 public:
  explicit PendingUnbondStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // Empty when the file does not exist.
  std::expected<std::vector<std::string>, AdminStoreError> list() const;
  // Appends unless listed already (byte equality); writes only on a change.
  std::expected<void, AdminStoreError> add(std::string_view address) const;
  // Drops every equal entry; deletes the file when none remain; writes only
  // on a change.
  std::expected<void, AdminStoreError> remove(std::string_view address) const;
  std::expected<void, AdminStoreError> write(const std::vector<std::string>& addresses) const;

 private:
  std::filesystem::path path_;
};

// Deletes the administrator record file (a missing one is fine) and syncs
// its directory, so a power loss after the deletion cannot bring the record
// back. Io when either fails; after a failed sync the file may be gone
// already, and calling again finishes the work.
std::expected<void, AdminStoreError> delete_admin_record(const std::filesystem::path& path);

// True exactly when a sentinel was found and deleted. A failed deletion is
// logged (target kelvarin_ble::admin) and gives false, and so is a sentinel
// that is neither a regular file nor a directory (a FIFO, a device).
bool check_reset_sentinel(const std::filesystem::path& path);

}  // namespace kelvarin_ble::admin
