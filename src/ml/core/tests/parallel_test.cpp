/*
 * Checks that the parallel helpers give results that don't depend on how the work is split among
 * threads. A nested workload runs in arenas of one, two and eight threads and then in the default
 * one, and its sums are compared bit for bit. The other tests count how often each index runs,
 * read back chunk bounds, pass an exception out of a task and compare derived seeds.
 */
#include "ml/core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

// Sums of seeded normals over nested loops: any dependence on the thread count
// (seeds, chunking or reduction order) changes the bits.
std::vector<std::uint64_t> nested_sums() {
  const std::size_t outer = 24;
  std::vector<double> totals = parallel::map<double>(outer, [](std::size_t i) {
    return parallel::map_reduce(
        64, 0.0,
        [i](std::size_t j) {
          // Each (i, j) cell derives its own generator from the two indices, so its draws are the
          // same whichever thread runs it and whenever.
          ChaChaRng rng = seeded_rng(parallel::task_seed(parallel::task_seed(17, i), j));
          double s = 0;
          for (int k = 0; k < 50; ++k) s += standard_normal(rng) * 1e-3 + uniform01(rng);
          return s;
        },
        [](double acc, double part) { return acc + part; });
  });
  std::vector<std::uint64_t> bits;
  for (double t : totals) bits.push_back(std::bit_cast<std::uint64_t>(t));
  return bits;
}

TEST(ParallelTest, ResultsAreTheSameBitsWithOneTwoAndEightThreads) {
  std::vector<std::uint64_t> one, two, eight;
  parallel::run_with_threads(1, [&] { one = nested_sums(); });
  parallel::run_with_threads(2, [&] {
    EXPECT_EQ(parallel::thread_count(), 2u);
    two = nested_sums();
  });
  parallel::run_with_threads(8, [&] { eight = nested_sums(); });
  EXPECT_EQ(one, two);
  EXPECT_EQ(one, eight);
  EXPECT_EQ(one, nested_sums());  // the process-wide arena
}

TEST(ParallelTest, EveryIndexRunsOnceAndChunksDependOnTheGrainOnly) {
  std::vector<std::atomic<int>> hits(1000);
  parallel::run_with_threads(8, [&] {
    parallel::for_each(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
  });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);

  std::vector<std::pair<std::size_t, std::size_t>> chunks(4);
  // Ten indices at grain 3 make four chunks, the last one short; begin / 3 gives each its own slot
  // (9 / 3 = 3), so the writes need no lock.
  parallel::for_each_chunk(10, 3, [&](std::size_t begin, std::size_t end) { chunks[begin / 3] = {begin, end}; });
  EXPECT_EQ(chunks, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
}

TEST(ParallelTest, ATaskExceptionReachesTheCaller) {
  EXPECT_THROW(parallel::for_each(100,
                                  [](std::size_t i) {
                                    if (i == 57) throw std::runtime_error("task 57");
                                  }),
               std::runtime_error);
}

TEST(ParallelTest, TaskSeedsDifferByIndexAndBase) {
  EXPECT_NE(parallel::task_seed(0, 0), parallel::task_seed(0, 1));
  // Both pairs add up to 1, so a seed that merely summed base and index would fail here.
  EXPECT_NE(parallel::task_seed(0, 1), parallel::task_seed(1, 0));
  EXPECT_EQ(parallel::task_seed(5, 9), parallel::task_seed(5, 9));
}

}  // namespace
}  // namespace rudivir::ml
