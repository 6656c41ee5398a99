/*
 * Drives the two grid environments with fixed action sequences and compares cell index, reward,
 * end flags and rendered map. Cells are numbered row by row, so moving down adds 4 in the 4x4 lake
 * and 12 on the cliff grid. The action numbers differ between the two: the lake uses 0 left, 1
 * down, 2 right, 3 up, the cliff 0 up, 1 right, 2 down, 3 left.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "rl/cliff_walking.h"
#include "rl/frozen_lake.h"

namespace rudivir::rl::env {
namespace {

// Throws for an observation that is not Discrete, which fails the calling test.
std::uint64_t obs(const StepResult& r) { return std::get<SpaceValue::Discrete>(r.observation.kind).index; }

TEST(FrozenLakeTest, MapParsingErrors) {
  struct Case {
    std::vector<std::string_view> rows;
    const char* error;
  };
  // Rows and columns in the messages count from 0, so the third character of the third row is row
  // 2, col 2.
  const std::vector<Case> cases = {
      {{"SxFF"}, "unknown FrozenLake cell character: 'x' at row 0, col 1"},
      {{"SFFF", "FFFH", "FFQG"}, "unknown FrozenLake cell character: 'Q' at row 2, col 2"},
      {{}, "FrozenLake map must have at least one cell"},
  };
  for (const Case& c : cases) {
    auto lake = FrozenLake::create(c.rows, false);
    ASSERT_FALSE(lake);
    EXPECT_EQ(lake.error(), RlError::environment(c.error));
  }
  // The start is the last S in row-major order.
  const std::vector<std::string_view> two_starts = {"SF", "FS", "GH"};
  auto lake = FrozenLake::create(two_starts, false);
  ASSERT_TRUE(lake);
  // The second S is at row 1, column 1 of a map 2 wide: 1 * 2 + 1 = 3.
  EXPECT_EQ(lake->position(), 3u);
}

TEST(FrozenLakeTest, DeterministicMovesRewardsAndRender) {
  FrozenLake lake = FrozenLake::default_4x4(false);
  // The X hides the cell the agent stands on, the S here and the G in the final check.
  EXPECT_EQ(*lake.render(), "XFFF\nFHFH\nFFFH\nHFFG\n");
  auto down = lake.step(SpaceValue::discrete(1));
  ASSERT_TRUE(down);
  EXPECT_EQ(obs(*down), 4u);
  EXPECT_EQ(down->reward, 0.0);
  // Left at column 0 stays but counts a step.
  auto left = lake.step(SpaceValue::discrete(0));
  EXPECT_EQ(obs(*left), 4u);
  EXPECT_EQ(lake.steps(), 2u);
  // 4 -> 8 -> 9 -> 13 -> 14 -> 15 (goal).
  for (std::uint64_t a : {1, 2, 1, 2}) ASSERT_FALSE(lake.step(SpaceValue::discrete(a))->terminated);
  auto goal = lake.step(SpaceValue::discrete(2));
  EXPECT_EQ(obs(*goal), 15u);
  EXPECT_EQ(goal->reward, 1.0);
  EXPECT_TRUE(goal->terminated);
  EXPECT_FALSE(goal->truncated);
  EXPECT_EQ(*lake.render(), "SFFF\nFHFH\nFFFH\nHFFX\n");
}

TEST(FrozenLakeTest, RefusedActionsChangeNothing) {
  FrozenLake lake = FrozenLake::default_4x4(true);
  ASSERT_TRUE(lake.reset(3));
  auto bad = lake.step(SpaceValue::discrete(4));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), RlError::environment("FrozenLake action must be 0-3, got 4"));
  auto box = lake.step(SpaceValue::box({1.0}));
  EXPECT_EQ(box.error(), RlError::environment("FrozenLake requires a Discrete action (0-3)"));
  EXPECT_EQ(lake.steps(), 0u);
  // Nothing was drawn: the slippery sequence matches a fresh lake reset alike.
  FrozenLake twin = FrozenLake::default_4x4(true);
  ASSERT_TRUE(twin.reset(3));
  for (int i = 0; i < 40; ++i) {
    const SpaceValue a = SpaceValue::discrete(static_cast<std::uint64_t>(i % 4));
    EXPECT_EQ(obs(*lake.step(a)), obs(*twin.step(a)));
  }
}

TEST(FrozenLakeTest, TruncatesOnTheStepLimit) {
  FrozenLake lake = FrozenLake::default_4x4(false);
  // Moving up from the start stays at cell 0, so no hole or goal can end the episode early: 159
  // steps pass and the 160th truncates.
  for (int i = 1; i < 160; ++i) ASSERT_FALSE(lake.step(SpaceValue::discrete(3))->truncated) << i;
  auto last = lake.step(SpaceValue::discrete(3));
  EXPECT_TRUE(last->truncated);
  EXPECT_FALSE(last->terminated);
  // Steps go on after the end; a hole reached past the limit terminates, not truncates.
  auto hole = lake.step(SpaceValue::discrete(2));
  // The step before went right from 0 to 1; down from there is the hole at 5, on step 162.
  hole = lake.step(SpaceValue::discrete(1));
  EXPECT_EQ(obs(*hole), 5u);
  EXPECT_TRUE(hole->terminated);
  EXPECT_FALSE(hole->truncated);
}

TEST(FrozenLakeTest, SlipperyMovesArePerpendicularOrIntended) {
  FrozenLake lake = FrozenLake::default_4x4(true);
  int counts[3] = {0, 0, 0};
  for (std::uint64_t seed = 0; seed < 600; ++seed) {
    ASSERT_TRUE(lake.reset(seed));
    // From the start (0), action 1 (down) goes to 4; slipping left stays at 0, right gives 1.
    const std::uint64_t to = obs(*lake.step(SpaceValue::discrete(1)));
    ASSERT_TRUE(to == 0 || to == 4 || to == 1) << to;
    // The three slots count staying at 0, reaching 4 and reaching 1.
    ++counts[to == 0 ? 0 : to == 4 ? 1 : 2];
  }
  // Equal odds would give about 200 of the 600 runs to each outcome; the bound of 150 leaves room
  // for chance.
  for (int c : counts) EXPECT_GT(c, 150);
}

TEST(CliffWalkingTest, StepsRewardsAndLimit) {
  CliffWalking cliff;
  EXPECT_EQ(*cliff.render(), "............\n............\n............\nXCCCCCCCCCCG\n");
  // Moving right from the start at 36 enters the cliff, which costs 100, puts the walker back at
  // 36 and terminates the episode.
  auto fall = cliff.step(SpaceValue::discrete(1));
  EXPECT_EQ(obs(*fall), 36u);
  EXPECT_EQ(fall->reward, -100.0);
  EXPECT_TRUE(fall->terminated);
  // A step after termination is still carried out: 36 - 12 = 24.
  auto up = cliff.step(SpaceValue::discrete(0));
  EXPECT_EQ(obs(*up), 24u);
  EXPECT_EQ(up->reward, -1.0);
  EXPECT_EQ(cliff.step(SpaceValue::discrete(4)).error(), RlError::environment("CliffWalking action must be 0-3, got 4"));
  EXPECT_EQ(cliff.step(SpaceValue::box({})).error(),
            RlError::environment("CliffWalking requires a Discrete action (0-3)"));
  // The fall and the move up are counted, the two refused actions are not.
  EXPECT_EQ(cliff.steps(), 2u);

  ASSERT_TRUE(cliff.reset(std::nullopt));
  // Moving left in the corner stays at 36, so 499 steps pass without an end and the 500th
  // truncates.
  for (int i = 1; i < 500; ++i) ASSERT_FALSE(cliff.step(SpaceValue::discrete(3))->truncated);
  auto last = cliff.step(SpaceValue::discrete(3));
  EXPECT_TRUE(last->truncated);

  // Reaching the goal on the 500th step terminates instead.
  ASSERT_TRUE(cliff.reset(std::nullopt));
  // 487 steps in place, 1 up to 24, 11 right to 35 and 1 down to 47 make exactly 500.
  for (int i = 0; i < 487; ++i) ASSERT_TRUE(cliff.step(SpaceValue::discrete(3)));
  ASSERT_EQ(obs(*cliff.step(SpaceValue::discrete(0))), 24u);
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(cliff.step(SpaceValue::discrete(1)));
  auto goal = cliff.step(SpaceValue::discrete(2));
  EXPECT_EQ(cliff.steps(), 500u);
  EXPECT_EQ(obs(*goal), 47u);
  EXPECT_TRUE(goal->terminated);
  EXPECT_FALSE(goal->truncated);
}

}  // namespace
}  // namespace rudivir::rl::env
