/*
 * Checks the handover by which a thread filling two features gives the second to another thread
 * partway. The owner walks the samples in blocks and offers the second feature before each one; a
 * taker asks for it and goes on from the block it is told. The resulting cells must equal, byte
 * for byte, those of a single uninterrupted fill, so sums, compensations and counts all have to
 * come across. The owner calls begin first, then asks once or more per block, and calls finish
 * only if nothing was handed over.
 */
#include "ml/boost/internal/pair_split.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "ml/boost/internal/compensated_cell.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

using boost_internal::CompensatedSums;
using boost_internal::PairSplit;

constexpr std::size_t kBins = 200;
constexpr std::size_t kBlock = 64;

// Two features' bins and one gradient per sample, as a pair fill reads them.
struct Samples {
  std::vector<std::uint8_t> bins[2];
  std::vector<double> gradients;
  // Rounds up: 40 * 64 + 17 = 2577 samples make 41 blocks, the last of 17 samples.
  std::size_t blocks() const { return (gradients.size() + kBlock - 1) / kBlock; }
};

Samples make_samples(std::size_t n, std::uint64_t seed) {
  ChaChaRng rng = seeded_rng(seed);
  Samples s;
  for (auto& b : s.bins) b.resize(n);
  s.gradients.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.bins[0][i] = static_cast<std::uint8_t>(uniform_below(rng, kBins));
    s.bins[1][i] = static_cast<std::uint8_t>(uniform_below(rng, kBins));
    // Every seventh gradient is far larger, so small ones added to it leave nonzero compensations,
    // and a handover that lost them would change the cells.
    s.gradients[i] = standard_normal(rng) * (i % 7 == 0 ? 1e12 : 1.0);
  }
  return s;
}

struct Feature {
  CompensatedSums<double> cells[kBins] = {};
  std::uint32_t counts[kBins] = {};

  void add_blocks(const Samples& s, std::size_t f, std::size_t from_block, std::size_t to_block) {
    for (std::size_t i = from_block * kBlock; i < std::min(s.gradients.size(), to_block * kBlock); ++i) {
      cells[s.bins[f][i]].add(s.gradients[i]);
      ++counts[s.bins[f][i]];
    }
  }
  bool same_as(const Feature& o) const {
    return std::memcmp(cells, o.cells, sizeof cells) == 0 && std::memcmp(counts, o.counts, sizeof counts) == 0;
  }
};

// The owner's side of a pair fill: both features block by block, the first
// alone once the second is handed over. `insist_at`: the block where it waits
// for a taker's request (none: it never waits).
void own(const Samples& s, PairSplit& pair, Feature out[2], std::size_t insist_at = ~std::size_t{0}) {
  pair.begin();
  for (std::size_t b = 0; b < s.blocks(); ++b) {
    // Asked before block b is added to either feature, so the cells handed over hold blocks 0 to b
    // - 1 and the taker starts with b, neither skipping nor repeating a block.
    bool handed = pair.hand_over_if_asked(b, out[1].cells, kBins, sizeof(CompensatedSums<double>), out[1].counts,
                                          [](std::size_t) {});
    // Spins until a request is answered, so insist_at needs a taker on another thread or the loop
    // does not end.
    while (b == insist_at && !handed)
      handed = pair.hand_over_if_asked(b, out[1].cells, kBins, sizeof(CompensatedSums<double>), out[1].counts,
                                       [](std::size_t) {});
    if (handed) {
      out[0].add_blocks(s, 0, b, s.blocks());
      return;
    }
    out[0].add_blocks(s, 0, b, b + 1);
    out[1].add_blocks(s, 1, b, b + 1);
  }
  pair.finish();
}

// The taker's side: the second feature from the block it was handed, or nothing.
bool take(const Samples& s, PairSplit& pair, Feature& second) {
  const std::size_t from = pair.take(second.cells, second.counts);
  if (from == PairSplit::kNone) return false;
  second.add_blocks(s, 1, from, s.blocks());
  return true;
}

Feature whole(const Samples& s, std::size_t f) {
  Feature out;
  out.add_blocks(s, f, 0, s.blocks());
  return out;
}

TEST(PairSplit, TheTakerGoesOnFromTheBlockItIsHandedWithTheSameCells) {
  const Samples s = make_samples(40 * kBlock + 17, 3);
  const Feature want[2] = {whole(s, 0), whole(s, 1)};
  for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{23}, s.blocks() - 1}) {
    PairSplit pair;
    Feature owned[2];
    Feature taken;
    bool took = false;
    std::thread taker([&] { took = take(s, pair, taken); });
    // The handover comes at block at or sooner: a request already seen at an earlier block is
    // answered there.
    own(s, pair, owned, at);
    taker.join();
    ASSERT_TRUE(took) << "at " << at;
    EXPECT_TRUE(owned[0].same_as(want[0])) << "at " << at;
    EXPECT_TRUE(taken.same_as(want[1])) << "at " << at;
  }
}

TEST(PairSplit, ATakerAfterTheOwnerFinishedOrAfterAnotherTakerGetsNothing) {
  const Samples s = make_samples(10 * kBlock, 5);
  {
    PairSplit pair;
    Feature owned[2];
    own(s, pair, owned);
    EXPECT_FALSE(pair.open());
    Feature taken;
    EXPECT_FALSE(take(s, pair, taken));
    EXPECT_TRUE(owned[0].same_as(whole(s, 0)));
    EXPECT_TRUE(owned[1].same_as(whole(s, 1)));
  }
  {
    PairSplit pair;
    Feature owned[2];
    Feature first;
    std::thread taker([&] { EXPECT_TRUE(take(s, pair, first)); });
    own(s, pair, owned, 4);
    taker.join();
    Feature second;
    EXPECT_FALSE(take(s, pair, second));
    EXPECT_TRUE(first.same_as(whole(s, 1)));
  }
}

TEST(PairSplit, RacingTakersSplitAPairAtMostOnceAndChangeNoCell) {
  const Samples s = make_samples(200 * kBlock + 5, 9);
  const Feature want[2] = {whole(s, 0), whole(s, 1)};
  for (int round = 0; round < 50; ++round) {
    PairSplit pair;
    Feature owned[2];
    Feature taken[4];
    std::atomic<int> took{0};
    // Lets a taker that never saw the pair open stop waiting once the owner is done.
    std::atomic<bool> owned_all{false};
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; ++t)
      takers.emplace_back([&, t] {
        while (!pair.open() && !owned_all.load()) std::this_thread::yield();
        if (take(s, pair, taken[t])) took.fetch_add(1);
      });
    // With no block to insist on, the handover may come at any block or not at all; both outcomes
    // are checked below.
    own(s, pair, owned);
    owned_all.store(true);
    for (auto& t : takers) t.join();
    ASSERT_LE(took.load(), 1) << "round " << round;
    EXPECT_TRUE(owned[0].same_as(want[0])) << "round " << round;
    if (took.load() == 0) {
      EXPECT_TRUE(owned[1].same_as(want[1])) << "round " << round;
    } else {
      // A taker that got nothing adds no samples to its Feature, so exactly one of the four should
      // match.
      int winners = 0;
      for (const Feature& f : taken) winners += f.same_as(want[1]) ? 1 : 0;
      EXPECT_EQ(winners, 1) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
