/*
 * Checks that the passes summing gradients and hessians into per-bin compensated cells make the
 * same bits whichever pass does the work. Each test draws bin columns and values from a seeded
 * generator, lets a pass fill fresh Cells and compares them through first_difference. The first
 * test builds its expected cells one sample at a time with two scalar steps, holds the baseline
 * pass to both, and then holds the other passes to the baseline. The second gives each pass signed
 * probabilities in place of gradients and hessians and expects equal cells. AVX2 passes are called
 * by name only where the CPU reports AVX2.
 */
#include "ml/boost/internal/pair_fill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "ml/boost/internal/signed_probability.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

using boost_internal::CompensatedSums;
using boost_internal::Pair;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// Values that stress the compensated step: specials, subnormals, overflow and
// cancellation beside ordinary gradients.
double draw_value(ChaChaRng& rng, bool nasty) {
  if (!nasty || uniform01(rng) < 0.5) return standard_normal(rng);
  // Two 1e308 in one cell overflow to infinity, infinity and its negative make a NaN, and 1e16
  // swallows a 1.0 that only the compensation keeps.
  const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, kTiny, -kTiny, 3 * kTiny, 1e308, -1e308,
                             1e16, -1e16, 1.0, -1.0, 0x1p-1022, 0.1};
  return specials[uniform_below(rng, std::size(specials))];
}

// What one run over two features writes, indexed by feature k: gradient sums alone in unit,
// gradient and hessian sums in pair, and samples per bin. A bin is a uint8_t, so 256 entries let
// it index without a bounds check. Counts stay zero when a run does not count.
struct Cells {
  std::vector<CompensatedSums<double>> unit[2];
  std::vector<CompensatedSums<Pair>> pair[2];
  std::vector<std::uint32_t> counts[2];
  Cells() {
    for (int k = 0; k < 2; ++k) {
      unit[k].assign(256, CompensatedSums<double>{0.0, 0.0});
      pair[k].assign(256, CompensatedSums<Pair>{Pair{0.0, 0.0}, Pair{0.0, 0.0}});
      counts[k].assign(256, 0);
    }
  }
};

// The first cell whose sums or compensations differ in any bit, or "" when none
// does. `any_nan`: a NaN matches any NaN (the definition leaves open which NaN a
// sum of two NaNs keeps).
template <typename V>
std::string first_difference(const std::vector<CompensatedSums<V>>& got, const std::vector<CompensatedSums<V>>& want,
                             bool any_nan) {
  // One lane for double, two for Pair. A Pair cell is read as four doubles, both sums first and
  // then both compensations.
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  for (std::size_t b = 0; b < got.size(); ++b) {
    double g[2 * kLanes], w[2 * kLanes];
    std::memcpy(g, &got[b], sizeof g);
    std::memcpy(w, &want[b], sizeof w);
    // Bytes rather than ==, which would call 0.0 and -0.0 equal and a NaN different from itself.
    bool same = std::memcmp(g, w, sizeof g) == 0;
    if (!same && any_nan) {
      // The relaxed comparison still goes lane by lane: a NaN on one side alone, or two different
      // numbers, is a difference.
      same = true;
      for (std::size_t l = 0; l < 2 * kLanes; ++l) {
        same = same && (std::memcmp(&g[l], &w[l], sizeof(double)) == 0 || (std::isnan(g[l]) && std::isnan(w[l])));
      }
    }
    if (same) continue;
    std::string out = "bin " + std::to_string(b) + ":";
    for (std::size_t l = 0; l < 2 * kLanes; ++l) {
      std::uint64_t gb, wb;
      std::memcpy(&gb, &g[l], sizeof gb);
      std::memcpy(&wb, &w[l], sizeof wb);
      char text[64];
      std::snprintf(text, sizeof text, " %016llx/%016llx", static_cast<unsigned long long>(gb),
                    static_cast<unsigned long long>(wb));
      out += text;
    }
    return out;
  }
  return "";
}

// The one-lane step of the passes that fill one feature, one cell and one lane at
// a time.
void reference_step(double& sum, double& compensation, double x) {
  CompensatedSums<double> cell{sum, compensation};
  cell.add(x);
  sum = cell.sum;
  compensation = cell.compensation;
}

// The step by its definition, which leaves open which NaN a sum of two NaNs keeps.
void definition_step(double& sum, double& compensation, double x) {
  const double y = x - compensation;
  const double t = sum + y;
  // Needs the old sum, so it has to run before sum is overwritten. With sum 1e16 and compensation
  // 0, adding 1.0 gives t = 1e16, as doubles there are 2 apart, and a compensation of (1e16 -
  // 1e16) - 1 = -1. The next 1.0 becomes y = 2, and t = 1e16 + 2 has recovered both.
  compensation = (t - sum) - y;
  sum = t;
}

TEST(PairFill, AvxAndBaselinePassesMakeTheSameBits) {
  // samples must not exceed rows: the row order is cut to samples, and growing it instead would
  // append row 0. in_order passes a null order, and counted set to false passes null count
  // pointers.
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t samples;
    unsigned bins;  // drawn below this
    bool nasty;
    bool in_order;
    bool counted;
  };
  // Odd sizes such as 3003 and 1021 leave a remainder for a loop that takes 2, 4 or 8 samples at a
  // time. Few bins make neighbouring samples fall in the same cell, where a step must start from
  // the previous one's result; with one bin, every sample lands in cell 0.
  const Case cases[] = {
      {"ordinary, ordered subset", 4000, 2500, 255, false, false, true},
      {"nasty, ordered subset", 4000, 3001, 255, true, false, true},
      {"nasty, in place, counts known", 3000, 3000, 255, true, true, false},
      {"nasty, in place, counted, ragged end", 3003, 3003, 255, true, true, true},
      {"nasty, in place, counts known, ragged end", 1021, 1021, 200, true, true, false},
      {"nasty, in place, shorter than a load", 7, 7, 255, true, true, true},
      {"nasty, few bins (repeated cells)", 2000, 1999, 3, true, false, true},
      {"nasty, one bin", 500, 500, 1, true, true, true},
      {"nasty, subset, counts known", 4000, 1000, 40, true, false, false},
      {"empty", 10, 0, 255, true, false, true},
  };
  const bool avx2 = __builtin_cpu_supports("avx2");
  for (const Case& c : cases) {
    // The seed comes from the sizes, 4000 * 31 + 2500 = 126500 for the first case, so a case's
    // data does not depend on the cases before it.
    ChaChaRng rng = seeded_rng(c.rows * 31 + c.samples);
    std::vector<std::uint8_t> columns[2];
    for (auto& column : columns) {
      column.resize(c.rows);
      for (auto& b : column) b = static_cast<std::uint8_t>(uniform_below(rng, c.bins));
    }
    // The order is a shuffled subset of the rows, with the gradients gathered in it.
    std::vector<std::uint32_t> order32(c.rows);
    for (std::size_t i = 0; i < c.rows; ++i) order32[i] = static_cast<std::uint32_t>(i);
    if (!c.in_order) {
      // Fisher-Yates: slot i - 1 swaps with one of the slots 0 to i - 1. The result is a
      // permutation, so cutting it to samples leaves distinct rows.
      for (std::size_t i = c.rows; i > 1; --i) std::swap(order32[i - 1], order32[uniform_below(rng, i)]);
    }
    order32.resize(c.samples);
    const std::vector<std::size_t> order64(order32.begin(), order32.end());
    std::vector<double> gradients(c.samples), hessians(c.samples);
    // Values are stored by sample, not by row: gradients[i] belongs to row order32[i], while the
    // bins stay in row order.
    for (std::size_t i = 0; i < c.samples; ++i) {
      gradients[i] = draw_value(rng, c.nasty);
      hessians[i] = draw_value(rng, c.nasty);
    }

    // The reference cells: each lane's scalar step, samples in list order, by the
    // one-feature passes' step and by the definition.
    const auto reference = [&](auto step) {
      Cells cells;
      for (std::size_t i = 0; i < c.samples; ++i) {
        for (int k = 0; k < 2; ++k) {
          const std::uint8_t b = columns[k][order32[i]];
          step(cells.unit[k][b].sum, cells.unit[k][b].compensation, gradients[i]);
          // Copied out so that the scalar step can work on single lanes: the gradient uses 0 with
          // 2, the hessian 1 with 3, and neither sees the other's values.
          double lanes[4];
          std::memcpy(lanes, &cells.pair[k][b], sizeof lanes);
          step(lanes[0], lanes[2], gradients[i]);
          step(lanes[1], lanes[3], hessians[i]);
          std::memcpy(&cells.pair[k][b], lanes, sizeof lanes);
          if (c.counted) ++cells.counts[k][b];
        }
      }
      return cells;
    };
    const Cells want = reference(reference_step);
    const Cells defined = reference(definition_step);

    const auto check = [&](const char* pass, const Cells& got, const Cells& expected, bool any_nan) {
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(first_difference(got.unit[k], expected.unit[k], any_nan), "")
            << c.name << ", " << pass << ", unit hessians, feature " << k;
        EXPECT_EQ(first_difference(got.pair[k], expected.pair[k], any_nan), "")
            << c.name << ", " << pass << ", hessians, feature " << k;
        // Holds for uncounted cases too: both sides are then still all zero.
        EXPECT_EQ(got.counts[k], expected.counts[k]) << c.name << ", " << pass << ", feature " << k;
      }
    };
    const auto run = [&](auto fill, const auto* order) {
      Cells got;
      // The fill into Pair cells counts into a table of its own; sharing got's would count each
      // sample twice.
      Cells pair_counts;
      std::uint32_t* counts[2] = {c.counted ? got.counts[0].data() : nullptr,
                                  c.counted ? got.counts[1].data() : nullptr};
      // A null order means sample i is row i. The conditional keeps the pointer's type, so the
      // index type can be deduced even when the pointer is null; a bare nullptr would give
      // deduction nothing.
      const auto* o = c.in_order ? nullptr : order;
      // The hessians are passed although unit cells have no lane for them. The expected cells come
      // from gradients alone, so a pass that let a hessian in would differ.
      fill(columns[0].data(), columns[1].data(), o, gradients.data(), hessians.data(), c.samples,
           got.unit[0].data(), got.unit[1].data(), counts[0], counts[1]);
      std::uint32_t* more[2] = {c.counted ? pair_counts.counts[0].data() : nullptr,
                                c.counted ? pair_counts.counts[1].data() : nullptr};
      fill(columns[0].data(), columns[1].data(), o, gradients.data(), hessians.data(), c.samples,
           got.pair[0].data(), got.pair[1].data(), more[0], more[1]);
      EXPECT_EQ(pair_counts.counts[0], got.counts[0]) << c.name;
      EXPECT_EQ(pair_counts.counts[1], got.counts[1]) << c.name;
      return got;
    };
    // The one-feature passes, each feature on its own.
    const auto run_one = [&](auto fill, const auto* order) {
      Cells got;
      const auto* o = c.in_order ? nullptr : order;
      for (int k = 0; k < 2; ++k) {
        std::uint32_t* counts = c.counted ? got.counts[k].data() : nullptr;
        fill(columns[k].data(), o, gradients.data(), hessians.data(), c.samples, got.unit[k].data(), counts);
        std::vector<std::uint32_t> more(256, 0);
        fill(columns[k].data(), o, gradients.data(), hessians.data(), c.samples, got.pair[k].data(),
             c.counted ? more.data() : nullptr);
        if (c.counted) {
          EXPECT_EQ(more, got.counts[k]) << c.name;
        }
      }
      return got;
    };
    // The baseline pass against the definition and, bit for bit, against the
    // one-feature step (NaNs included: a pass's width depends on the thread count),
    // then every other pass, of two features or of one, against the baseline bit
    // for bit.
    const auto passes = [&]<typename Index>(const std::vector<Index>& order) {
      // A function template cannot be passed as a value without fixing its arguments, so each pass
      // is wrapped in a generic lambda that deduces them at the call; run calls it with two cell
      // types.
      const Cells baseline =
          run([](auto... args) { boost_internal::fill_two_baseline(args...); }, order.data());
      check("definition", baseline, defined, true);
      check("baseline", baseline, want, false);
      check("chosen", run([](auto... args) { boost_internal::fill_two(args...); }, order.data()), baseline, false);
      check("one, baseline", run_one([](auto... args) { boost_internal::fill_one_baseline(args...); }, order.data()),
            baseline, false);
      check("one, chosen", run_one([](auto... args) { boost_internal::fill_one(args...); }, order.data()), baseline,
            false);
      if (avx2) {
        check("avx2", run([](auto... args) { boost_internal::fill_two_avx2(args...); }, order.data()), baseline,
              false);
        check("one, avx2", run_one([](auto... args) { boost_internal::fill_one_avx2(args...); }, order.data()),
              baseline, false);
      }
    };
    passes(order32);
    passes(order64);
  }
  if (!avx2) GTEST_SKIP() << "no AVX2 here: the baseline pass alone was checked";
}

// A pass over signed probabilities (no hessians) fills the cells their gradients
// and hessians fill, bit for bit, in place and over a subset, counted or not.
TEST(PairFill, SignedProbabilitiesFillAsTheirValues) {
  const std::size_t rows = 3001;
  ChaChaRng rng = seeded_rng(77);
  std::vector<std::uint8_t> columns[2];
  for (auto& column : columns) {
    column.resize(rows);
    for (auto& b : column) b = static_cast<std::uint8_t>(uniform_below(rng, 255));
  }
  // Probabilities of every kind (both ends, the hessian's floor, tiny ones), of
  // either class.
  std::vector<double> signed_p(rows), gradients(rows), hessians(rows);
  const double specials[] = {0.0, 1.0, 0.5, kTiny, 1e-16, 1.0 - 0x1p-53, 1e-300};
  for (std::size_t i = 0; i < rows; ++i) {
    const double p = uniform01(rng) < 0.2 ? specials[uniform_below(rng, std::size(specials))] : uniform01(rng);
    // The sign carries the class and the magnitude the probability. For p = 0 the negated value is
    // -0.0, which compares equal to 0.0, so the classes differ there in the sign bit alone.
    signed_p[i] = uniform01(rng) < 0.5 ? -p : p;
    const Pair v = boost_internal::binary_values(signed_p[i]);
    gradients[i] = v[0];
    hessians[i] = v[1];
  }
  std::vector<std::uint32_t> subset;
  // Steps of 1 to 3 rows give an ascending subset without repeats, about half of the rows.
  for (std::uint32_t i = 0; i < rows; i += 1 + static_cast<std::uint32_t>(uniform_below(rng, 3))) subset.push_back(i);
  using Fill = std::function<void(const std::uint8_t*, const std::uint8_t*, const std::uint32_t*, const double*,
                                   const double*, std::size_t, CompensatedSums<Pair>*, CompensatedSums<Pair>*,
                                   std::uint32_t*, std::uint32_t*)>;
  std::vector<Fill> fills = {boost_internal::fill_two_baseline<Pair, std::uint32_t>,
                             boost_internal::fill_two<Pair, std::uint32_t>};
  if (__builtin_cpu_supports("avx2")) fills.push_back(boost_internal::fill_two_avx2<Pair, std::uint32_t>);
  // The one-feature passes, each column on its own.
  using FillOne = void (*)(const std::uint8_t*, const std::uint32_t*, const double*, const double*, std::size_t,
                           CompensatedSums<Pair>*, std::uint32_t*);
  std::vector<FillOne> ones = {boost_internal::fill_one_baseline<Pair, std::uint32_t>,
                               boost_internal::fill_one<Pair, std::uint32_t>};
  if (__builtin_cpu_supports("avx2")) ones.push_back(boost_internal::fill_one_avx2<Pair, std::uint32_t>);
  for (const FillOne one : ones) {
    // Captured by value, since the stored lambda outlives the loop variable. Two calls do the work
    // of one two-feature pass, each with its own column, cells and counts but the same values.
    fills.push_back([one](const std::uint8_t* a, const std::uint8_t* b, const std::uint32_t* order, const double* g,
                          const double* h, std::size_t count, CompensatedSums<Pair>* ca, CompensatedSums<Pair>* cb,
                          std::uint32_t* na, std::uint32_t* nb) {
      one(a, order, g, h, count, ca, na);
      one(b, order, g, h, count, cb, nb);
    });
  }
  for (const Fill& fill : fills) {
    for (const bool in_place : {true, false}) {
      for (const bool counted : {true, false}) {
        const std::size_t count = in_place ? rows : subset.size();
        // Gathered in the order, as a node's values are.
        std::vector<double> c(count), g(count), h(count);
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t r = in_place ? i : subset[i];
          c[i] = signed_p[r];
          g[i] = gradients[r];
          h[i] = hessians[r];
        }
        Cells got;
        Cells want;
        const auto counts = [&](Cells& cells, int k) { return counted ? cells.counts[k].data() : nullptr; };
        const std::uint32_t* order = in_place ? nullptr : subset.data();
        // A null hessian pointer marks the values as signed probabilities. The same pass then
        // fills want from explicit gradients and hessians, so a pass is compared with itself here
        // and agreement between passes is left to the test above.
        fill(columns[0].data(), columns[1].data(), order, c.data(), nullptr, count, got.pair[0].data(),
             got.pair[1].data(), counts(got, 0), counts(got, 1));
        fill(columns[0].data(), columns[1].data(), order, g.data(), h.data(), count, want.pair[0].data(),
             want.pair[1].data(), counts(want, 0), counts(want, 1));
        for (int k = 0; k < 2; ++k) {
          EXPECT_EQ(first_difference(got.pair[k], want.pair[k], false), "")
              << "in place " << in_place << ", counted " << counted << ", feature " << k;
          EXPECT_EQ(got.counts[k], want.counts[k]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
