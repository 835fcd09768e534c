// What a local client can make the IPC server hold, and what it can make it
// log: the bookkeeping behind the server's bounds, as plain values.
//
// - LineBudget: the bytes of request text that all connections together may
//   hold beyond each connection's own small allowance.
// - InputAccount: the request text one connection holds (its unfinished
//   line and its lines waiting for the main loop) against its own allowance
//   and the share of the budget it has taken.
// - PeerGroup: whose connections are counted together: a peer user id, and
//   apart from it the same user's launched programs.
// - PeerCounts: the connections per peer group.
// - ConnectionBudget: the new connections per peer group and second.
// - RefusalStretches: connections refused over that budget, summed per user
//   for one stretch of refusals.
// - LogThrottle (kelvarin-util's): a warning that a client can repeat is
//   written at most once per interval with the count held back.
//
// Nothing here reads a clock, waits or locks: the server calls these on its
// loop thread and passes the time in. Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kelvarin_util/log_throttle.h"

namespace kelvarin_ipc::limits {

using kelvarin_util::log_throttle::LogThrottle;

// A peer user id as a table key; an unknown uid has a key of its own.
inline std::int64_t uid_key(std::optional<std::uint32_t> uid) {
  return uid ? *uid : -1;
}

// Whose connections are counted together. Programs the daemon launches run
// as the daemon's own user (or as root, when the daemon is root's), the
// user of that uid's administrators: counted with them, a program could
// hold or spend every place of the uid and keep its administrators out. So
// the connections of the daemon's descendants (`launched`) are counted
// apart from the other connections of the same uid.
struct PeerGroup {
  PeerGroup(std::optional<std::uint32_t> peer_uid, bool from_launched = false)
      : uid(peer_uid), launched(from_launched) {}
  PeerGroup(std::uint32_t peer_uid, bool from_launched = false)
      : uid(peer_uid), launched(from_launched) {}
  PeerGroup(std::nullopt_t) {}

  std::optional<std::uint32_t> uid;
  bool launched = false;

  friend bool operator==(const PeerGroup&, const PeerGroup&) = default;
};

// A peer group as a table key: the uid's key, and the launched ones apart.
inline std::int64_t group_key(const PeerGroup& group) {
  const std::int64_t key = uid_key(group.uid);
  return group.launched ? -2 - key : key;
}

// A pool of bytes shared by all connections.
class LineBudget {
 public:
  explicit LineBudget(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t used() const { return used_; }
  std::size_t available() const { return capacity_ - used_; }

  // Takes up to `want` bytes; returns how many were taken (0 when empty).
  std::size_t take(std::size_t want);
  // Returns bytes taken before.
  void give_back(std::size_t bytes);

 private:
  std::size_t capacity_;
  std::size_t used_ = 0;
};

// The request text one connection holds. It may always hold `own_bytes`;
// beyond that it needs a share of the LineBudget, which it takes whole
// (`share` bytes) or not at all, and keeps until it holds no more than its
// own allowance again. Whole shares keep the budget from being split into
// pieces too small for any line to end in: whoever holds one can finish its
// line, so the budget always comes back.
class InputAccount {
 public:
  InputAccount(std::size_t own_bytes, std::size_t share) : own_(own_bytes), full_share_(share) {}

  std::size_t own() const { return own_; }
  std::size_t held() const { return held_; }
  std::size_t share() const { return share_; }
  // What may be held now: the own allowance and the share.
  std::size_t allowance() const { return own_ + share_; }
  // How many more bytes may be held now.
  std::size_t room() const { return allowance() > held_ ? allowance() - held_ : 0; }

  // Takes the share when the budget has it. False when the share is held
  // already or the budget has less left.
  bool grow(LineBudget& budget);
  // `bytes` more are held; at most room().
  void hold(std::size_t bytes);
  // `bytes` held before are let go; once no more than the own allowance is
  // held, the share goes back to the budget. True when it went back.
  bool release(std::size_t bytes, LineBudget& budget);
  // Everything goes back (the connection is gone). True when the share was
  // not empty.
  bool close(LineBudget& budget);

 private:
  std::size_t own_;
  std::size_t full_share_;
  std::size_t held_ = 0;
  std::size_t share_ = 0;
};

// Connections per peer group; an unknown uid (credentials unreadable) is
// counted as one more user of its own.
class PeerCounts {
 public:
  // Counts one more connection of `group` unless it already has `limit`;
  // false (nothing counted) then.
  bool admit(const PeerGroup& group, std::size_t limit);
  // One connection of `group` ended.
  void release(const PeerGroup& group);
  std::size_t count(const PeerGroup& group) const;

 private:
  std::unordered_map<std::int64_t, std::size_t> counts_;
};

using Clock = std::chrono::steady_clock;

// New connections per peer group: a group may open `burst` at once, then
// `per_second` a second (a bucket of `burst` that fills again at
// `per_second`, from full). An unknown uid is one more user of its own.
class ConnectionBudget {
 public:
  ConnectionBudget(std::size_t burst, double per_second);

  // Takes one new connection of `group` at `now`; false (nothing taken)
  // when the group has none left.
  bool take(const PeerGroup& group, Clock::time_point now);
  // Whether `group` has a new connection left at `now`; nothing is taken.
  bool left(const PeerGroup& group, Clock::time_point now) const;

 private:
  struct Bucket {
    double left;
    Clock::time_point at;  // when `left` was last brought up to date
  };
  double filled(const Bucket& bucket, Clock::time_point now) const;

  double burst_;
  double per_second_;
  // Users whose bucket is not full (a full one is dropped when the table
  // is tidied), so the table holds only users who connected lately.
  std::unordered_map<std::int64_t, Bucket> buckets_;
};

// Connections refused over the ConnectionBudget, counted per user in
// stretches: a stretch begins at a user's first refusal and ends once
// `quiet` has passed without one, or once it has lasted `longest` (a lasting
// flood is summed up at least that often; its next refusal opens a new
// stretch).
class RefusalStretches {
 public:
  struct Stretch {
    std::optional<std::uint32_t> uid;
    std::uint64_t count = 0;
    Clock::time_point first;
    Clock::time_point last;
  };

  RefusalStretches(Clock::duration quiet, Clock::duration longest)
      : quiet_(quiet), longest_(longest) {}

  // Counts one refusal of `uid` at `now`.
  void add(std::optional<std::uint32_t> uid, Clock::time_point now);
  // Takes the stretches that have ended by `now`.
  std::vector<Stretch> take_ended(Clock::time_point now);
  // When the first open stretch ends, if it sees no other refusal; nullopt
  // when none is open.
  std::optional<Clock::time_point> next_end() const;
  bool empty() const { return open_.empty(); }

 private:
  Clock::time_point end_of(const Stretch& s) const;

  Clock::duration quiet_;
  Clock::duration longest_;
  std::unordered_map<std::int64_t, Stretch> open_;
};

}  // namespace kelvarin_ipc::limits
