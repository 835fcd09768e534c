// Per-client token bucket for local requests.
//
// Not thread-safe: the daemon keeps one limiter behind its own mutex and
// calls it from the main loop only. The clock is injected so that tests can
// drive time without sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

namespace kelvarin_util::rate_limit {

class RateLimiter {
 public:
  using Clock = std::function<time::MonotonicInstant()>;

  // `max_tokens` is the capacity of every bucket and what a refill restores;
  // `refill_interval` below 1 ms is raised to 1 ms. `clock` defaults to the
  // monotonic clock.
  RateLimiter(std::uint32_t max_tokens, time::Duration refill_interval,
              Clock clock = &time::MonotonicInstant::now);

  // Charges one request of `client`. True when it may proceed (a token was
  // taken); false when its bucket is empty (nothing taken, the last refill
  // left unchanged). A client's first request finds a full bucket; once a
  // whole refill interval has passed since the last refill, the bucket is
  // full again and the refill moment becomes now.
  bool check(const ids::ClientId& client);

  // Forgets the client's bucket; unknown clients are ignored.
  void remove_client(const ids::ClientId& client);

  // Tokens left in the client's bucket (max_tokens for an unknown client).
  std::uint32_t tokens_left(const ids::ClientId& client) const;

 private:
  struct ClientBucket {
    std::uint32_t tokens;
    time::MonotonicInstant last_refill;
  };

  std::uint32_t max_tokens_;
  time::Duration refill_interval_;
  Clock clock_;
  std::unordered_map<ids::ClientId, ClientBucket> buckets_;
};

}  // namespace kelvarin_util::rate_limit
