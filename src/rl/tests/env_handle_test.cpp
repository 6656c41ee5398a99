/*
 * Checks that a handle admits one thread at a time to its environment and knows which thread holds
 * it. Worker threads train separate agents through the shared handle; afterwards the main thread
 * takes the lock and a second thread is turned away.
 */
#include "rl/env_handle.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "rl/cliff_walking.h"
#include "rl/tabular_trainer.h"

namespace rudivir::rl {
namespace {

// Eight threads with their own agents share one environment through its handle; the
// lock serialises them (run under ThreadSanitizer as well).
TEST(EnvHandleTest, ThreadsSerialiseOnTheHandle) {
  EnvHandle handle(std::make_unique<env::CliffWalking>());
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> steps(8, 0);
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      QLearning agent(0.5, 0.9, EpsilonSchedule{1.0, 0.1, 500, 0}, t);
      for (int episode = 0; episode < 20; ++episode) {
        // Held for the whole episode, because the reset and steps of one run must not mix with
        // another thread's. It is released at the end of each iteration.
        EnvHandle::Guard guard = handle.lock();
        EXPECT_TRUE(handle.held_by_current_thread());
        auto stats = TabularTrainer::run_episode(guard.environment(), agent, std::nullopt);
        ASSERT_TRUE(stats);
        // Each thread writes only its own element, and the vector is not resized while they run.
        steps[t] += stats->steps;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::uint64_t s : steps) EXPECT_GT(s, 0u);
  EXPECT_FALSE(handle.held_by_current_thread());
  auto guard = handle.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(handle.held_by_current_thread());
  // Tried from another thread because the main thread still holds the lock through guard.
  std::thread other([&] { EXPECT_FALSE(handle.try_lock()); });
  other.join();
}

}  // namespace
}  // namespace rudivir::rl
