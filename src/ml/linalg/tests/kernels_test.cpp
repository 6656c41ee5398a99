/*
 * Checks the kernel functions against values worked out by hand or by plain loops, then checks
 * that threading leaves them unchanged. Small matrices pin down formulas, cancellation, empty
 * shapes and width errors. A larger seeded pair is then run under several thread counts and
 * compared exactly, and its strided operand is also compared with a contiguous copy. The tests
 * share no state, so they can run in any order.
 */
#include "ml/linalg/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <limits>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/linalg/tests/test_matrices.h"

namespace rudivir::ml {
namespace {

using testing::random_matrix;

TEST(KernelsTest, DistancesMatchExplicitDifferencesAndNeverGoNaN) {
  const Matrix x = random_matrix(70, 5, 1);
  const Matrix y = random_matrix(9, 5, 2);
  auto d = euclidean_distances(x.view(), y.view());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->rows, 70u);
  ASSERT_EQ(d->cols, 9u);
  for (std::size_t i = 0; i < 70; ++i)
    for (std::size_t j = 0; j < 9; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < 5; ++k) s += (x(i, k) - y(j, k)) * (x(i, k) - y(j, k));
      EXPECT_NEAR((*d)(i, j), std::sqrt(s), 1e-12);
    }
  // Equal large rows: cancellation would give a small negative square.
  const Matrix same(2, 3, MatrixStorage{1e8 + 0.1, 3e7 + 0.7, 1.3, 1e8 + 0.1, 3e7 + 0.7, 1.3});
  // At 1e8 the squares are near 1e16, where neighbouring doubles lie 2 apart, so norms minus twice
  // the dot product need not cancel to exactly zero.
  auto self = euclidean_distances(same.view(), same.view());
  ASSERT_TRUE(self);
  for (double v : self->data) {
    EXPECT_FALSE(std::isnan(v));
    EXPECT_GE(v, 0.0);
  }
  // Kept as designed: a NaN square clamps to 0.
  const Matrix with_nan(1, 1, MatrixStorage{std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(euclidean_distances(with_nan.view(), with_nan.view())->data, std::vector<double>{0.0});
}

TEST(KernelsTest, RbfAndPolynomialValues) {
  const Matrix a(2, 2, MatrixStorage{0, 0, 1, 0});
  auto ones = rbf_kernel(a.view(), a.view(), 0.0);
  ASSERT_TRUE(ones);
  EXPECT_EQ(ones->data, (std::vector<double>{1, 1, 1, 1}));
  // The two rows are a squared distance of 1 apart, so gamma 2 gives exp(-2·1) off the diagonal
  // and exp(0) = 1 on it.
  auto rbf = rbf_kernel(a.view(), a.view(), 2.0);
  EXPECT_DOUBLE_EQ((*rbf)(0, 1), std::exp(-2.0));
  EXPECT_EQ((*rbf)(1, 1), 1.0);

  const Matrix p(1, 2, MatrixStorage{1, 2});
  const Matrix q(1, 2, MatrixStorage{3, 4});
  // The arguments after the views are degree, gamma and the added constant: p·q = 3 + 8 = 11, then
  // (0.5·11 + 1)² = 6.5² = 42.25.
  EXPECT_EQ(polynomial_kernel(p.view(), q.view(), 2, 0.5, 1.0)->data, std::vector<double>{42.25});
  EXPECT_EQ(polynomial_kernel(p.view(), q.view(), 1, 1.0, 0.0)->data, std::vector<double>{11});
  EXPECT_EQ(polynomial_kernel(p.view(), q.view(), 0, 1.0, 0.0)->data, std::vector<double>{1});
  EXPECT_DOUBLE_EQ(polynomial_kernel(p.view(), q.view(), -2, 1.0, 0.0)->data[0], 1.0 / 121.0);
  EXPECT_DOUBLE_EQ(polynomial_kernel(p.view(), q.view(), 7, 0.1, 0.5)->data[0], std::pow(1.6, 7));
}

TEST(KernelsTest, RowNormsAndWidthMismatch) {
  // Rows without columns still count: each gives the empty sum, 0.
  EXPECT_EQ(row_norms_squared(Matrix(3, 0).view()), (std::vector<double>{0, 0, 0}));
  const Matrix x(2, 2, MatrixStorage{3, 4, 1, -1});
  EXPECT_EQ(row_norms_squared(x.view()), (std::vector<double>{25, 2}));
  // Both matrices have two rows, so only the column counts, 2 against 3, can cause this error.
  auto mismatch = rbf_kernel(x.view(), Matrix(2, 3).view(), 1.0);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "dimension mismatch: expected 2 features, got 3 features");
  EXPECT_FALSE(euclidean_distances(x.view(), Matrix(1, 1).view()));
  EXPECT_FALSE(polynomial_kernel(x.view(), Matrix(1, 1).view(), 2, 1, 1));
  // Zero rows with a matching width is valid input and succeeds with an empty result.
  EXPECT_EQ(euclidean_distances(Matrix(0, 2).view(), x.view())->rows, 0u);
}

TEST(KernelsTest, SameBitsWithOneTwoAndEightThreads) {
  // Enough rows for several blocks of the product and of the row norms, a last
  // block of each cut short, and a strided Y (read through a copy).
  const Matrix x = random_matrix(9001, 7, 3);
  const Matrix yt = random_matrix(7, 130, 4);
  const MatrixView y = yt.view().transposed();
  using Kernel = std::expected<Matrix, MlError> (*)(MatrixView, MatrixView);
  // The lambdas capture nothing, so they convert to plain function pointers, with each kernel's
  // parameters fixed inside.
  const Kernel kernels[] = {
      [](MatrixView a, MatrixView b) { return rbf_kernel(a, b, 0.3); },
      [](MatrixView a, MatrixView b) { return euclidean_distances(a, b); },
      [](MatrixView a, MatrixView b) { return polynomial_kernel(a, b, 3, 0.2, 1.0); },
  };
  for (const Kernel kernel : kernels) {
    Matrix one, two, eight;
    parallel::run_with_threads(1, [&] { one = *kernel(x.view(), y); });
    parallel::run_with_threads(2, [&] { two = *kernel(x.view(), y); });
    parallel::run_with_threads(8, [&] { eight = *kernel(x.view(), y); });
    ASSERT_EQ(one.rows, 9001u);
    ASSERT_EQ(one.cols, 130u);
    // Equality is exact because floating-point sums depend on their order: work split differently
    // by thread count could pass a tolerance yet fail here.
    EXPECT_EQ(one, two);
    EXPECT_EQ(one, eight);
    // Every element written: the uninitialised result is all kernel values.
    EXPECT_TRUE(std::all_of(one.data.begin(), one.data.end(), [](double v) { return std::isfinite(v); }));
  }
  // The same values through the contiguous and the strided path.
  const Matrix y_rows = Matrix::copy_of(y);
  const Matrix strided = *rbf_kernel(x.view(), y, 0.3);
  const Matrix contiguous = *rbf_kernel(x.view(), y_rows.view(), 0.3);
  for (std::size_t k = 0; k < strided.data.size(); ++k) EXPECT_NEAR(strided.data[k], contiguous.data[k], 1e-14);
  const std::vector<double> norms = row_norms_squared(x.view());
  // The stride samples ten rows, 0 to 8973, spread over the whole range.
  for (std::size_t i = 0; i < x.rows; i += 997) {
    double s = 0.0;
    for (std::size_t j = 0; j < x.cols; ++j) s += x(i, j) * x(i, j);
    EXPECT_EQ(norms[i], s);
  }
}

}  // namespace
}  // namespace rudivir::ml
