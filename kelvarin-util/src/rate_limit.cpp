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
  // Once a whole interval has passed, the bucket is full again (whole
  // intervals counted in milliseconds can only add at least max_tokens), and
  // the rest of the elapsed time is not carried over. The test is on the
  // exact durations: an interval with a sub-millisecond part must have fully
  // passed.
  if (now.duration_since(bucket.last_refill) >= refill_interval_) {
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
