#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ml/ensemble/internal/rank_codes.h"
#include "ml/ensemble/internal/ranked_heads.h"

namespace rudivir::ml::ensemble_internal {
namespace {

constexpr unsigned kShift = 14;
constexpr std::uint32_t kLow = (std::uint32_t{1} << kShift) - 1;

// Sorted distinct thresholds (-0.0 and 0.0 as one, no NaN) of several kinds:
// spread like the data of a tree, packed in a cluster far narrower than the
// rest, with outliers, infinite ends, subnormals and zeros, all equal but one,
// and too few for a grid.
std::vector<std::vector<double>> threshold_sets() {
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double big = std::numeric_limits<double>::max();
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> sets;
  const auto add = [&](std::vector<double> cuts) {
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end(), [](double a, double b) { return a == b; }), cuts.end());
    sets.push_back(std::move(cuts));
  };
  std::vector<double> spread, clustered, heavy, edges, tiny_ones;
  for (int i = 0; i < 20000; ++i) spread.push_back(normal(rng));
  for (int i = 0; i < 3000; ++i) clustered.push_back(i % 3 == 0 ? normal(rng) : 1.0 + 1e-12 * normal(rng));
  for (int i = 0; i < 5000; ++i) heavy.push_back(normal(rng) / normal(rng));
  heavy.insert(heavy.end(), {-1e300, 1e300, -big, big});
  edges = spread;
  edges.resize(2000);
  edges.insert(edges.end(), {-inf, inf, -big, big, 0.0, -tiny, tiny});
  for (int i = -40; i < 40; ++i) tiny_ones.push_back(tiny * i);
  for (auto* set : {&spread, &clustered, &heavy, &edges, &tiny_ones}) add(*set);
  add({1.0, 1.0000000000000002});
  add({-0.5, 0.0, 2.5});
  add({});
  return sets;
}

// Values at, on either side of and between thresholds, and the ones no
// comparison holds for.
std::vector<double> probe_values(const std::vector<double>& cuts) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> values = {
      std::numeric_limits<double>::quiet_NaN(), inf, -inf, 0.0, -0.0, std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::max()};
  for (std::size_t i = 0; i < cuts.size(); i += 1 + cuts.size() / 3000) {
    values.push_back(cuts[i]);
    values.push_back(std::nextafter(cuts[i], inf));
    values.push_back(std::nextafter(cuts[i], -inf));
    if (i + 1 < cuts.size()) values.push_back(cuts[i] / 2 + cuts[i + 1] / 2);
  }
  return values;
}

// Every value's code is the count of thresholds below it (NaN: all ones), by
// the kernel this processor runs and by the plain one, also for lanes past
// the last row and for values read at a stride.
TEST(RankCodes, CountThresholdsBelow) {
  for (const auto& cuts : threshold_sets()) {
    SCOPED_TRACE(cuts.size());
    std::vector<std::uint32_t> first;
    RankColumn column;
    make_rank_grid(cuts.data(), cuts.size(), column, first);
    std::vector<double> padded = cuts;
    padded.insert(padded.end(), kRankWindow, std::numeric_limits<double>::infinity());
    column.cuts = padded.data();
    column.first = first.data();
    const std::vector<double> values = probe_values(cuts);
    const std::size_t stride = 3, rows = values.size(), groups = (rows + 7) / 8;
    std::vector<double> strided(rows * stride, 0.0);
    for (std::size_t i = 0; i < rows; ++i) strided[i * stride] = values[i];
    for (const RankCodes kernel : {rank_codes(), plain_rank_codes()}) {
      std::vector<std::uint32_t> out(groups * 10, 0);
      kernel(column, strided.data(), stride, rows, 0, groups, kShift, kLow, out.data(), 10);
      for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t l = 0; l < 8; ++l) {
          const double value = values[std::min(g * 8 + l, rows - 1)];
          const auto below =
              static_cast<std::uint32_t>(std::count_if(cuts.begin(), cuts.end(), [&](double c) { return c < value; }));
          const std::uint32_t want = std::isnan(value) ? ~0U : (below << kShift) | kLow;
          ASSERT_EQ(out[g * 10 + l], want) << "value " << value << " lane " << l;
        }
      }
    }
  }
}

// A head picks, for each lane, the place its turns at the top nodes lead to:
// the vector kernel and the plain one agree with a walk node by node, for
// keys of every column offset and bound, leaves among them (key 0), and codes
// on both sides of every key, NaN's all-ones too.
TEST(RankedHeads, PickThePlaceOfEachLanesTurns) {
  std::mt19937_64 rng(11);
  constexpr std::uint32_t kColumnBits = (std::uint32_t{1} << 14) - 1;
  const std::size_t width = 40;
  for (int round = 0; round < 2000; ++round) {
    std::uint32_t keys[kHeadWays - 1], places[kHeadWays];
    for (auto& key : keys) {
      const std::uint32_t bound = static_cast<std::uint32_t>(rng() % 6);
      key = rng() % 5 == 0 ? 0 : (bound << kShift) | static_cast<std::uint32_t>(rng() % width) * 8;
    }
    if (round % 3 == 0) keys[rng() % (kHeadWays - 1)] = (((std::uint32_t{1} << 18) - 1) << kShift);
    for (std::size_t w = 0; w < kHeadWays; ++w) places[w] = static_cast<std::uint32_t>(rng()) | (w << 28);
    std::vector<std::uint32_t> group(width * 8);
    for (auto& code : group) {
      const std::uint32_t draw = static_cast<std::uint32_t>(rng() % 8);
      code = draw == 7 ? ~0U : (draw << kShift) | kLow;
    }
    for (const HeadPlaces kernel : {head_places(), plain_head_places()}) {
      std::uint32_t out[8];
      kernel(keys, places, kColumnBits, group.data(), out);
      for (std::size_t l = 0; l < 8; ++l) {
        std::size_t node = 0;
        for (unsigned d = 0; d < kHeadLevels; ++d)
          node = 2 * node + (group[(keys[node] & kColumnBits) + l] < keys[node] ? 1 : 2);
        ASSERT_EQ(out[l], places[node - (kHeadWays - 1)]) << "round " << round << " lane " << l;
      }
    }
  }
}

}  // namespace
}  // namespace rudivir::ml::ensemble_internal
