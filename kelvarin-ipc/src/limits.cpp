/*
 * Keeps the server's bookkeeping for its bounds: a shared budget of request-text bytes, the input
 * accounts that borrow one whole share of it, live connection counts per peer group, a token
 * bucket of new connections per group, and open stretches of refused connections per user. An
 * InputAccount draws on the LineBudget through grow and returns the share through release or
 * close. PeerCounts and ConnectionBudget key their maps by group_key, RefusalStretches by uid_key.
 * Every time is the caller's `now`, so results depend only on the arguments.
 */
#include "kelvarin_ipc/limits.h"

#include <algorithm>
#include <utility>

namespace kelvarin_ipc::limits {

// Gives at most what is left, so used_ never passes the total; grow checks available() first so
// that it gets a full share.
std::size_t LineBudget::take(std::size_t want) {
  const std::size_t got = std::min(want, available());
  used_ += got;
  return got;
}

// Clamped: giving back more than is in use sets used_ to zero instead of wrapping round.
void LineBudget::give_back(std::size_t bytes) {
  used_ -= std::min(bytes, used_);
}

bool InputAccount::grow(LineBudget& budget) {
  // A share is all or nothing: none while one is held, none when full_share_ is zero, none when
  // the budget has less than a full share left; false tells the caller to wait.
  if (share_ > 0 || full_share_ == 0 || budget.available() < full_share_) return false;
  share_ = budget.take(full_share_);
  return true;
}

void InputAccount::hold(std::size_t bytes) {
  held_ += bytes;
}

// True only when the share went back: it stays while held_ is above own_, e.g. own_ 8192 and held_
// 9000 after the release keeps it.
bool InputAccount::release(std::size_t bytes, LineBudget& budget) {
  held_ -= std::min(bytes, held_);
  if (share_ == 0 || held_ > own_) return false;
  budget.give_back(share_);
  share_ = 0;
  return true;
}

// Drops everything held regardless of what was counted; true when a share went back to the budget.
bool InputAccount::close(LineBudget& budget) {
  held_ = 0;
  if (share_ == 0) return false;
  budget.give_back(share_);
  share_ = 0;
  return true;
}

// operator[] makes a zero entry for a new group; a refusal at limit zero erases it again, so
// refused groups leave nothing behind.
bool PeerCounts::admit(const PeerGroup& group, std::size_t limit) {
  auto& n = counts_[group_key(group)];
  if (n >= limit) {
    if (n == 0) counts_.erase(group_key(group));
    return false;
  }
  ++n;
  return true;
}

void PeerCounts::release(const PeerGroup& group) {
  auto it = counts_.find(group_key(group));
  if (it == counts_.end()) return;
  // Zero counts are erased, so the map holds only groups with live connections.
  if (--it->second == 0) counts_.erase(it);
}

std::size_t PeerCounts::count(const PeerGroup& group) const {
  auto it = counts_.find(group_key(group));
  return it == counts_.end() ? 0 : it->second;
}

ConnectionBudget::ConnectionBudget(std::size_t burst, double per_second)
    : burst_(static_cast<double>(burst)), per_second_(per_second) {}

// Tokens grow by per_second_ per elapsed second up to burst_; a clock going back adds none. E.g.
// left 0.5, 0.25 s later at 16/s gives 4.5.
double ConnectionBudget::filled(const Bucket& bucket, Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - bucket.at).count();
  return std::min(burst_, bucket.left + std::max(0.0, seconds) * per_second_);
}

bool ConnectionBudget::take(const PeerGroup& group, Clock::time_point now) {
  // Tidy up now and then: users whose bucket is full again need no entry.
  if (buckets_.size() >= 64) {
    // A missing bucket counts as full, so full ones can be dropped once 64 groups are tracked.
    std::erase_if(buckets_, [&](const auto& entry) { return filled(entry.second, now) >= burst_; });
  }
  auto [it, added] = buckets_.try_emplace(group_key(group), Bucket{burst_, now});
  Bucket& bucket = it->second;
  // Refilled and stamped even when the answer is a refusal.
  bucket.left = filled(bucket, now);
  bucket.at = now;
  // E.g. burst spent at 16/s: one token is back after 1/16 s.
  if (bucket.left < 1.0) return false;
  bucket.left -= 1.0;
  return true;
}

bool ConnectionBudget::left(const PeerGroup& group, Clock::time_point now) const {
  auto it = buckets_.find(group_key(group));
  return it == buckets_.end() || filled(it->second, now) >= 1.0;
}

void RefusalStretches::add(std::optional<std::uint32_t> uid, Clock::time_point now) {
  // The first refusal opens a stretch with count 0 and first = last = now; each call then adds one
  // and moves last.
  auto [it, added] = open_.try_emplace(uid_key(uid), Stretch{uid, 0, now, now});
  ++it->second.count;
  it->second.last = now;
}

Clock::time_point RefusalStretches::end_of(const Stretch& s) const {
  // Whichever comes first: quiet_ after the last refusal or longest_ after the first; e.g. quiet 2
  // s, longest 60 s, refusals at 0 and 59 s end it at 60 s.
  return std::min(s.last + quiet_, s.first + longest_);
}

// Ended stretches are erased as they are returned, so each is reported once.
std::vector<RefusalStretches::Stretch> RefusalStretches::take_ended(Clock::time_point now) {
  std::vector<Stretch> ended;
  for (auto it = open_.begin(); it != open_.end();) {
    if (end_of(it->second) <= now) {
      ended.push_back(it->second);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

// The earliest end among open stretches, or none when none is open.
std::optional<Clock::time_point> RefusalStretches::next_end() const {
  std::optional<Clock::time_point> first;
  for (const auto& [key, s] : open_) {
    if (!first || end_of(s) < *first) first = end_of(s);
  }
  return first;
}

}  // namespace kelvarin_ipc::limits
