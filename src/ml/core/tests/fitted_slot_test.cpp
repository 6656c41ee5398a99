#include "ml/core/fitted_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace rudivir::ml {
namespace {

// A model whose two halves must always agree: a reader that saw half of one
// store and half of another would find them apart.
struct PairModel {
  std::vector<std::uint64_t> values;
  explicit PairModel(std::uint64_t v) : values(64, v) {}
  bool whole() const {
    for (std::uint64_t v : values)
      if (v != values.front()) return false;
    return true;
  }
};

TEST(FittedSlotTest, EmptyUntilStoredThenReplacedWhole) {
  FittedSlot<PairModel> slot;
  EXPECT_FALSE(slot.has_value());
  EXPECT_EQ(slot.load(), nullptr);
  slot.store(std::make_unique<PairModel>(1));
  std::shared_ptr<const PairModel> first = slot.load();
  ASSERT_NE(first, nullptr);
  slot.store(std::make_unique<PairModel>(2));
  // A reader keeps the model it loaded, whatever stores come after.
  EXPECT_EQ(first->values.front(), 1U);
  EXPECT_EQ(slot.load()->values.front(), 2U);
  EXPECT_TRUE(slot.has_value());
}

TEST(FittedSlotTest, EightThreadsStoringAndLoadingNeverSeeATornModel) {
  FittedSlot<PairModel> slot;
  slot.store(std::make_unique<PairModel>(0));
  std::atomic<bool> torn{false};
  std::atomic<std::uint64_t> loads{0};
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 2000; ++i) {
        if ((i + t) % 3 == 0) {
          slot.store(std::make_unique<PairModel>(t * 10000 + i));
        } else {
          std::shared_ptr<const PairModel> model = slot.load();
          if (model == nullptr || !model->whole()) torn = true;
          loads.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(torn.load());
  EXPECT_GT(loads.load(), 0U);
}

}  // namespace
}  // namespace rudivir::ml
