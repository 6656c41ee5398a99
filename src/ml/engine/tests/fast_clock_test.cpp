#include "ml/engine/internal/fast_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace rudivir::ml::internal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Every instant lies between steady_clock readings taken just before and just
// after it (within the conversion's few microseconds), from threads on any core,
// right after the first use and after pauses that make it measure its rate again.
TEST(FastClock, StaysWithinSteadyClockReadingsOnEveryThread) {
  constexpr microseconds kSlack{50};
  std::vector<std::thread> threads;
  std::vector<int> outside(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int pause : {0, 1, 3, 20, 0}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        for (int i = 0; i < 2000; ++i) {
          const Clock::time_point before = Clock::now();
          const Clock::time_point now = fast_now();
          const Clock::time_point after = Clock::now();
          if (now < before - kSlack || now > after + kSlack) ++outside[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int n : outside) EXPECT_EQ(n, 0);
}

TEST(FastClock, MeasuresASleepAsSteadyClockDoes) {
  const Clock::time_point steady_start = Clock::now();
  const Clock::time_point start = fast_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const Clock::time_point end = fast_now();
  const Clock::duration steady_span = Clock::now() - steady_start;
  EXPECT_GE(end - start, std::chrono::milliseconds(30) - microseconds(50));
  EXPECT_LE(end - start, steady_span + microseconds(50));
}

}  // namespace
}  // namespace rudivir::ml::internal
