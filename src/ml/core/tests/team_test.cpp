#include "ml/core/team.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

// Rounds whose shares read what the lead wrote just before and write their own
// entries, which the lead reads just after: each share of each round runs once,
// sees its round's input and is seen by the lead.
std::vector<std::uint64_t> rounds_of(std::size_t members, std::size_t& size) {
  constexpr std::size_t kRounds = 3000;
  std::vector<std::uint64_t> sums;
  parallel::with_team(members, [&](parallel::Team& team) {
    size = team.size();
    std::uint64_t input = 0;
    std::vector<std::uint64_t> outputs(team.size() * 8, 0);  // a line apart
    std::vector<int> runs(team.size(), 0);
    auto share = [&](std::size_t i) {
      outputs[i * 8] = input * 31 + i;
      ++runs[i];
    };
    for (std::size_t r = 0; r < kRounds; ++r) {
      input = r * r;
      team.run(share);
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < team.size(); ++i) {
        EXPECT_EQ(outputs[i * 8], input * 31 + i);
        sum += outputs[i * 8];
      }
      sums.push_back(sum - team.size() * (team.size() - 1) / 2);
    }
    for (int count : runs) EXPECT_EQ(count, static_cast<int>(kRounds));
  });
  return sums;
}

TEST(TeamTest, EveryShareOfEveryRoundRunsOnceWhateverTheThreads) {
  std::vector<std::uint64_t> one, two, eight;
  std::size_t size_one = 0, size_two = 0, size_eight = 0;
  parallel::run_with_threads(1, [&] { one = rounds_of(4, size_one); });
  parallel::run_with_threads(2, [&] { two = rounds_of(4, size_two); });
  parallel::run_with_threads(8, [&] { eight = rounds_of(4, size_eight); });
  // Never more members than threads or cores.
  EXPECT_EQ(size_one, 1u);
  EXPECT_EQ(size_two, std::min<std::size_t>(2, parallel::core_count()));
  EXPECT_EQ(size_eight, std::min<std::size_t>(4, parallel::core_count()));
  // Each sum is size times input * 31: the same after dividing by the size.
  for (std::size_t r = 0; r < one.size(); ++r) {
    EXPECT_EQ(two[r], size_two * one[r]);
    EXPECT_EQ(eight[r], size_eight * one[r]);
  }
}

TEST(TeamTest, AMemberThatNeverStartsLeavesItsSharesToTheLead) {
  if (parallel::core_count() < 2) GTEST_SKIP() << "one core: no member";
  // A two-thread arena whose second thread is busy until the lead is done: the
  // member's task can start only on the lead's own thread, after it.
  parallel::run_with_threads(2, [&] {
    std::atomic<bool> busy{false}, done{false};
    parallel::for_each(2, [&](std::size_t task) {
      if (task == 1) {
        busy.store(true);
        while (!done.load()) std::this_thread::yield();
        return;
      }
      while (!busy.load()) std::this_thread::yield();
      const std::thread::id lead = std::this_thread::get_id();
      parallel::with_team(2, [&](parallel::Team& team) {
        ASSERT_EQ(team.size(), 2u);
        std::vector<std::thread::id> ran(2);
        for (int r = 0; r < 200; ++r) {
          team.run([&](std::size_t i) { ran[i] = std::this_thread::get_id(); });
          EXPECT_EQ(ran[0], lead);
          EXPECT_EQ(ran[1], lead);
        }
      });
      done.store(true);
    });
  });
}

TEST(TeamTest, ExceptionsReachTheLeadAndTheTeamGoesOn) {
  parallel::run_with_threads(4, [&] {
    parallel::with_team(4, [&](parallel::Team& team) {
      const std::size_t last = team.size() - 1, early = team.size() > 1 ? 1 : 0;
      for (int r = 0; r < 50; ++r) {
        try {
          team.run([&](std::size_t i) {
            if (i == early) throw std::runtime_error("early");
            if (i == last) throw std::runtime_error("late");
          });
          ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "early");  // the smallest share's
        }
        std::vector<int> hits(team.size(), 0);
        team.run([&](std::size_t i) { hits[i] += 1; });
        EXPECT_EQ(hits, std::vector<int>(team.size(), 1));
      }
    });
    // An exception from the lead itself leaves once the members have gone.
    EXPECT_THROW(parallel::with_team(4,
                                     [&](parallel::Team& team) {
                                       team.run([](std::size_t) {});
                                       throw std::runtime_error("lead");
                                     }),
                 std::runtime_error);
    int after = 0;
    parallel::with_team(4, [&](parallel::Team& team) { team.run([&](std::size_t i) {
      if (i == 0) ++after;
    }); });
    EXPECT_EQ(after, 1);
  });
}

// Busy for `span` on the calling thread (a sleep would give the core away).
void busy_for(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(TeamTest, MembersStayAwakeThroughGapsAsLongAsTheRounds) {
  if (parallel::core_count() < 3) GTEST_SKIP() << "fewer than three cores";
  // Whether a member stays awake is only seen where it keeps a core of its own:
  // on a machine already busy with other work (a parallel test run) the members
  // are held off at random, asleep or not.
  // Both the last minute's load and the threads runnable now (Linux's
  // /proc/loadavg: "1.00 0.50 0.25 3/120 4567") must leave most cores free.
  const double free_below = 0.25 * static_cast<double>(parallel::core_count());
  double load = 0.0;
  if (getloadavg(&load, 1) == 1 && load > free_below) GTEST_SKIP() << "the machine is busy (load " << load << ")";
  std::ifstream loadavg("/proc/loadavg");
  double minute = 0.0, five = 0.0, fifteen = 0.0;
  int runnable = 0;
  char slash = 0;
  if (loadavg >> minute >> five >> fifteen >> runnable >> slash && runnable > free_below)
    GTEST_SKIP() << "the machine is busy (" << runnable << " threads runnable)";
  // Rounds 200 us apart whose lead share takes a few microseconds: a member
  // asleep between rounds wakes too late for most of its shares, which the lead
  // then runs itself; a member that spins through such gaps takes its own.
  constexpr int kRounds = 300;
  // The members' shares that they ran themselves, in a team of three.
  const auto by_members = [&] {
    int count = 0;
    parallel::run_with_threads(3, [&] {
      parallel::with_team(3, [&](parallel::Team& team) {
        ASSERT_EQ(team.size(), 3u);
        const std::thread::id lead = std::this_thread::get_id();
        std::vector<std::thread::id> ran(team.size());
        for (int r = 0; r < kRounds; ++r) {
          busy_for(std::chrono::microseconds(200));
          team.run([&](std::size_t i) {
            ran[i] = std::this_thread::get_id();
            if (i == 0) busy_for(std::chrono::microseconds(1));
          });
          count += (ran[1] != lead) + (ran[2] != lead);
        }
      });
    });
    return count;
  };
  // Asleep, members take a few of their shares; awake, nearly all of them, but
  // a machine with more runnable threads than cores may hold a member off for
  // a while: the best of three tries, more than half of the members' shares.
  int best = 0;
  for (int attempt = 0; attempt < 3 && best <= kRounds; ++attempt) best = std::max(best, by_members());
  EXPECT_GT(best, kRounds);
}

TEST(TeamTest, MembersThatSleepBetweenRoundsWakeForTheNext) {
  // Gaps far longer than the spin: the members fall asleep and must be woken.
  parallel::run_with_threads(3, [&] {
    parallel::with_team(3, [&](parallel::Team& team) {
      std::vector<int> hits(team.size(), 0);
      for (int r = 0; r < 5; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        team.run([&](std::size_t i) { hits[i] += 1; });
      }
      EXPECT_EQ(hits, std::vector<int>(team.size(), 5));
    });
  });
}

}  // namespace
}  // namespace rudivir::ml
