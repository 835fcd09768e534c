#include "kelvarin_ipc/limits.h"

#include <algorithm>
#include <utility>

namespace kelvarin_ipc::limits {

std::size_t LineBudget::take(std::size_t want) {
  const std::size_t got = std::min(want, available());
  used_ += got;
  return got;
}

void LineBudget::give_back(std::size_t bytes) {
  used_ -= std::min(bytes, used_);
}

bool InputAccount::grow(LineBudget& budget) {
  if (share_ > 0 || full_share_ == 0 || budget.available() < full_share_) return false;
  share_ = budget.take(full_share_);
  return true;
}

void InputAccount::hold(std::size_t bytes) {
  held_ += bytes;
}

bool InputAccount::release(std::size_t bytes, LineBudget& budget) {
  held_ -= std::min(bytes, held_);
  if (share_ == 0 || held_ > own_) return false;
  budget.give_back(share_);
  share_ = 0;
  return true;
}

bool InputAccount::close(LineBudget& budget) {
  held_ = 0;
  if (share_ == 0) return false;
  budget.give_back(share_);
  share_ = 0;
  return true;
}

bool PeerCounts::admit(std::optional<std::uint32_t> uid, std::size_t limit) {
  auto& n = counts_[key(uid)];
  if (n >= limit) {
    if (n == 0) counts_.erase(key(uid));
    return false;
  }
  ++n;
  return true;
}

void PeerCounts::release(std::optional<std::uint32_t> uid) {
  auto it = counts_.find(key(uid));
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
}

std::size_t PeerCounts::count(std::optional<std::uint32_t> uid) const {
  auto it = counts_.find(key(uid));
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace kelvarin_ipc::limits
