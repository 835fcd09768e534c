// The arithmetic of one token settlement step, shared by every Store.
#include <algorithm>

#include "kelvarin_store/traits.h"

namespace kelvarin_store::traits {

TokenCount settled_balance(TokenCount counting, const TokenSettlement& settlement) {
  TokenCount next = adjusted_balance(counting, settlement.delta_secs);
  if (settlement.max_balance_secs) {
    const std::int64_t cap = std::max<std::int64_t>(*settlement.max_balance_secs, 0);
    if (next.balance_secs > cap) next = {cap, next.ratcheted && cap > 0};
  }
  if (settlement.ratchet_at_secs && next.balance_secs > 0 &&
      next.balance_secs >= *settlement.ratchet_at_secs) {
    next.ratcheted = true;
  }
  return next;
}

}  // namespace kelvarin_store::traits
