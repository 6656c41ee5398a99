/*
 * Checks BernoulliRBM training and its hidden-probability transform against the same arithmetic
 * written as plain loops. The function reference replays a whole fit from the same seed, taking
 * random numbers in the order the library does, so weights and biases can be compared to 1e-12 and
 * not just statistically. Fits and transforms also run under 1 and 8 threads and must then be
 * exactly equal. The other tests cover untrained machines, empty and strided input, and which
 * error is reported first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <span>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/misc/rbm.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using misc_testing::error_text;
using misc_testing::value_of;
using misc_testing::uniform_matrix;

double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// One-step contrastive divergence written out entry by entry.
FittedBernoulliRBM reference(const BernoulliRBM& c, const Matrix& x, std::vector<std::size_t>& batch_sizes) {
  // One generator serves the initial weights, then each epoch's shuffle and its sampling. An
  // added, dropped or reordered draw would shift every later number and break the match with the
  // library.
  ChaChaRng rng = seeded_rng(c.random_state);
  const std::size_t h = c.n_components, d = x.cols;
  Matrix w(h, d);
  for (double& v : w.data) {
    const double u1 = uniform01(rng), u2 = uniform01(rng);
    // Box-Muller turns two uniform draws into one normal value, scaled to a standard deviation of
    // 0.01. The floor of 1e-15 keeps the logarithm finite when u1 is 0 and bounds a weight at
    // about 0.01 × 8.31 = 0.083.
    v = std::sqrt(-2.0 * std::log(std::max(u1, 1e-15))) * 0.01 * std::cos(6.283185307179586 * u2);
  }
  std::vector<double> hb(h, 0.0), vb(d, 0.0);
  for (std::uint64_t epoch = 0; epoch < c.n_iter; ++epoch) {
    const std::vector<std::size_t> perm = shuffled_indices(x.rows, rng);
    for (std::size_t s = 0; s < x.rows; s += c.batch_size) {
      // The last batch takes what is left: with 25 rows and batch size 10, s = 20 gives min(30,
      // 25) - 20 = 5.
      const std::size_t m = std::min<std::size_t>(s + c.batch_size, x.rows) - s;
      batch_sizes.push_back(m);
      // hp holds hidden probabilities from the data, hs the 0/1 states sampled from them, vn the
      // visible probabilities rebuilt from hs, and hn the hidden probabilities from vn. Each stage
      // needs the one before it complete for its row.
      Matrix hp(m, h), hs(m, h), vn(m, d), hn(m, h);
      for (std::size_t r = 0; r < m; ++r)
        for (std::size_t k = 0; k < h; ++k) {
          double z = hb[k];
          for (std::size_t j = 0; j < d; ++j) z += x(perm[s + r], j) * w(k, j);
          hp(r, k) = sigm(z);
        }
      // One draw per hidden unit, row by row. Swapping the loops would hand the same random
      // numbers to other units.
      for (std::size_t r = 0; r < m; ++r)
        for (std::size_t k = 0; k < h; ++k) hs(r, k) = uniform01(rng) < hp(r, k) ? 1.0 : 0.0;
      for (std::size_t r = 0; r < m; ++r)
        for (std::size_t j = 0; j < d; ++j) {
          double z = vb[j];
          for (std::size_t k = 0; k < h; ++k) z += hs(r, k) * w(k, j);
          // The rebuilt visible values stay probabilities and are not sampled, so this stage takes
          // nothing from the generator.
          vn(r, j) = sigm(z);
        }
      for (std::size_t r = 0; r < m; ++r)
        for (std::size_t k = 0; k < h; ++k) {
          double z = hb[k];
          for (std::size_t j = 0; j < d; ++j) z += vn(r, j) * w(k, j);
          hn(r, k) = sigm(z);
        }
      Matrix step(h, d);
      for (std::size_t k = 0; k < h; ++k)
        for (std::size_t j = 0; j < d; ++j) {
          double pos = 0, neg = 0;
          for (std::size_t r = 0; r < m; ++r) {
            // The statistics use the probabilities hp; the sampled hs only drives the
            // reconstruction.
            pos += hp(r, k) * x(perm[s + r], j);
            neg += hn(r, k) * vn(r, j);
          }
          // Dividing by the actual batch size m averages over its rows: at rate 0.5 the factor is
          // 0.05 for ten rows and 0.1 for a last batch of five.
          step(k, j) = c.learning_rate / static_cast<double>(m) * (pos - neg);
        }
      for (std::size_t j = 0; j < d; ++j) {
        double dv = 0;
        for (std::size_t r = 0; r < m; ++r) dv += x(perm[s + r], j) - vn(r, j);
        vb[j] += c.learning_rate * dv / static_cast<double>(m);
      }
      for (std::size_t k = 0; k < h; ++k) {
        double dh = 0;
        for (std::size_t r = 0; r < m; ++r) dh += hp(r, k) - hn(r, k);
        hb[k] += c.learning_rate * dh / static_cast<double>(m);
      }
      for (std::size_t e = 0; e < w.data.size(); ++e) w.data[e] += step.data[e];
    }
  }
  return {w, hb, vb, c.n_iter, d, h};
}

void expect_close(std::span<const double> a, std::span<const double> b, double tolerance) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "entry " << i;
}

TEST(BernoulliRbmTest, TrainsByContrastiveDivergenceOnShuffledBatches) {
  // Shapes off the kernels' tiles (odd batches, widths with tails) and a batch
  // large enough to be split over the pool.
  const struct {
    std::size_t rows, cols;
    std::uint64_t n_components, batch_size;
    // Expected batch sizes over the two epochs: 70 rows in batches of 64 give 64, 6 twice, and a
    // batch size of 100 on 25 rows gives one batch of 25 per epoch.
    std::vector<std::size_t> batches;
  } cases[] = {{25, 5, 4, 10, {10, 10, 5, 10, 10, 5}},
               {25, 5, 4, 100, {25, 25}},
               {16, 19, 11, 7, {7, 7, 2, 7, 7, 2}},
               {70, 64, 130, 64, {64, 6, 64, 6}}};
  for (const auto& c : cases) {
    const Matrix x = uniform_matrix(c.rows, c.cols, 31);
    BernoulliRBM rbm{.random_state = 7, .n_components = c.n_components, .learning_rate = 0.5,
                     .batch_size = c.batch_size, .n_iter = 2};
    std::vector<std::size_t> batches;
    const FittedBernoulliRBM expected = reference(rbm, x, batches);
    // The sizes are recorded by reference, so this confirms that each case really exercises the
    // batch shapes listed for it.
    EXPECT_EQ(batches, c.batches);
    FittedBernoulliRBM one, eight;
    parallel::run_with_threads(1, [&] { one = value_of(rbm.fit(x.view())); });
    parallel::run_with_threads(8, [&] { eight = value_of(rbm.fit(x.view())); });
    // Against the plain loops a rounding difference is allowed, since sums may be formed in
    // another order. Between thread counts, below, none is.
    expect_close(one.components.data, expected.components.data, 1e-12);
    expect_close(one.hidden_bias, expected.hidden_bias, 1e-12);
    expect_close(one.visible_bias, expected.visible_bias, 1e-12);
    EXPECT_EQ(one.n_iter, 2u);
    EXPECT_EQ(one.components, eight.components) << c.rows << "x" << c.cols;
    EXPECT_EQ(one.hidden_bias, eight.hidden_bias);
    EXPECT_EQ(one.visible_bias, eight.visible_bias);
  }
}

TEST(BernoulliRbmTest, UntrainedMachinesAndTransform) {
  const Matrix x = uniform_matrix(20, 5, 32);
  BernoulliRBM rbm{.random_state = 3, .n_components = 6, .n_iter = 0};
  auto untrained = rbm.fit(x.view());
  ASSERT_TRUE(untrained);
  double sq = 0;
  for (double v : untrained->components.data) sq += v * v;
  // There are 6 × 5 = 30 weights, so this is their root mean square, expected near 0.01; the limit
  // leaves threefold room.
  EXPECT_LT(std::sqrt(sq / 30), 0.03);
  EXPECT_EQ(untrained->hidden_bias, std::vector<double>(6, 0.0));
  // With zero bias and tiny weights the sigmoid is about 0.5 + z / 4, so leaving the band would
  // take a |z| of about 0.2.
  for (double v : value_of(untrained->transform(x.view())).data) EXPECT_NEAR(v, 0.5, 0.05);
  // No rows: the initial machine with the column count.
  const Matrix empty(0, 5);
  // The seed is copied along, so the initial weights are the same; without rows the three epochs
  // have no batch to change them.
  BernoulliRBM trained = rbm;
  trained.n_iter = 3;
  auto from_empty = trained.fit(empty.view());
  ASSERT_TRUE(from_empty);
  EXPECT_EQ(from_empty->components, untrained->components);
  EXPECT_EQ(from_empty->n_features, 5u);
  // Values outside [0, 1] still give probabilities.
  Matrix wild = x;
  for (double& v : wild.data) v = v * 2000 - 1000;
  // A NaN would fail this check as well, since both comparisons are then false.
  for (double v : value_of(untrained->transform(wild.view())).data) EXPECT_TRUE(v >= 0 && v <= 1);
  EXPECT_EQ(error_text(untrained->transform(uniform_matrix(2, 4, 1).view())),
            "dimension mismatch: expected 5 features, got 4 features");
}

TEST(BernoulliRbmTest, FitErrorsInOrder) {
  const Matrix x = uniform_matrix(4, 3, 33);
  Matrix nan_x = x;
  nan_x(0, 2) = NAN;
  // Each case but the last also carries a fault that is checked later, which fixes the order: NaN
  // in the input, then n_components, then batch_size. The first has all three faults and must
  // report the NaN.
  const struct {
    BernoulliRBM rbm;
    const Matrix* x;
    const char* text;
  } cases[] = {
      {{.n_components = 0, .batch_size = 0}, &nan_x,
       "invalid input: input contains NaN — preprocess with imputation or removal"},
      {{.n_components = 0, .batch_size = 0}, &x, "invalid parameter `n_components`: must be >= 1"},
      {{.n_components = 2, .batch_size = 0}, &x, "invalid parameter `batch_size`: must be >= 1"},
      {{.n_components = 2, .learning_rate = NAN}, &x, "invalid parameter `learning_rate`: must not be NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.rbm.fit(c.x->view())), c.text);
}

TEST(BernoulliRbmTest, TransformGivesHiddenProbabilities) {
  const struct {
    std::size_t rows, cols;
    std::uint64_t n_components;
  } cases[] = {{3000, 16, 32}, {131, 19, 11}, {5, 3, 1}};
  for (const auto& c : cases) {
    const Matrix x = uniform_matrix(c.rows, c.cols, 34);
    BernoulliRBM rbm{.random_state = 1, .n_components = c.n_components, .n_iter = 1};
    const FittedBernoulliRBM fitted = value_of(rbm.fit(x.view()));
    Matrix one, eight;
    parallel::run_with_threads(1, [&] { one = value_of(fitted.transform(x.view())); });
    parallel::run_with_threads(8, [&] { eight = value_of(fitted.transform(x.view())); });
    EXPECT_EQ(one, eight);
    // Every seventh row is checked by hand, which for the five-row case is row 0 alone.
    for (std::size_t i = 0; i < c.rows; i += 7)
      for (std::size_t k = 0; k < c.n_components; ++k) {
        double z = fitted.hidden_bias[k];
        for (std::size_t j = 0; j < c.cols; ++j) z += x(i, j) * fitted.components(k, j);
        EXPECT_NEAR(one(i, k), sigm(z), 1e-12);
      }
    // Every other row of a wider matrix, read in place, gives the rows' own results.
    Matrix wide(2 * c.rows, c.cols + 2);
    for (std::size_t i = 0; i < c.rows; ++i)
      for (std::size_t j = 0; j < c.cols; ++j) wide(2 * i, j) = x(i, j);
    // The row step skips the unused row between two kept ones: with 3 columns wide has 5, so rows
    // start 10 values apart. The two extra columns lie outside the view.
    const MatrixView strided{wide.data.data(), c.rows, c.cols, static_cast<std::ptrdiff_t>(2 * (c.cols + 2)), 1};
    EXPECT_EQ(value_of(fitted.transform(strided)), one);
    // A machine without the transposed copy fit keeps (one built by hand) gives the same values.
    FittedBernoulliRBM bare = fitted;
    bare.components_by_feature.clear();
    EXPECT_EQ(value_of(bare.transform(x.view())), one);
  }
}

}  // namespace
}  // namespace rudivir::ml
