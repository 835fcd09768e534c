// The administrator claim: the first paired phone that sends "claim" becomes
// the device's one administrator, and its record's token is the HTTP bearer
// token of that administrator (the machine is the HTTP server's
// AdminAuthority).
//
// Threading contract: loop thread only. The readers (is_claimed,
// current_http_token, authorize) answer from the state at once and never
// wait. claim and factory_reset are serialised by one async mutex, do their
// file work on the blocking pool, and publish the new state only after the
// file work succeeded: a reader sees the old administrator or the new one,
// never one that is not on disk yet. Held through a shared_ptr by the BLE
// request path and the HTTP server.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_ble/admin.h"
#include "kelvarin_management/auth.h"
#include "kelvarin_util/runtime/async_mutex.h"

namespace kelvarin_ble::claim {

struct PeerIdentity {
  std::string address;       // "AA:BB:CC:DD:EE:FF"
  std::string address_type;  // "public"

  // The address equal ignoring ASCII letter case, the type byte for byte.
  bool matches(const admin::AdminRecord& record) const;
  bool operator==(const PeerIdentity&) const = default;
};

struct ClaimError {
  enum class Kind { AlreadyClaimed, NotClaimed, PermissionDenied, Store };
  Kind kind = Kind::AlreadyClaimed;
  std::optional<admin::AdminStoreError> store;  // Store only

  // "device is already claimed by another admin", "device must be claimed
  // before any other operation", "peer is not the admin", "admin store
  // error: {}".
  std::string message() const;
};

class ClaimMachine final : public kelvarin_management::auth::AdminAuthority {
 public:
  // `initial` is what AdminStore::load gave at start-up.
  ClaimMachine(boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
               admin::AdminStore store, std::optional<admin::AdminRecord> initial);

  bool is_claimed() const { return state_.has_value(); }
  std::optional<std::string> current_http_token() const override;
  // Nothing for the administrator; else "device is not claimed" or "peer is
  // not the admin".
  std::expected<void, std::string> authorize(const PeerIdentity& peer) const;

  // The record of the first claim (saved before it counts), the same record
  // again for the administrator, AlreadyClaimed for anyone else.
  boost::asio::awaitable<std::expected<admin::AdminRecord, ClaimError>> claim(
      PeerIdentity peer, std::string device_name);
  // Deletes the record file (a missing one is fine) and forgets the
  // administrator; answers the record that was held. A failed deletion
  // keeps the administrator.
  boost::asio::awaitable<std::expected<std::optional<admin::AdminRecord>, ClaimError>>
  factory_reset();

  // Called on the loop thread after every change of the administrator (the
  // HTTP server re-checks its open streams' tokens).
  void on_change(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

 private:
  void changed();

  boost::asio::any_io_executor pool_;
  admin::AdminStore store_;
  kelvarin_util::runtime::AsyncMutex write_lock_;
  std::optional<admin::AdminRecord> state_;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace kelvarin_ble::claim
