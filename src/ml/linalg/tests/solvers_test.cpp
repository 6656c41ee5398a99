/*
 * Tests the LU solver, the pseudo-inverses, least squares, the SVD projection and coordinate
 * descent mostly through properties a right answer must have: small residuals, Moore-Penrose
 * identities, optimality conditions and a few cases worked by hand. Each test builds its own
 * inputs from fixed arguments, so the tests share no state and need no order. Where threads could
 * change the arithmetic, the same call runs with one and with eight threads and the results are
 * compared exactly. Failures come back as error values from the LU and coordinate-descent
 * routines, while the SVD-based ones answer non-finite input with NaN.
 */
#include "ml/linalg/solvers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/tests/test_matrices.h"

namespace rudivir::ml {
namespace {

using testing::expect_near;
using testing::product;
using testing::random_matrix;

TEST(LuSolveTest, PivotsAZeroLeadingEntryAway) {
  // A swaps the two unknowns, so (2, 3) must give (3, 2). Without a row exchange the first pivot
  // would be 0. No step rounds, which allows the exact comparisons.
  const Matrix a(2, 2, MatrixStorage{0, 1, 1, 0});
  const Matrix b(2, 1, MatrixStorage{2, 3});
  auto x = lu_solve(a.view(), b.view());
  ASSERT_TRUE(x) << x.error().to_string();
  EXPECT_EQ(*x, Matrix(2, 1, MatrixStorage{3, 2}));
  const std::vector<double> rhs = {2, 3};
  EXPECT_EQ(lu_solve(a.view(), VectorView::of(rhs)).value(), (std::vector<double>{3, 2}));

  const Matrix big = random_matrix(50, 50, 1);
  const Matrix many = random_matrix(50, 4, 2);
  auto solved = lu_solve(big.view(), many.view());
  ASSERT_TRUE(solved);
  // The solution is checked by multiplying back, A·X against B, so no reference solution is
  // needed.
  expect_near(product(big, *solved), many, 1e-9);
}

TEST(LuSolveTest, ZeroOrNonFinitePivotsFail) {
  // The second row is twice the first: with 2 as the pivot the factor is 0.5 and the last pivot is
  // 2 − 0.5·4, exactly 0, with no rounding to hide it.
  const Matrix singular(2, 2, MatrixStorage{1, 2, 2, 4});
  // The leading pivot, 1, is fine here, so the NaN is met only at the last one.
  const Matrix with_nan(2, 2, MatrixStorage{1, 0, 0, std::numeric_limits<double>::quiet_NaN()});
  const Matrix b(2, 1, MatrixStorage{1, 1});
  for (const Matrix* a : {&singular, &with_nan}) {
    auto x = lu_solve(a->view(), b.view());
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().kind(), MlError::Kind::LinearAlgebra);
    EXPECT_EQ(x.error().to_string(), "linear algebra error: LU factorisation failed: zero or non-finite pivot");
  }
  // Shape errors: first a matrix that is not square, then one of order 3 with a right-hand side of
  // two rows.
  EXPECT_FALSE(lu_solve(Matrix(2, 3).view(), b.view()));
  EXPECT_FALSE(lu_solve(Matrix(3, 3).view(), b.view()));
}

TEST(LuSolveTest, SolvesEveryOrderAroundTheVectorWidthAndTheSmallSystemLimit) {
  // Orders that leave 0-3 padding columns, and both sides of the order where the
  // solver changes; one and several right-hand sides; A read through a strided
  // (transposed) view as well as in place.
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 17u, 50u, 95u, 96u, 97u}) {
    const Matrix a = random_matrix(n, n, 100 + n);
    // Viewing the stored transpose as transposed yields A's values again, but with the row and
    // column strides exchanged.
    const Matrix at = testing::transpose(a);
    const Matrix b = random_matrix(n, 3, 200 + n);
    const auto many = lu_solve(a.view(), b.view());
    ASSERT_TRUE(many) << n;
    expect_near(product(a, *many), b, 1e-9);
    const auto strided = lu_solve(at.view().transposed(), b.view());
    ASSERT_TRUE(strided) << n;
    // Exact equality: the layout A is read through must not change a single bit of the solution.
    EXPECT_EQ(*strided, *many) << n;
    std::vector<double> rhs(n);
    // The single right-hand side is column 1 of B, so its solution can be held against the same
    // column of the solution for several.
    for (std::size_t i = 0; i < n; ++i) rhs[i] = b(i, 1);
    const auto one = lu_solve(a.view(), VectorView::of(rhs));
    ASSERT_TRUE(one) << n;
    for (std::size_t i = 0; i < n; ++i) {
      double row = 0.0;
      for (std::size_t j = 0; j < n; ++j) row += a(i, j) * (*one)[j];
      EXPECT_NEAR(row, rhs[i], 1e-9) << n << " row " << i;
      // Only closeness is asked here: unlike the strided case, one and several right-hand sides
      // need not round alike.
      EXPECT_NEAR((*one)[i], (*many)(i, 1), 1e-9) << n << " row " << i;
    }
  }
}

TEST(LuSolveTest, ANonFiniteEntryAnywhereOrALateZeroPivotFails) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::size_t n, row, col;
    double value;
  };
  // NaN and infinities first, last, below the first pivot and in late columns;
  // a zero column late in the elimination.
  for (const Case& c : {Case{7, 0, 0, nan}, Case{7, 6, 6, nan}, Case{7, 3, 1, nan}, Case{7, 1, 5, nan},
                        Case{7, 4, 0, inf}, Case{9, 2, 7, -inf}, Case{60, 59, 3, nan}, Case{60, 10, 58, inf}}) {
    Matrix a = random_matrix(c.n, c.n, 7 + c.n);
    // One entry of an otherwise finite matrix is overwritten. It has to surface in some pivot even
    // when it starts far from the diagonal, as elimination spreads it through the rows and columns
    // still to be reduced.
    a(c.row, c.col) = c.value;
    const Matrix b = random_matrix(c.n, 1, 8);
    const auto x = lu_solve(a.view(), b.view());
    ASSERT_FALSE(x) << c.n << " at " << c.row << "," << c.col;
    EXPECT_EQ(x.error().to_string(), "linear algebra error: LU factorisation failed: zero or non-finite pivot");
    std::vector<double> rhs(c.n, 1.0);
    // The overload for a single right-hand side must refuse the same matrices.
    EXPECT_FALSE(lu_solve(a.view(), VectorView::of(rhs))) << c.n << " at " << c.row << "," << c.col;
  }
  for (std::size_t n : {6u, 33u}) {
    Matrix singular = random_matrix(n, n, 3);
    // Elimination subtracts multiples of zeros from this column, so it stays exactly zero and the
    // failure comes at the last pivot but one, the fifth of six for n = 6.
    for (std::size_t i = 0; i < n; ++i) singular(i, n - 2) = 0.0;
    EXPECT_FALSE(lu_solve(singular.view(), random_matrix(n, 2, 4).view())) << n;
  }
}

TEST(LuSolveTest, LargeSystemsGiveTheSameBitsAtAnyThreadCountAndFailOnSingularOnes) {
  // 300 columns: five panels of 64 and a narrower last one in a build that
  // splits its products.
  const Matrix a = random_matrix(300, 300, 11);
  const Matrix b = random_matrix(300, 3, 12);
  Matrix one, eight;
  // Calling value() on a failed solve throws, so an error cannot pass as two equal empty matrices.
  parallel::run_with_threads(1, [&] { one = lu_solve(a.view(), b.view()).value(); });
  parallel::run_with_threads(8, [&] { eight = lu_solve(a.view(), b.view()).value(); });
  // Compared bit for bit in effect, with no tolerance: work split over threads must still add its
  // terms in the same order.
  EXPECT_EQ(one, eight);
  expect_near(product(a, one), b, 1e-9);
  // A zero column leaves an exactly zero pivot in a late panel.
  Matrix singular = a;
  for (std::size_t i = 0; i < 300; ++i) singular(i, 250) = 0.0;
  auto x = lu_solve(singular.view(), b.view());
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().kind(), MlError::Kind::LinearAlgebra);
}

TEST(PinvTest, SmallSingularValuesAreCutRelativeToTheLargest) {
  // 1e-16 is below both the absolute 1e-15 and eps·2·2, about 8.9e-16, so its place in the result
  // is 0 and not 1e16.
  const Matrix d(2, 2, MatrixStorage{2, 0, 0, 1e-16});
  EXPECT_EQ(pinv(d.view()), Matrix(2, 2, MatrixStorage{0.5, 0, 0, 0}));
  // 1e-13 is above the absolute 1e-15 but below eps·2·1e4: dropped.
  const Matrix relative(2, 2, MatrixStorage{1e4, 0, 0, 1e-13});
  EXPECT_EQ(pinv(relative.view()), Matrix(2, 2, MatrixStorage{1e-4, 0, 0, 0}));
  // A zero matrix has all its singular values cut, which leaves a zero result of the swapped
  // shape.
  EXPECT_EQ(pinv(Matrix(3, 2).view()), Matrix(2, 3));
}

TEST(PinvTest, MoorePenroseConditionsOnARankDeficientMatrix) {
  // 8×5 of rank 3.
  const Matrix a = product(random_matrix(8, 3, 3), random_matrix(3, 5, 4));
  // Two of the five singular values are only rounding noise. Inverting them instead of cutting
  // them would fill P with huge entries.
  const Matrix p = pinv(a.view());
  ASSERT_EQ(p.rows, 5u);
  ASSERT_EQ(p.cols, 8u);
  // With rank 3 neither A·P nor P·A is the identity, so the identities A·P·A = A and P·A·P = P are
  // checked instead.
  expect_near(product(product(a, p), a), a, 1e-10);
  expect_near(product(product(p, a), p), p, 1e-10);
}

TEST(PinvTest, SymmetricFormAgreesWithTheGeneralOne) {
  const Matrix b = random_matrix(6, 3, 7);
  Matrix low_rank(6, 6);  // B·Bᵀ: positive semi-definite of rank 3
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j)
      for (std::size_t k = 0; k < 3; ++k) low_rank(i, j) += b(i, k) * b(j, k);
  // The columns are not centred; the sum is still symmetric and positive semi-definite, which is
  // what the comparison needs. The divisor is 40 − 1.
  const Matrix c = random_matrix(40, 20, 8);
  Matrix covariance(20, 20);
  for (std::size_t i = 0; i < 20; ++i)
    for (std::size_t j = 0; j < 20; ++j)
      for (std::size_t r = 0; r < 40; ++r) covariance(i, j) += c(r, i) * c(r, j) / 39.0;
  // Each case stresses the cut-off differently. The indefinite matrix has a negative eigenvalue,
  // which must be kept for its size: its singular value is the absolute value. The equal columns
  // and the rank 3 product have eigenvalues that are zero up to rounding and must be dropped.
  const struct {
    const char* name;
    Matrix a;
  } cases[] = {
      {"tiny eigenvalue", Matrix(2, 2, MatrixStorage{2, 0, 0, 1e-16})},
      {"relative cut-off", Matrix(2, 2, MatrixStorage{1e4, 0, 0, 1e-13})},
      {"indefinite", Matrix(3, 3, MatrixStorage{1, 2, 0, 2, -3, 1, 0, 1, 2})},
      {"two equal columns", Matrix(3, 3, MatrixStorage{2, 2, 1, 2, 2, 1, 1, 1, 3})},
      {"rank 3 of 6", low_rank},
      {"covariance 20", covariance},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both forms must keep and drop the same values. If one kept the 1e-16 of the first case and
    // the other cut it, the results would differ by 1e16.
    expect_near(pinv_symmetric(c.a.view()), pinv(c.a.view()), 1e-10);
  }
  // Inputs outside its reach get the general result.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Matrix with_nan(2, 2, MatrixStorage{1, nan, nan, 1});
  // NaN input gives NaN in every entry; the function returns a plain matrix, with no error to
  // inspect.
  for (double v : pinv_symmetric(with_nan.view()).data) EXPECT_TRUE(std::isnan(v));
  // A non-square matrix and an empty one are accepted as well, and the result has the transposed
  // shape.
  EXPECT_EQ(pinv_symmetric(Matrix(3, 2).view()), Matrix(2, 3));
  EXPECT_EQ(pinv_symmetric(Matrix(0, 0).view()), Matrix(0, 0));
}

TEST(LstsqTest, FullRankMatchesTheNormalEquationsAndRankDeficientIsMinimumNorm) {
  const Matrix a = random_matrix(30, 4, 5);
  const Matrix b = random_matrix(30, 2, 6);
  const Matrix x = lstsq(a.view(), b.view());
  // Aᵀ(A·X − B) = 0 at the least-squares solution.
  Matrix residual = product(a, x);
  // Turns A·X into A·X − B in place, the residual that must be orthogonal to every column of A.
  for (std::size_t i = 0; i < residual.data.size(); ++i) residual.data[i] -= b.data[i];
  expect_near(product(Matrix::copy_of(a.view().transposed()), residual), Matrix(4, 2), 1e-10);

  // Two equal columns: the minimum-norm solution splits the weight evenly.
  Matrix twin(3, 2, MatrixStorage{1, 1, 2, 2, 3, 3});
  const std::vector<double> y = {2, 4, 6};
  // Any weights with w0 + w1 = 2 fit y exactly. (1, 1) has squared norm 2, against 4 for (2, 0),
  // so it is the one expected.
  const std::vector<double> w = lstsq(twin.view(), VectorView::of(y));
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NEAR(w[0], 1.0, 1e-12);
  EXPECT_NEAR(w[1], 1.0, 1e-12);

  EXPECT_EQ(lstsq(Matrix(3, 2).view(), b.view().transposed().transposed()).rows, 2u);
  // For a zero A every X fits equally well, and the minimum-norm choice is zero. The shape is A's
  // columns by B's columns.
  EXPECT_EQ(lstsq(Matrix(4, 3).view(), Matrix(4, 2, 1.0).view()), Matrix(3, 2));
  Matrix bad = a;
  bad(0, 0) = std::numeric_limits<double>::infinity();
  // A single infinity makes the whole solution NaN, not just the entries it touches.
  for (double v : lstsq(bad.view(), b.view()).data) EXPECT_TRUE(std::isnan(v));
}

TEST(LstsqTest, TallSystemsSplitIntoRowBlocksStillSolveTheNormalEquations) {
  const Matrix a = random_matrix(10000, 4, 21);
  const Matrix b = random_matrix(10000, 2, 22);
  const Matrix x = lstsq(a.view(), b.view());
  Matrix residual = product(a, x);
  for (std::size_t i = 0; i < residual.data.size(); ++i) residual.data[i] -= b.data[i];
  // The bound is ten times wider than for the 30-row system, since each entry here sums 10000
  // products and gathers more rounding.
  expect_near(product(Matrix::copy_of(a.view().transposed()), residual), Matrix(4, 2), 1e-9);
  // Random columns make A of full column rank, so the solution is unique and the explicit
  // pseudo-inverse has to reach it too.
  expect_near(x, product(pinv(a.view()), b), 1e-12);
}

TEST(PinvTest, LargeMatricesGiveTheSameBitsAtAnyThreadCountAndSolveLstsq) {
  // Shapes whose pseudo-inverse product (and, for the first, QR) a build that
  // splits its products cuts into blocks.
  for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{700, 260}, {20000, 30}}) {
    const Matrix a = random_matrix(rows, cols, 41);
    const Matrix b = random_matrix(rows, 1, 42);
    Matrix p_one, p_eight, x_one, x_eight;
    // Both routines run inside the callback, so the thread count applies to each of them.
    parallel::run_with_threads(1, [&] {
      p_one = pinv(a.view());
      x_one = lstsq(a.view(), b.view());
    });
    parallel::run_with_threads(8, [&] {
      p_eight = pinv(a.view());
      x_eight = lstsq(a.view(), b.view());
    });
    EXPECT_EQ(p_one, p_eight);
    EXPECT_EQ(x_one, x_eight);
    // Shapes are settled before the products below, which index by them.
    ASSERT_EQ(p_one.rows, cols);
    ASSERT_EQ(p_one.cols, rows);
    // Full column rank: P·A = I, and lstsq is P·b.
    expect_near(product(p_one, a), testing::identity(cols), 1e-11);
    expect_near(x_one, product(p_one, b), 1e-11);
  }
}

TEST(SvdProjectionTest, GivesLstsqThroughTheSameCutOffForWideAndTallMatrices) {
  // Tall, tall with many rows, and wide. In the wide 3×5 case the system is underdetermined, so
  // lstsq's minimum-norm answer is the target.
  for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{6, 4}, {10000, 4}, {3, 5}}) {
    const Matrix a = random_matrix(rows, cols, 31);
    const Matrix b = random_matrix(rows, 1, 32);
    const VectorView bv{b.data.data(), rows, 1};
    const SvdProjection p = svd_project(a.view(), bv);
    // The projection is the thin form: min(rows, cols) values, so 3 for the 3×5 matrix, with one
    // coefficient and one row of vt for each.
    const std::size_t k = std::min(rows, cols);
    ASSERT_EQ(p.s.size(), k);
    ASSERT_EQ(p.c.size(), k);
    ASSERT_EQ(p.vt.rows, k);
    const std::vector<double> reference = svd(a.view()).s;
    for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(p.s[i], reference[i], 1e-9 * p.s[0]);
    // The caller applies the cut-off; p carries the values uncut, so the sum below must skip the
    // small ones before dividing by them.
    const double cutoff = singular_value_cutoff(p.s[0], rows, cols);
    // Rebuilds x as the sum of c_i / s_i times row i of vt. Singular vectors are fixed only up to
    // sign, so c and vt are not compared directly; in their product a flipped sign cancels.
    std::vector<double> x(cols, 0.0);
    for (std::size_t i = 0; i < k; ++i)
      if (p.s[i] > cutoff)
        for (std::size_t j = 0; j < cols; ++j) x[j] += p.vt(i, j) * p.c[i] / p.s[i];
    const std::vector<double> expected = lstsq(a.view(), bv);
    for (std::size_t j = 0; j < cols; ++j) EXPECT_NEAR(x[j], expected[j], 1e-10);
  }
  // With a largest value of 0 the relative part is 0 and the absolute floor of 1e-15 remains.
  EXPECT_EQ(singular_value_cutoff(0.0, 3, 3), 1e-15);
  // Here the relative part wins: eps times the larger dimension, 10, times 1e6 is about 2.2e-9.
  EXPECT_EQ(singular_value_cutoff(1e6, 10, 2), std::numeric_limits<double>::epsilon() * 10 * 1e6);
  Matrix bad(2, 2);
  bad(0, 1) = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> rhs{1, 2};
  // The NaN sits in A, not in the right-hand side, yet every coefficient must turn NaN.
  for (double v : svd_project(bad.view(), VectorView::of(rhs)).c) EXPECT_TRUE(std::isnan(v));
}

TEST(CoordinateDescentTest, AlphaZeroOnOrthonormalColumnsGivesLeastSquares) {
  // Columns e1 and e2 of R^3.
  const Matrix x(3, 2, MatrixStorage{1, 0, 0, 1, 0, 0});
  const std::vector<double> y = {3, -2, 5};
  // Without a penalty and with orthonormal columns each coefficient is simply x_j'·y, here 3 and
  // −2, whatever the order of the updates.
  auto result = coordinate_descent(x.view(), VectorView::of(y), 100, std::nullopt, 0.0, 0.5, 1e-12);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->coef, (std::vector<double>{3, -2}));
  EXPECT_TRUE(result->converged);
  // The history gains one objective per sweep.
  EXPECT_EQ(result->n_iter, result->objective_history.size());
  // The third row of X is zero, so y's 5 cannot be fitted and stays as the whole residual.
  EXPECT_DOUBLE_EQ(result->objective_history.back(), 0.5 * 25);
}

TEST(CoordinateDescentTest, LargeAlphaZeroesEveryCoefficientInOneSweep) {
  const Matrix x = random_matrix(20, 3, 7);
  const std::vector<double> y(20, 1.0);
  // A coefficient leaves zero only if |x_j'·y| exceeds the l1 weight, 1e6 here. None does, so the
  // first sweep moves nothing and that already counts as converged.
  auto result = coordinate_descent(x.view(), VectorView::of(y), 100, std::nullopt, 1e6, 1.0, 1e-4);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->coef, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(result->n_iter, 1u);
  EXPECT_TRUE(result->converged);
  // With all coefficients zero the objective is half of y'·y, 0.5·20.
  EXPECT_DOUBLE_EQ(result->objective_history[0], 10.0);
}

TEST(CoordinateDescentTest, SweepCapAndToleranceZero) {
  const Matrix x(2, 1, MatrixStorage{1, 1});
  const std::vector<double> y = {1, 2};
  // Five million sweeps are asked for, but the solver stops at a million. Tolerance 0 is never
  // met, even once the single coefficient has settled, so the result is reported as not converged.
  auto capped = coordinate_descent(x.view(), VectorView::of(y), 5'000'000, std::nullopt, 0.1, 0.5, 0.0);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->n_iter, 1'000'000u);
  EXPECT_FALSE(capped->converged);
  // With no sweeps allowed the starting coefficients come back unchanged. The temporary vector
  // behind the view lives until the end of this full expression, so it outlasts the call.
  auto none = coordinate_descent(x.view(), VectorView::of(y), 0, VectorView::of(std::vector<double>{0.25}), 0.1, 0.5, 1.0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->coef, std::vector<double>{0.25});
  EXPECT_EQ(none->n_iter, 0u);
  EXPECT_TRUE(none->objective_history.empty());
  EXPECT_FALSE(none->converged);
}

TEST(CoordinateDescentTest, ErrorsAndAZeroColumn) {
  // The first column is all zero, and the second is (1, 2), equal to y.
  const Matrix x(2, 2, MatrixStorage{0, 1, 0, 2});
  const std::vector<double> y = {1, 2};
  auto negative = coordinate_descent(x.view(), VectorView::of(y), 10, std::nullopt, -1.0, 0.5, 1e-4);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().to_string(), "invalid parameter `alpha`: must be >= 0");
  // Lasso with alpha 0 on an all-zero column would divide 0 by 0.
  auto zero_column = coordinate_descent(x.view(), VectorView::of(y), 50, std::nullopt, 0.0, 1.0, 1e-10);
  ASSERT_TRUE(zero_column);
  EXPECT_EQ(zero_column->coef[0], 0.0);
  // The other column is still fitted as usual: (1·1 + 2·2) / (1 + 4) = 1.
  EXPECT_NEAR(zero_column->coef[1], 1.0, 1e-12);
  for (double v : zero_column->objective_history) EXPECT_FALSE(std::isnan(v));
  // The view covers one element of y while X has two rows, so the call must fail.
  EXPECT_FALSE(coordinate_descent(x.view(), VectorView{y.data(), 1, 1}, 10, std::nullopt, 0.0, 0.5, 1e-4));
}

TEST(CoordinateDescentTest, ObjectiveNeverRisesAndWarmStartsContinue) {
  const Matrix x = random_matrix(50, 8, 9);
  const Matrix y = random_matrix(50, 1, 10);
  // Both penalties are active here: of alpha = 2, 0.7 goes to the l1 part and 0.3 to the squared
  // part.
  auto cold = coordinate_descent(x.view(), VectorView::of(y.data), 200, std::nullopt, 2.0, 0.7, 1e-12);
  ASSERT_TRUE(cold);
  for (std::size_t i = 1; i < cold->objective_history.size(); ++i)
    EXPECT_LE(cold->objective_history[i], cold->objective_history[i - 1] * (1 + 1e-14));
  // Starting from the coefficients just found leaves almost nothing to move, so two sweeps at most
  // are needed. A start that was ignored would take as many as the cold fit.
  auto warm = coordinate_descent(x.view(), VectorView::of(y.data), 200, VectorView::of(cold->coef), 2.0, 0.7, 1e-12);
  ASSERT_TRUE(warm);
  EXPECT_LE(warm->n_iter, 2u);
  for (std::size_t j = 0; j < 8; ++j) EXPECT_NEAR(warm->coef[j], cold->coef[j], 1e-10);
}

// Tall and wide enough that X'·X is summed on the pool, in more row blocks than
// it keeps partial sums: the fit meets the lasso optimality conditions, and its
// bits depend neither on the thread count nor on the input's layout.
TEST(CoordinateDescentTest, TallFitsAreOptimalAndTheSameWithAnyThreadsOrLayout) {
  const std::size_t n = 70000, p = 8;
  const Matrix x = random_matrix(n, p, 11);
  const Matrix noise = random_matrix(n, 1, 12);
  std::vector<double> y(n);
  // Only columns 0 and 2 carry signal; the rest should see little but noise.
  for (std::size_t i = 0; i < n; ++i) y[i] = 2 * x(i, 0) - x(i, 2) + 0.3 * noise.data[i];
  // The loss is summed over rows, so x_j'·y grows with n and alpha must grow with it to keep the
  // penalty's effect: here 0.05·70000 = 3500.
  const double alpha = 0.05 * static_cast<double>(n);
  auto fit = [&](MatrixView view) {
    auto result = coordinate_descent(view, VectorView::of(y), 1000, std::nullopt, alpha, 1.0, 1e-12);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns a
    // result.
    EXPECT_TRUE(result && result->converged);
    return *result;
  };
  CoordinateDescentResult one, eight;
  parallel::run_with_threads(1, [&] { one = fit(x.view()); });
  parallel::run_with_threads(8, [&] { eight = fit(x.view()); });
  EXPECT_EQ(one.coef, eight.coef);
  EXPECT_EQ(one.objective_history, eight.objective_history);
  // The same matrix stored by columns: entry (i, j) lies at j·n + i, so (2, 1) is element 70002.
  // The view below therefore steps by 1 between rows and by n between columns.
  std::vector<double> column_major(n * p);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) column_major[j * n + i] = x(i, j);
  CoordinateDescentResult transposed;
  parallel::run_with_threads(8, [&] {
    transposed = fit(MatrixView{column_major.data(), n, p, 1, static_cast<std::ptrdiff_t>(n)});
  });
  EXPECT_EQ(one.coef, transposed.coef);
  EXPECT_EQ(one.objective_history, transposed.objective_history);

  // x_j'·(y − X·w) is alpha·sign(w_j) where w_j moved and at most alpha in size elsewhere.
  for (std::size_t j = 0; j < p; ++j) {
    // g is x_j'·(y − X·w), with the residual recomputed from the data so that it does not rest on
    // sums kept by the solver.
    double g = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double r = y[i];
      for (std::size_t k = 0; k < p; ++k) r -= x(i, k) * one.coef[k];
      g += x(i, j) * r;
    }
    if (one.coef[j] != 0)
      EXPECT_NEAR(g, alpha * (one.coef[j] > 0 ? 1 : -1), 1e-6 * alpha) << j;
    else
      EXPECT_LE(std::abs(g), alpha * (1 + 1e-9)) << j;
  }
  // The signal columns must have survived the penalty; otherwise the loop above could pass on
  // coefficients that are all zero.
  EXPECT_NE(one.coef[0], 0.0);
  EXPECT_NE(one.coef[2], 0.0);
}

}  // namespace
// The last objective of the history is the objective of the returned
// coefficients, whether the sweeps read X (wide) or X'·X (tall), cold or warm.
TEST(CoordinateDescentTest, TheLastObjectiveIsThatOfTheReturnedCoefficients) {
  const struct {
    std::size_t n, p;
    bool warm;
  } cases[] = {{12, 6, false}, {12, 6, true}, {200, 5, false}, {200, 5, true}, {3000, 40, false}};
  for (const auto& c : cases) {
    const Matrix x = random_matrix(c.n, c.p, 21);
    const Matrix y = random_matrix(c.n, 1, 22);
    std::vector<double> start(c.p, 0.25);
    const double alpha = 0.02 * static_cast<double>(c.n), l1_ratio = 0.6;
    // Tolerance 0 forces exactly seven sweeps, converged or not. The last objective must therefore
    // belong to the coefficients as returned, not to those before the final sweep or to the
    // optimum.
    auto result = coordinate_descent(x.view(), VectorView::of(y.data), 7,
                                     c.warm ? std::optional<VectorView>(VectorView::of(start)) : std::nullopt, alpha,
                                     l1_ratio, 0.0);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->objective_history.size(), 7u);
    // The three sums are taken afresh from X, y and the returned coefficients, then combined into
    // half the squared residual plus the l1 and squared penalties.
    double rr = 0, l1 = 0, l2 = 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      double r = y.data[i];
      for (std::size_t j = 0; j < c.p; ++j) r -= x(i, j) * result->coef[j];
      rr += r * r;
    }
    for (double w : result->coef) {
      l1 += std::abs(w);
      l2 += w * w;
    }
    const double expected = 0.5 * rr + alpha * l1_ratio * l1 + 0.5 * alpha * (1 - l1_ratio) * l2;
    EXPECT_NEAR(result->objective_history.back(), expected, 1e-12 * expected) << c.n << "x" << c.p << " " << c.warm;
  }
}


}  // namespace rudivir::ml
