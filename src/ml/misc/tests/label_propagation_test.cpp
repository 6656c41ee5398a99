/*
 * Compares label propagation and label spreading on a sparse neighbour graph with a dense
 * reference that follows the same iteration over full matrices. Labels below zero mark samples to
 * be inferred, and the tests hide most labels of generated data and check what comes back. Further
 * cases fix the parameter errors, the handling of odd labels, the zero-iteration and zero-weight
 * results, and equality between one and eight threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ml/core/parallel.h"
#include "ml/misc/label_propagation.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using misc_testing::error_text;
using misc_testing::view_of;

// Dense k-nearest-neighbour propagation as a reference for the sparse graph.
Matrix dense_propagation(const Matrix& x, const std::vector<double>& y, std::size_t k, double gamma,
                         std::size_t iterations, std::vector<std::int64_t> classes) {
  // Needs k below the number of rows, since each sample has just n - 1 candidates once it is
  // excluded itself. The weight matrix must start at zero, because pairs that are not neighbours
  // are never written.
  const std::size_t n = x.rows;
  Matrix w(n, n);
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<std::pair<double, std::size_t>> d;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == j) continue;
      double s = 0.0;
      for (std::size_t f = 0; f < x.cols; ++f) s += (x(j, f) - x(i, f)) * (x(j, f) - x(i, f));
      d.emplace_back(s, i);
    }
    // A stable sort keeps equally distant candidates in index order, so ties choose the lower
    // index and the graph is reproducible.
    std::stable_sort(d.begin(), d.end(), [](auto a, auto b) { return a.first < b.first; });
    // The weight is written both ways, so an edge exists if either sample chose the other, and a
    // row can hold more than k weights.
    for (std::size_t t = 0; t < k; ++t) w(j, d[t].second) = w(d[t].second, j) = std::exp(-gamma * d[t].first);
  }
  const std::size_t c = classes.size();
  // A labelled row starts with 1 in its class and 0 elsewhere; an unlabelled row shares its mass
  // evenly, 0.5 each for two classes.
  Matrix f(n, c), y0(n, c);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t col = 0; col < c; ++col)
      y0(i, col) = y[i] < 0 ? 1.0 / static_cast<double>(c) : (static_cast<double>(classes[col]) == y[i] ? 1.0 : 0.0);
  f = y0;
  for (std::size_t it = 0; it < iterations; ++it) {
    // The step reads only the previous f and writes into a fresh matrix, so the order of rows does
    // not matter. Each row averages its neighbours with weights divided by their sum, and a row
    // with no weight becomes all zeros instead of dividing by zero.
    Matrix next(n, c);
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < n; ++j) sum += w(i, j);
      for (std::size_t col = 0; col < c; ++col)
        for (std::size_t j = 0; j < n; ++j) next(i, col) += (sum > 0 ? w(i, j) / sum : 0.0) * f(j, col);
    }
    // Labelled rows are reset after each step. Without this, the known labels would blur into
    // those of their neighbours.
    for (std::size_t i = 0; i < n; ++i)
      if (y[i] >= 0)
        for (std::size_t col = 0; col < c; ++col) next(i, col) = y0(i, col);
    f = next;
  }
  return f;
}

TEST(LabelPropagationTest, SparseGraphMatchesDenseIterations) {
  const misc_testing::Blobs b = misc_testing::blobs(60, 2, 2, 31, 1.5);
  std::vector<double> y = b.y;
  // Twenty of the sixty samples keep their label and the other forty must be inferred.
  for (std::size_t i = 0; i < 60; ++i)
    if (i % 3 != 0) y[i] = -1.0;
  auto fit = LabelPropagation{.n_neighbors = 5, .max_iter = 7, .tol = 0.0, .gamma = 0.5}.fit(b.x.view(), view_of(y));
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->iterations_run, 7u);
  // The comparison is exact, so the sparse code has to add its terms in an order that rounds like
  // the reference. With a tolerance of zero the fit ran all seven steps, the same number as the
  // reference.
  EXPECT_EQ(fit->label_distribution, dense_propagation(b.x, y, 5, 0.5, 7, {0, 1}));
  EXPECT_EQ(fit->inferred_labels, b.y);
  EXPECT_EQ(*fit->predict(b.x.view()), b.y);
  auto spread = LabelSpreading{.n_neighbors = 5, .gamma = 0.5}.fit(b.x.view(), view_of(y));
  ASSERT_TRUE(spread);
  EXPECT_EQ(spread->inferred_labels, b.y);
  for (std::size_t i = 0; i < 60; ++i)
    EXPECT_NEAR(spread->label_distribution(i, 0) + spread->label_distribution(i, 1), 1.0, 1e-12);
  // Each of the 60 samples picks 5 neighbours and each pick is stored in at most two directions,
  // which bounds the entries at 600. Mutual picks share their entries and lower the count.
  LabelGraph g = knn_rbf_graph(b.x.view(), 5, 0.5);
  EXPECT_LE(g.columns.size(), 2u * 5u * 60u);
}

TEST(LabelPropagationTest, EdgeCases) {
  const Matrix x(4, 1, {0, 1, 2, 3});
  const std::vector<double> y{0, -1, 1, -1};
  EXPECT_TRUE(LabelPropagation{.n_neighbors = 1}.fit(x.view(), view_of(y)));
  // A sample is not its own neighbour, so four samples allow at most three neighbours.
  EXPECT_EQ(error_text(LabelPropagation{.n_neighbors = 4}.fit(x.view(), view_of(y))),
            "invalid parameter `n_neighbors`: must be < n_samples (4), got 4");
  EXPECT_EQ(error_text(LabelSpreading{.n_neighbors = 0}.fit(x.view(), view_of(y))),
            "invalid parameter `n_neighbors`: must be >= 1");
  EXPECT_EQ(error_text(LabelSpreading{.n_neighbors = 1, .alpha = 1.5}.fit(x.view(), view_of(y))),
            "invalid parameter `alpha`: must be in [0, 1]");
  // A label need not be exactly -1 to count as missing: -3.7 is unlabelled too, which leaves no
  // labelled sample here.
  EXPECT_EQ(error_text(LabelPropagation{.n_neighbors = 1}.fit(x.view(), view_of({-1, -1, -3.7, -1}))),
            "invalid input: no labeled samples found (all y == -1)");
  // -0.5 and NaN are class 0.
  auto zero = LabelPropagation{.n_neighbors = 1}.fit(
      x.view(), view_of({-0.5, std::numeric_limits<double>::quiet_NaN(), 2, -1}));
  EXPECT_EQ(zero->classes, (std::vector<std::int64_t>{0, 2}));
  // max_iter 0: the initial distribution.
  auto none = LabelSpreading{.n_neighbors = 1, .max_iter = 0}.fit(x.view(), view_of(y));
  EXPECT_EQ(none->iterations_run, 0u);
  // Samples 0 and 2 are one-hot for classes 0 and 1, and the two unlabelled rows still hold the
  // even split.
  EXPECT_EQ(none->label_distribution, Matrix(4, 2, {1, 0, 0.5, 0.5, 0, 1, 0.5, 0.5}));
  // alpha 0: the first iteration reproduces Y0 and stops.
  auto still = LabelSpreading{.n_neighbors = 1, .alpha = 0.0}.fit(x.view(), view_of(y));
  EXPECT_EQ(still->iterations_run, 1u);
  // Far-apart samples: every weight underflows; unlabelled rows go to the largest class.
  const Matrix far(4, 1, {0, 10, 20, 30});
  auto lost = LabelPropagation{.n_neighbors = 1}.fit(far.view(), view_of(y));
  EXPECT_EQ(lost->inferred_labels, (std::vector<double>{0, 1, 1, 1}));
  // A query far from all samples also has no usable weight and falls to the largest class, like
  // the unlabelled rows above.
  EXPECT_EQ(*lost->predict(Matrix(1, 1, {500}).view()), (std::vector<double>{1.0}));
  EXPECT_EQ(error_text(lost->predict(Matrix(1, 2).view())), "dimension mismatch: expected 1 features, got 2 features");
}

TEST(LabelPropagationTest, ResultsDoNotDependOnThreads) {
  const misc_testing::Blobs b = misc_testing::blobs(400, 3, 3, 41, 2.0);
  std::vector<double> y = b.y;
  // Keeps 80 of the 400 labels, so most rows depend on the iterated averages, where a sum that
  // varied with the thread count would show.
  for (std::size_t i = 0; i < y.size(); ++i)
    if (i % 5 != 0) y[i] = -1.0;
  FittedLabelPropagation one, eight;
  parallel::run_with_threads(1, [&] { one = *LabelSpreading{.gamma = 0.1}.fit(b.x.view(), view_of(y)); });
  parallel::run_with_threads(8, [&] { eight = *LabelSpreading{.gamma = 0.1}.fit(b.x.view(), view_of(y)); });
  EXPECT_EQ(one.label_distribution, eight.label_distribution);
  EXPECT_EQ(*one.predict(b.x.view()), *eight.predict(b.x.view()));
}

}  // namespace
}  // namespace rudivir::ml
