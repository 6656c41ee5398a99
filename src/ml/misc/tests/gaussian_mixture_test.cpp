/*
 * Runs expectation maximisation for Gaussian mixtures over the four covariance forms and checks
 * the clusters found, the starting state, the tie rule, the order of the errors and the
 * independence from the thread count. Most tests go from a GaussianMixture configuration through
 * fit to a FittedGaussianMixture, whose fields and predictions are then examined; the tie test
 * fills in the fitted struct by hand and skips fit. Component numbers carry no meaning of their
 * own, so clusters and initial means are compared without regard to order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "ml/core/parallel.h"
#include "ml/misc/gaussian_mixture.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using misc_testing::error_text;
using misc_testing::value_of;
using misc_testing::normal_matrix;

// A new covariance form has to be listed here to be covered by the cluster recovery test.
constexpr CovarianceType kTypes[] = {CovarianceType::Full, CovarianceType::Tied, CovarianceType::Diag,
                                     CovarianceType::Spherical};

TEST(GaussianMixtureTest, RecoversSeparatedClustersWithEveryCovarianceForm) {
  const misc_testing::Blobs b = misc_testing::blobs(300, 3, 3, 41);
  for (CovarianceType type : kTypes) {
    // EM from one start can settle in a local optimum; the best of a few starts
    // finds the clusters.
    std::optional<FittedGaussianMixture> fitted;
    // The lower bound ranks the eight runs, so the highest one wins. The emptiness test must come
    // first in the condition, as there is no earlier fit to compare with on the first pass.
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
      GaussianMixture gmm{.n_components = 3, .covariance_type = type, .random_state = seed};
      auto candidate = gmm.fit(b.x.view());
      ASSERT_TRUE(candidate) << error_text(candidate);
      if (!fitted || candidate->lower_bound > fitted->lower_bound) fitted = std::move(*candidate);
    }
    EXPECT_TRUE(fitted->converged);
    EXPECT_GT(fitted->n_iter, 0u);
    const std::vector<double> labels = *fitted->predict(b.x.view());
    // Every true cluster maps to one label and the labels differ between clusters.
    std::set<double> seen;
    // Sample i belongs to cluster i % 3, so starting at c and stepping by 3 visits one true
    // cluster. Its rows must share a label, but which label is left open.
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t i = c; i < 300; i += 3) ASSERT_EQ(labels[i], labels[c]) << "form " << int(type);
      seen.insert(labels[c]);
    }
    // Three distinct labels rule out two true clusters being merged into one component.
    EXPECT_EQ(seen.size(), 3u);
    double total = 0;
    for (double w : fitted->weights) total += w;
    EXPECT_NEAR(total, 1.0, 1e-12);
    // The spherical form shares the storage of the diagonal one: its single variance is repeated
    // across the component's row.
    if (type == CovarianceType::Spherical) {
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t j = 1; j < 3; ++j) EXPECT_EQ(fitted->diag_covariances(c, j), fitted->diag_covariances(c, 0));
    }
    if (type == CovarianceType::Diag) {
      EXPECT_NE(fitted->diag_covariances(0, 1), fitted->diag_covariances(0, 0));
    }
    // Full keeps one precision matrix per component and Tied a single shared one. The other two
    // forms leave the list empty and use diag_covariances.
    const std::size_t precisions = type == CovarianceType::Full ? 3 : type == CovarianceType::Tied ? 1 : 0;
    EXPECT_EQ(fitted->precisions.size(), precisions);
  }
}

TEST(GaussianMixtureTest, InitialisationAndDegenerateData) {
  const Matrix x = normal_matrix(5, 2, 42);
  // max_iter 0: the initial parameters, one sample per mean.
  GaussianMixture gmm{.n_components = 5, .covariance_type = CovarianceType::Diag, .max_iter = 0, .random_state = 9};
  // With no iterations the likelihood is not evaluated, so the lower bound stays at minus infinity
  // and the model does not count as converged.
  auto initial = gmm.fit(x.view());
  ASSERT_TRUE(initial);
  EXPECT_TRUE(std::isinf(initial->lower_bound) && initial->lower_bound < 0);
  EXPECT_EQ(initial->n_iter, 0u);
  EXPECT_FALSE(initial->converged);
  // Five components on five rows must use each row once as a mean, in an order set by the seed.
  // Multisets ignore that order yet still catch a row picked twice.
  std::multiset<std::vector<double>> means, rows;
  for (std::size_t c = 0; c < 5; ++c) {
    means.insert({initial->means(c, 0), initial->means(c, 1)});
    rows.insert({x(c, 0), x(c, 1)});
  }
  EXPECT_EQ(means, rows);
  for (double w : initial->weights) EXPECT_EQ(w, 0.2);
  // The same seed, the same model.
  EXPECT_EQ(gmm.fit(x.view())->means, initial->means);

  // A constant feature is carried by the regularisation alone.
  Matrix flat = normal_matrix(40, 2, 43);
  // The variance of this column is 0, so the fitted 1e-6 below is entirely the amount added to the
  // diagonal.
  for (std::size_t i = 0; i < 40; ++i) flat(i, 1) = 3.0;
  GaussianMixture one{.n_components = 1, .covariance_type = CovarianceType::Diag, .random_state = 1};
  auto fitted = one.fit(flat.view());
  ASSERT_TRUE(fitted);
  EXPECT_NEAR(fitted->diag_covariances(0, 1), 1e-6, 1e-15);
  for (double label : value_of(fitted->predict(flat.view()))) EXPECT_EQ(label, 0.0);
  // Full covariances of the same data keep a finite likelihood.
  GaussianMixture full{.n_components = 2, .random_state = 1};
  auto tiny = full.fit(flat.view());
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(std::isfinite(tiny->lower_bound));
  // The constant column contributes a variance of about 1e-6, whose logarithm is about -13.8,
  // enough to pull the log determinant of each component below 0.
  for (double d : tiny->log_dets) EXPECT_LT(d, 0.0);
}

TEST(GaussianMixtureTest, TiesGoToTheHigherComponent) {
  // Equal weights and unit variances leave only the distance to the means -1 and 1. The point 0 is
  // at distance 1 from both, so it ties and goes to component 1; -2 has squared distances 1 and 9
  // and goes to component 0.
  FittedGaussianMixture m;
  m.n_features = 1;
  m.n_components = 2;
  m.covariance_type = CovarianceType::Diag;
  m.weights = {0.5, 0.5};
  m.means = Matrix(2, 1, MatrixStorage{-1, 1});
  m.diag_covariances = Matrix(2, 1, 1.0);
  const Matrix x(3, 1, MatrixStorage{0.0, -2.0, 2.0});
  EXPECT_EQ(*m.predict(x.view()), (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(error_text(m.predict(Matrix(1, 2).view())), "dimension mismatch: expected 1 features, got 2 features");
}

TEST(GaussianMixtureTest, FitErrorsInOrder) {
  Matrix nan_x = normal_matrix(2, 2, 44);
  nan_x(1, 0) = NAN;
  const Matrix two = normal_matrix(2, 2, 45);
  const Matrix none(0, 2);
  // The first row breaks two rules at once and pins the order: the NaN is reported before the bad
  // n_components. An empty matrix is reported through the n_samples limit, and n_init 0 passes the
  // parameter checks but leaves no run to return.
  const struct {
    GaussianMixture gmm;
    const Matrix* x;
    const char* text;
  } cases[] = {
      {{.n_components = 0}, &nan_x, "invalid input: input contains NaN — preprocess with imputation or removal"},
      {{.n_components = 0}, &two, "invalid parameter `n_components`: must be >= 1"},
      {{.n_components = 3}, &two, "invalid parameter `n_components`: must be <= n_samples (2), got 3"},
      {{.n_components = 1}, &none, "invalid parameter `n_components`: must be <= n_samples (0), got 1"},
      {{.n_components = 1, .n_init = 0}, &two, "invalid input: GMM fitting produced no results"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.gmm.fit(c.x->view())), c.text);
}

TEST(GaussianMixtureTest, FitDoesNotDependOnTheThreadCount) {
  // More rows than one block, so the reductions add several partial sums.
  const misc_testing::Blobs b = misc_testing::blobs(5000, 4, 4, 46, 3.0);
  // Equality is exact on purpose: floating-point addition depends on its order, so the partial
  // sums must be combined in an order that does not vary with the number of threads.
  for (CovarianceType type : {CovarianceType::Full, CovarianceType::Diag}) {
    GaussianMixture gmm{.n_components = 4, .covariance_type = type, .max_iter = 20, .tol = 0.0, .random_state = 3};
    FittedGaussianMixture one, eight;
    parallel::run_with_threads(1, [&] { one = *gmm.fit(b.x.view()); });
    parallel::run_with_threads(8, [&] { eight = *gmm.fit(b.x.view()); });
    EXPECT_EQ(one.means, eight.means);
    EXPECT_EQ(one.weights, eight.weights);
    EXPECT_EQ(one.lower_bound, eight.lower_bound);
    // A tolerance of 0 keeps the run from stopping early, so the comparison covers the rounding of
    // all 20 iterations.
    EXPECT_EQ(one.n_iter, 20u);
  }
}

}  // namespace
}  // namespace rudivir::ml
