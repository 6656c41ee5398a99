#include "ml/decomposition/internal/vector_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

using decomposition_internal::accumulate_gram;
using decomposition_internal::dot_centred_rows;
using decomposition_internal::dot_rows;
using decomposition_internal::project_rows;
using decomposition_internal::scaled_cos;

double cos_of(double x, double scale = 1.0) {
  const double zero = 0.0;
  double out = 0.0;
  scaled_cos(&x, &zero, scale, &out, 1);
  return out;
}

TEST(VectorCosTest, AgreesWithTheLibraryCosine) {
  constexpr double pi = std::numbers::pi;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    double tolerance;  // absolute
  };
  for (const Case& c : {Case{0.0, 0.0}, Case{-0.0, 0.0}, Case{1e-300, 0.0}, Case{pi / 4, 2e-16},
                        Case{-pi / 4, 2e-16}, Case{pi / 4 + 1e-12, 2e-16}, Case{pi / 2, 1e-16}, Case{pi, 2e-16},
                        Case{3 * pi / 2, 1e-16}, Case{-5 * pi / 2, 1e-16}, Case{1000 * pi + 0.5, 4e-16},
                        Case{99999.75, 4e-16}, Case{-1e5, 4e-16},
                        // Beyond the reduction: the library itself.
                        Case{1e5 + 1, 0.0}, Case{-3e8, 0.0}, Case{1e300, 0.0}}) {
    EXPECT_NEAR(cos_of(c.x), std::cos(c.x), c.tolerance) << c.x;
    EXPECT_NEAR(cos_of(c.x, -2.5), -2.5 * std::cos(c.x), 2.5 * c.tolerance) << c.x;
  }
  EXPECT_TRUE(std::isnan(cos_of(inf)));
  EXPECT_TRUE(std::isnan(cos_of(-inf)));
  EXPECT_TRUE(std::isnan(cos_of(std::numeric_limits<double>::quiet_NaN())));

  ChaChaRng rng = seeded_rng(3);
  double worst = 0.0;
  for (int i = 0; i < 200000; ++i) {
    const double x = (uniform01(rng) - 0.5) * 2e4;
    worst = std::fmax(worst, std::abs(cos_of(x) - std::cos(x)));
  }
  EXPECT_LE(worst, 4e-16);
}

TEST(VectorCosTest, EveryPlaceOfAnArrayGivesTheSameValue) {
  ChaChaRng rng = seeded_rng(4);
  for (std::size_t n = 0; n <= 11; ++n) {
    std::vector<double> in(n), offset(n), out(n, 7.0);
    for (std::size_t j = 0; j < n; ++j) {
      in[j] = (uniform01(rng) - 0.5) * 40.0;
      offset[j] = uniform01(rng) * 2.0 * std::numbers::pi;
    }
    if (n > 2) in[1] = 3e5;  // the library's path inside a group
    scaled_cos(in.data(), offset.data(), 0.5, out.data(), n);
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ(out[j], cos_of(in[j] + offset[j], 0.5)) << n << " " << j;
      EXPECT_NEAR(out[j], 0.5 * std::cos(in[j] + offset[j]), 2e-16);
    }
    // In place.
    scaled_cos(in.data(), offset.data(), 0.5, in.data(), n);
    EXPECT_EQ(in, out);
  }
}

// Gᵀ·X added into a non-zero start, for shapes around the register tile (pairs of
// rows, eight columns): each entry must be exactly the plain sample-order sum.
TEST(VectorMath, AccumulateGramAddsEachEntryInSampleOrder) {
  struct Shape {
    std::size_t gc, k, count;
  };
  const Shape shapes[] = {{1, 1, 1}, {2, 8, 3}, {3, 7, 5}, {5, 17, 40}, {16, 16, 256}, {4, 24, 0}, {7, 9, 1}};
  ChaChaRng rng = seeded_rng(11);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(::testing::Message() << shape.gc << "x" << shape.k << " over " << shape.count);
    std::vector<double> g(shape.count * shape.gc), x(shape.count * shape.k), out(shape.gc * shape.k);
    for (double& v : g) v = standard_normal(rng);
    for (double& v : x) v = standard_normal(rng);
    for (double& v : out) v = standard_normal(rng);
    std::vector<double> expected = out;
    for (std::size_t a = 0; a < shape.gc; ++a)
      for (std::size_t t = 0; t < shape.k; ++t)
        for (std::size_t j = 0; j < shape.count; ++j)
          expected[a * shape.k + t] += g[j * shape.gc + a] * x[j * shape.k + t];
    accumulate_gram(g.data(), shape.gc, x.data(), shape.k, shape.count, out.data());
    EXPECT_EQ(out, expected);
  }
}

// X·Wᵀ for shapes around the register tiles (pairs of rows; sixteen, four and
// single output columns): each entry must be exactly the plain feature-order sum,
// and nothing outside the rows' outputs is written.
TEST(VectorMath, ProjectRowsAddsEachEntryInFeatureOrder) {
  struct Shape {
    std::size_t nc, k, count;
  };
  const Shape shapes[] = {{1, 1, 1},  {3, 5, 2},  {4, 16, 3},  {5, 7, 7},  {16, 16, 128},
                          {17, 3, 5}, {20, 9, 4}, {36, 2, 11}, {8, 4, 0}, {16, 1, 1}};
  ChaChaRng rng = seeded_rng(12);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(::testing::Message() << shape.count << "x" << shape.k << " by " << shape.nc);
    std::vector<double> x(shape.count * shape.k), wt(shape.k * shape.nc), out(shape.count * shape.nc + 1, 7.0);
    for (double& v : x) v = standard_normal(rng);
    for (double& v : wt) v = standard_normal(rng);
    std::vector<double> expected = out;
    for (std::size_t j = 0; j < shape.count; ++j)
      for (std::size_t a = 0; a < shape.nc; ++a) {
        double sum = 0.0;
        for (std::size_t t = 0; t < shape.k; ++t) sum += x[j * shape.k + t] * wt[t * shape.nc + a];
        expected[j * shape.nc + a] = sum;
      }
    project_rows(x.data(), shape.k, wt.data(), shape.nc, shape.count, out.data());
    EXPECT_EQ(out, expected);
  }
}

// X·Wᵀ by dot products, for shapes around the tiles (sixteen rows, pairs and fours
// of rows, four rows of W and the one to three left over, whole and partial lane
// groups), with a row stride wider than the rows, a negative one and zero: each
// entry must be its four lane sums in feature order added as (l₀ + l₁) + (l₂ + l₃),
// and nothing outside the outputs is written; the same with a mean taken off.
TEST(VectorMath, DotRowsSumsEachEntryInLanes) {
  struct Shape {
    std::size_t count, d, nw;
    std::ptrdiff_t extra;  // added to the row stride: 0 dense, 3 padded, < 0 reversed rows
  };
  const Shape shapes[] = {{1, 1, 1, 0},  {2, 4, 4, 0},   {3, 5, 5, 3},  {17, 7, 9, 0},  {33, 100, 50, 2},
                          {5, 3, 2, -1}, {4, 8, 13, -2}, {0, 4, 4, 0},  {6, 9, 4, 99}, {7, 6, 3, 0},
                          {19, 12, 7, 1}, {6, 5, 2, 0},  {3, 4, 1, -1}, {21, 10, 10, 0}};
  ChaChaRng rng = seeded_rng(13);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(::testing::Message() << shape.count << "x" << shape.d << " by " << shape.nw << " extra "
                                      << shape.extra);
    const std::ptrdiff_t d = static_cast<std::ptrdiff_t>(shape.d);
    // extra −1: rows in reverse order (stride −d); −2: the same row repeated (stride 0).
    const std::ptrdiff_t stride = shape.extra == -1 ? -d : shape.extra == -2 ? 0 : d + shape.extra;
    const std::size_t span = shape.count * static_cast<std::size_t>(d + std::max<std::ptrdiff_t>(shape.extra, 0));
    std::vector<double> storage(span + shape.d), w(shape.nw * shape.d), out(shape.count * shape.nw + 1, 7.0);
    for (double& v : storage) v = standard_normal(rng);
    for (double& v : w) v = standard_normal(rng);
    const double* first = stride < 0 ? storage.data() + (shape.count - 1) * shape.d : storage.data();
    std::vector<double> expected = out;
    for (std::size_t j = 0; j < shape.count; ++j) {
      const double* row = first + static_cast<std::ptrdiff_t>(j) * stride;
      for (std::size_t a = 0; a < shape.nw; ++a) {
        double lanes[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t t = 0; t < shape.d; ++t) lanes[t % 4] += row[t] * w[a * shape.d + t];
        expected[j * shape.nw + a] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
      }
    }
    std::vector<double> centred_out = out, centred_expected = out, mean(shape.d);
    dot_rows(first, stride, shape.count, w.data(), shape.nw, shape.d, out.data(), shape.nw);
    EXPECT_EQ(out, expected);

    // With a mean: the entries of the rows x − mean, the same lane sums.
    for (double& v : mean) v = 3.0 * standard_normal(rng);
    for (std::size_t j = 0; j < shape.count; ++j) {
      const double* row = first + static_cast<std::ptrdiff_t>(j) * stride;
      for (std::size_t a = 0; a < shape.nw; ++a) {
        double lanes[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t t = 0; t < shape.d; ++t) lanes[t % 4] += (row[t] - mean[t]) * w[a * shape.d + t];
        centred_expected[j * shape.nw + a] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
      }
    }
    dot_centred_rows(first, stride, shape.count, mean.data(), w.data(), shape.nw, shape.d, centred_out.data(),
                     shape.nw);
    EXPECT_EQ(centred_out, centred_expected);
  }
}

}  // namespace
}  // namespace rudivir::ml
