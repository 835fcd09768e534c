#include "kelvarin_util/rate_limit.h"

#include <algorithm>

namespace kelvarin_util::rate_limit {

RateLimiter::RateLimiter(std::uint32_t max_tokens, time::Duration refill_interval, Clock clock)
    : max_tokens_(max_tokens),
      refill_interval_(std::max(refill_interval, time::Duration::from_millis(1))),
      clock_(std::move(clock)) {}

bool RateLimiter::check(const ids::ClientId& client) {
  const time::MonotonicInstant now = clock_();
  auto [it, inserted] = buckets_.try_emplace(client, ClientBucket{max_tokens_, now});
  ClientBucket& bucket = it->second;
  // Whole intervals elapsed, counted in whole milliseconds; any refill fills
  // the bucket, and the rest of the elapsed time is not carried over.
  const std::uint64_t elapsed_ms = now.duration_since(bucket.last_refill).as_millis();
  if (elapsed_ms / refill_interval_.as_millis() > 0) {
    bucket.tokens = max_tokens_;
    bucket.last_refill = now;
  }
  if (bucket.tokens == 0) return false;
  --bucket.tokens;
  return true;
}

void RateLimiter::remove_client(const ids::ClientId& client) {
  buckets_.erase(client);
}

std::uint32_t RateLimiter::tokens_left(const ids::ClientId& client) const {
  auto it = buckets_.find(client);
  return it == buckets_.end() ? max_tokens_ : it->second.tokens;
}

}  // namespace kelvarin_util::rate_limit
