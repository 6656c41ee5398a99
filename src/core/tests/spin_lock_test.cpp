#include "core/spin_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace rudivir::core {
namespace {

TEST(SpinLockTest, ExcludesOtherHoldersWhetherWaitersSpinOrSleep) {
  // Short holds are waited for by spinning; a holder that sleeps past the spin makes the
  // others sleep on the lock, and its unlock must wake them. Either way no increment is lost.
  struct Case {
    const char* name;
    std::chrono::microseconds hold;
  } cases[] = {{"short holds", std::chrono::microseconds(0)}, {"held past the spin", std::chrono::microseconds(300)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kThreads = 4;
    const int rounds = c.hold.count() == 0 ? 20000 : 20;
    SpinLock lock;
    long counter = 0;  // guarded by `lock` alone
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
          std::lock_guard held(lock);
          const long seen = counter;
          if (c.hold.count() != 0) std::this_thread::sleep_for(c.hold);
          counter = seen + 1;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * rounds);
  }
}

TEST(SpinLockTest, TryLockFailsWhileHeld) {
  SpinLock lock;
  ASSERT_TRUE(lock.try_lock());
  bool other = true;
  std::thread([&] { other = lock.try_lock(); }).join();
  EXPECT_FALSE(other);
  lock.unlock();
  std::thread([&] {
    other = lock.try_lock();
    if (other) lock.unlock();
  }).join();
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace rudivir::core
