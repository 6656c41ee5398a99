/*
 * Checks the bounded store of transitions: a push beyond the capacity drops the oldest entry, a
 * sample draws from the current contents with a seeded generator, and a batch larger than the
 * contents is refused. The transitions differ only in their reward, which therefore serves to
 * identify them.
 */
#include "rl/replay_buffer.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace rudivir::rl {
namespace {

Transition with_reward(double reward) {
  return Transition{SpaceValue::discrete(0), SpaceValue::discrete(1), SpaceValue::discrete(2), reward, false};
}

std::vector<double> rewards(const std::vector<Transition>& batch) {
  std::vector<double> out;
  for (const Transition& t : batch) out.push_back(t.reward);
  return out;
}

TEST(ReplayBufferTest, CapacityAndEviction) {
  EXPECT_EQ(ReplayBuffer::create(0, 1).error(), RlError::buffer("replay buffer capacity must be > 0"));
  auto buffer = ReplayBuffer::create(3, 1);
  // The fourth push drops reward 1.0 and leaves 2.0, 3.0 and 4.0, with the oldest in front.
  for (double r : {1.0, 2.0, 3.0, 4.0}) buffer->push(with_reward(r));
  EXPECT_EQ(buffer->len(), 3u);
  EXPECT_TRUE(buffer->is_full());
  EXPECT_EQ(buffer->transitions().front().reward, 2.0);
  // Sampling is random, so it is repeated to give an evicted transition several chances to show
  // up.
  for (int i = 0; i < 20; ++i) {
    for (double r : rewards(buffer->sample(3).value())) EXPECT_TRUE(r == 2.0 || r == 3.0 || r == 4.0);
  }
  buffer->clear();
  EXPECT_TRUE(buffer->is_empty());
  EXPECT_FALSE(buffer->is_full());
  EXPECT_EQ(buffer->capacity(), 3u);
  // A capacity near 2^64 reserves nothing.
  auto huge = ReplayBuffer::create(std::numeric_limits<std::uint64_t>::max(), std::nullopt);
  ASSERT_TRUE(huge);
  huge->push(with_reward(1.0));
  EXPECT_EQ(huge->len(), 1u);
}

TEST(ReplayBufferTest, SamplingErrorsAndDeterminism) {
  auto empty = ReplayBuffer::create(2, 5);
  // An empty batch succeeds even when nothing is stored; only asking for more than the contents
  // fails.
  EXPECT_TRUE(empty->sample(0)->empty());
  EXPECT_EQ(empty->sample(1).error(), RlError::buffer("requested batch_size=1 but buffer only has 0 transitions"));
  auto a = ReplayBuffer::create(10, 9);
  auto b = ReplayBuffer::create(10, 9);
  for (int i = 0; i < 7; ++i) {
    a->push(with_reward(i));
    b->push(with_reward(i));
  }
  // A refused sample draws nothing, so the two stay in step.
  EXPECT_FALSE(a->sample(8));
  // A batch as large as the contents is still allowed, 7 of 7.
  const auto first = rewards(a->sample(7).value());
  EXPECT_EQ(first, rewards(b->sample(7).value()));
  a->clear();
  b->clear();
  a->push(with_reward(1.0));
  b->push(with_reward(1.0));
  // After clear a single transition can be drawn, so its reward is the only possible result.
  EXPECT_EQ(rewards(a->sample(1).value()), (std::vector<double>{1.0}));
  EXPECT_EQ(rewards(b->sample(1).value()), (std::vector<double>{1.0}));
}

}  // namespace
}  // namespace rudivir::rl
