// Per-caller request counting in fixed windows: one packed 64-bit counter per key (window
// start in the upper 32 bits, count in the lower), updated by compare-and-swap outside any
// lock, in a sharded map that sweeps expired keys once it grows past a threshold.
//
//   UserRateLimiter limiter(AuthRateLimitConfig{});
//   RateLimitDecision d = limiter.check(caller_key, /*limit=*/60, /*window_secs=*/60);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/sharded_map.h"

namespace rudivir::auth {

struct AuthRateLimitConfig {
  std::size_t cleanup_threshold = 10000;
  std::uint32_t authenticated_rpm = 1000;
  std::uint32_t anonymous_rpm = 60;
  std::uint32_t burst_size = 50;
  std::uint32_t retry_after_secs = 60;
};

struct RateLimitDecision {
  bool allowed = false;
  std::uint64_t limit = 0;
  std::uint64_t remaining = 0;
  std::uint64_t reset_at = 0;  // UINT64_MAX when window start + length overflows
  friend bool operator==(const RateLimitDecision&, const RateLimitDecision&) = default;
};

class UserRateLimiter {
 public:
  // Unix seconds; 0 before the epoch.
  using Clock = std::uint64_t (*)();

  explicit UserRateLimiter(const AuthRateLimitConfig& config, Clock clock = nullptr);

  // Counts one request of `key` and says whether it is admitted. Never fails.
  RateLimitDecision check(std::string_view key, std::uint64_t limit, std::uint64_t window_secs);

  // Keys currently tracked.
  std::size_t tracked_keys() const { return counters_.size(); }

 private:
  std::uint64_t now() const;

  using Cell = std::shared_ptr<std::atomic<std::uint64_t>>;
  core::ShardedMap<std::string, Cell> counters_;
  std::size_t cleanup_threshold_;
  Clock clock_;
};

}  // namespace rudivir::auth
