/*
 * Keeps the device's single admin claim in memory, backed by a file store. claim and factory_reset
 * each take the async write lock and run the file work on the pool through run_blocking. They
 * update state_ and notify listeners only after that work succeeds, so a failed write or delete
 * leaves the in-memory claim as it was. authorize and current_http_token read state_ without
 * taking the lock.
 */
#include "kelvarin_ble/claim.h"

#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/text.h"

namespace kelvarin_ble::claim {
namespace {

const kelvarin_util::log::Target& claim_log() {
  static const kelvarin_util::log::Target target("kelvarin_ble::claim");
  return target;
}

// Only ASCII letters are folded and other bytes must match exactly, so "aa:BB" equals "AA:bb" but
// strings of different length never match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The outcome of file work on the pool: empty on success.
struct FileOutcome {
  std::optional<admin::AdminStoreError> error;
};

}  // namespace

// The address is compared ignoring case, but the address type must match exactly.
bool PeerIdentity::matches(const admin::AdminRecord& record) const {
  return equal_ignoring_ascii_case(address, record.identity_address) &&
         address_type == record.address_type;
}

std::string ClaimError::message() const {
  switch (kind) {
    case Kind::AlreadyClaimed: return "device is already claimed by another admin";
    case Kind::NotClaimed: return "device must be claimed before any other operation";
    case Kind::PermissionDenied: return "peer is not the admin";
    case Kind::Store: break;
  }
  // Store errors reach this line; without a stored error, the text ends right after the colon.
  return "admin store error: " + (store ? store->message() : std::string());
}

ClaimMachine::ClaimMachine(boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
                           admin::AdminStore store, std::optional<admin::AdminRecord> initial)
    : pool_(std::move(pool)),
      store_(std::move(store)),
      write_lock_(std::move(loop)),
      state_(std::move(initial)) {}

std::optional<std::string> ClaimMachine::current_http_token() const {
  if (!state_) return std::nullopt;
  return state_->http_token;
}

std::expected<void, std::string> ClaimMachine::authorize(const PeerIdentity& peer) const {
  if (!state_) return std::unexpected(std::string("device is not claimed"));
  if (!peer.matches(*state_)) return std::unexpected(std::string("peer is not the admin"));
  return {};
}

boost::asio::awaitable<std::expected<admin::AdminRecord, ClaimError>> ClaimMachine::claim(
    PeerIdentity peer, std::string device_name) {
  // The lock stays held across the pool job, so two concurrent claims cannot both see no admin and
  // both write a record.
  auto guard = co_await write_lock_.lock();
  if (state_) {
    // A repeated claim by the current admin returns the existing record without writing anything,
    // and the new device_name is not applied.
    if (peer.matches(*state_)) co_return *state_;
    co_return std::unexpected(ClaimError{ClaimError::Kind::AlreadyClaimed, std::nullopt});
  }
  auto record = admin::AdminRecord::create(std::move(peer.address), std::move(peer.address_type),
                                           std::move(device_name));
  // The job captures copies of the store and the record, so the pool thread touches no member of
  // the machine.
  auto job = [store = store_, record]() -> FileOutcome {
    auto saved = store.save(record);
    if (!saved) return {saved.error()};
    return {};
  };
  FileOutcome outcome = co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
  if (outcome.error)
    co_return std::unexpected(ClaimError{ClaimError::Kind::Store, std::move(outcome.error)});
  claim_log().info("Admin claim recorded identity={} device={}",
                   kelvarin_util::text::debug_quote(record.identity_address),
                   kelvarin_util::text::debug_quote(record.device_name));
  // The in-memory claim is set only after the save succeeded.
  state_ = record;
  changed();
  co_return record;
}

boost::asio::awaitable<std::expected<std::optional<admin::AdminRecord>, ClaimError>>
ClaimMachine::factory_reset() {
  auto guard = co_await write_lock_.lock();
  // The file is deleted whether or not state_ holds a claim.
  auto job = [path = store_.path()]() -> FileOutcome {
    auto deleted = admin::delete_admin_record(path);
    if (!deleted) return {deleted.error()};
    return {};
  };
  FileOutcome outcome = co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
  if (outcome.error)
    co_return std::unexpected(ClaimError{ClaimError::Kind::Store, std::move(outcome.error)});
  // Returns the cleared record, or nullopt if there was none. Listeners are told only when a claim
  // actually existed.
  std::optional<admin::AdminRecord> previous = std::exchange(state_, std::nullopt);
  if (previous) {
    claim_log().info("Admin claim cleared (factory reset)");
    changed();
  }
  co_return previous;
}

// Listeners run synchronously, while the calling claim or reset still holds the write lock.
void ClaimMachine::changed() {
  for (const auto& listener : listeners_) listener();
}

}  // namespace kelvarin_ble::claim
