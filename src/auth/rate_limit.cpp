/*
 * Counts requests per key in fixed windows. Each key owns one atomic 64-bit word, with the
 * window's start second in the upper half and the request count in the lower. A shard lock is held
 * just to find or create the word; counting then runs on compare-and-swap, so start and count
 * change together.
 */
#include "auth/rate_limit.h"

#include <limits>

#include "auth/jwt.h"

namespace rudivir::auth {
namespace {

// Only the low 32 bits of the start are stored, so the mask drops the excess: start 0x100000001 is
// kept as 1, and now 0x100000003 gives 2.
std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t word) noexcept {
  std::uint64_t start = word >> 32;
  return (now - start) & 0xFFFFFFFFu;
}

}  // namespace

UserRateLimiter::UserRateLimiter(const AuthRateLimitConfig& config, Clock clock)
    : cleanup_threshold_(config.cleanup_threshold), clock_(clock) {}

std::uint64_t UserRateLimiter::now() const { return clock_ != nullptr ? clock_() : unix_now(); }

RateLimitDecision UserRateLimiter::check(std::string_view key, std::uint64_t limit, std::uint64_t window_secs) {
  if (counters_.size() > cleanup_threshold_) {
    std::uint64_t t = now();
    counters_.for_each_shard_exclusive([&](auto& map) {
      std::erase_if(map, [&](const auto& entry) {
        return elapsed_since(t, entry.second->load(std::memory_order_relaxed)) >= window_secs;
      });
    });
  }

  Cell cell;
  {
    std::uint64_t t = now();
    counters_.with_shard_exclusive(key, [&](auto& map) {
      auto it = map.find(key);
      if (it == map.end()) {
        it = map.emplace(std::string(key), std::make_shared<std::atomic<std::uint64_t>>(t << 32)).first;
      }
      // The shared pointer keeps the word alive after the lock is released, even if a cleanup
      // erases the entry.
      cell = it->second;
    });
  }

  std::uint64_t t = now();
  RateLimitDecision decision;
  decision.limit = limit;
  std::uint64_t word = cell->load(std::memory_order_acquire);
  while (true) {
    std::uint64_t elapsed = elapsed_since(t, word);
    if (elapsed < window_secs) {
      std::uint32_t count = static_cast<std::uint32_t>(word) + 1;
      std::uint64_t next = (word & 0xFFFFFFFF00000000u) | count;
      // A failed exchange reloads `word`, so the retry judges the window afresh.
      if (!cell->compare_exchange_weak(word, next, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      // Refused requests count too: with limit 3, the third call passes with 0 remaining and the
      // fourth is refused.
      decision.allowed = count <= limit;
      decision.remaining = limit > count ? limit - count : 0;
      std::uint64_t start = t - elapsed;
      if (__builtin_add_overflow(start, window_secs, &decision.reset_at)) {
        decision.reset_at = std::numeric_limits<std::uint64_t>::max();
      }
      return decision;
    }
    std::uint64_t next = (t << 32) | 1u;
    if (!cell->compare_exchange_weak(word, next, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    // A fresh window admits its first request only when the limit allows one at all.
    decision.allowed = limit >= 1;
    decision.remaining = limit >= 1 ? limit - 1 : 0;
    if (__builtin_add_overflow(t, window_secs, &decision.reset_at)) {
      decision.reset_at = std::numeric_limits<std::uint64_t>::max();
    }
    return decision;
  }
}

}  // namespace rudivir::auth
