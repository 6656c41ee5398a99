#include "auth/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace rudivir::auth {
namespace {

std::atomic<std::uint64_t> g_now{1'000'000};
std::uint64_t test_clock() { return g_now.load(); }

class RateLimit : public ::testing::Test {
 protected:
  void SetUp() override { g_now = 1'000'000; }
};

TEST_F(RateLimit, FixedWindowCounts) {
  UserRateLimiter limiter(AuthRateLimitConfig{}, &test_clock);
  std::uint64_t start = g_now;
  const RateLimitDecision expected[] = {
      {true, 3, 2, start + 60}, {true, 3, 1, start + 60}, {true, 3, 0, start + 60}, {false, 3, 0, start + 60}};
  for (const RateLimitDecision& e : expected) EXPECT_EQ(limiter.check("k", 3, 60), e);
  g_now += 59;
  EXPECT_FALSE(limiter.check("k", 3, 60).allowed);
  g_now += 1;  // 60 s after the window start: a new window
  EXPECT_EQ(limiter.check("k", 3, 60), (RateLimitDecision{true, 3, 2, g_now + 60}));
  // Another key has its own window.
  EXPECT_EQ(limiter.check("other", 3, 60).remaining, 2u);
}

TEST_F(RateLimit, ClockBehindTheWindowStartAndLimitZero) {
  UserRateLimiter limiter(AuthRateLimitConfig{}, &test_clock);
  limiter.check("k", 5, 60);
  limiter.check("k", 5, 60);
  g_now -= 10;  // the clock stepped back: the elapsed time wraps and a new window starts
  EXPECT_EQ(limiter.check("k", 5, 60), (RateLimitDecision{true, 5, 4, g_now + 60}));
  // Limit 0 refuses every request, the first of a new key and of a renewed window included.
  EXPECT_EQ(limiter.check("zero", 0, 60), (RateLimitDecision{false, 0, 0, g_now + 60}));
  EXPECT_EQ(limiter.check("zero", 0, 0), (RateLimitDecision{false, 0, 0, g_now}));
  EXPECT_EQ(limiter.check("huge", 1, std::numeric_limits<std::uint64_t>::max()).reset_at,
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(RateLimit, SweepsOnlyAboveTheThreshold) {
  AuthRateLimitConfig config;
  config.cleanup_threshold = 100;
  UserRateLimiter limiter(config, &test_clock);
  for (int i = 0; i < 100; ++i) limiter.check("old" + std::to_string(i), 10, 60);
  g_now += 60;
  limiter.check("new-1", 10, 60);  // 100 tracked: no sweep
  EXPECT_EQ(limiter.tracked_keys(), 101u);
  limiter.check("new-2", 10, 60);  // 101 tracked: the expired ones go first
  EXPECT_EQ(limiter.tracked_keys(), 2u);
}

TEST_F(RateLimit, NoCountLostAcrossThreads) {
  UserRateLimiter limiter(AuthRateLimitConfig{}, &test_clock);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) admitted += limiter.check("hot", 30000, 3600).allowed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 30000);
  RateLimitDecision after = limiter.check("hot", 1'000'000, 3600);
  EXPECT_EQ(after.remaining, 1'000'000u - (kThreads * kPerThread + 1));
}

}  // namespace
}  // namespace rudivir::auth
