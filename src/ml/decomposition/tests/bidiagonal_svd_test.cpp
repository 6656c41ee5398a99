/*
 * Compares right_svd, which returns the singular values and right singular vectors of a matrix,
 * with Eigen's BDCSVD. A table of named matrices, from random to rank-deficient, extreme in scale
 * and empty, runs through the same checks of values and orthogonality. A second test compares the
 * vectors themselves for one random matrix.
 */
#include "ml/linalg/internal/bidiagonal_svd.h"

#include <gtest/gtest.h>

#include <Eigen/SVD>

#include <cmath>
#include <string>
#include <vector>

#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

using internal::right_svd;

Eigen::MatrixXd normal_matrix(Eigen::Index rows, Eigen::Index cols, std::uint64_t seed) {
  ChaChaRng rng = seeded_rng(seed);
  Eigen::MatrixXd m(rows, cols);
  for (Eigen::Index j = 0; j < cols; ++j)
    for (Eigen::Index i = 0; i < rows; ++i) m(i, j) = standard_normal(rng);
  return m;
}

struct Case {
  std::string name;
  Eigen::MatrixXd a;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"square", normal_matrix(60, 60, 1)});
  out.push_back({"tall", normal_matrix(90, 13, 2)});
  Eigen::MatrixXd graded = normal_matrix(40, 40, 3);
  // Column j is scaled by 10^(-0.3·j), down to 10^-11.7 for column 39, so the columns span nearly
  // twelve orders of magnitude.
  for (Eigen::Index j = 0; j < 40; ++j) graded.col(j) *= std::pow(10.0, -0.3 * static_cast<double>(j));
  out.push_back({"graded", graded});
  // Zero and repeated columns: zero singular values, found through zero
  // diagonal entries of the bidiagonal.
  Eigen::MatrixXd deficient = normal_matrix(50, 30, 4);
  deficient.col(3).setZero();
  deficient.col(7) = deficient.col(5);
  deficient.col(29).setZero();
  out.push_back({"deficient", deficient});
  Eigen::MatrixXd triangular = normal_matrix(25, 25, 5).triangularView<Eigen::Upper>();
  // In an upper triangular matrix the last row holds just its diagonal entry, so clearing it puts
  // a zero at the end of the diagonal.
  triangular.row(24).setZero();
  out.push_back({"triangular, last row zero", triangular});
  Eigen::MatrixXd repeated = Eigen::MatrixXd::Zero(6, 6);
  // The singular values are the absolute values in descending order: 3, 2, 2, 2, 1e-300, 0. The
  // signs have to go into the vectors.
  repeated.diagonal() << 2.0, -3.0, 2.0, 0.0, -2.0, 1e-300;
  out.push_back({"signed repeated diagonal", repeated});
  out.push_back({"zero", Eigen::MatrixXd::Zero(5, 4)});
  out.push_back({"identity", Eigen::MatrixXd::Identity(7, 7)});
  // Squaring entries near 1e300 overflows, and near 1e-300 it underflows to zero, so these two
  // cases catch unscaled sums of squares.
  out.push_back({"huge", normal_matrix(12, 12, 6) * 1e300});
  out.push_back({"tiny", normal_matrix(12, 12, 7) * 1e-300});
  Eigen::MatrixXd column(3, 1);
  column << 1.0, 2.0, -2.0;
  out.push_back({"one column", column});
  out.push_back({"no columns", Eigen::MatrixXd(3, 0)});
  return out;
}

// Values against the general SVD, V orthonormal, and A·V with columns of norm
// s_i and orthogonal (so A = (A·V)·Vᵀ is an SVD).
TEST(BidiagonalSvdTest, AgreesWithTheGeneralSvd) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto svd = right_svd(c.a);
    ASSERT_TRUE(svd.has_value());
    const Eigen::Index n = c.a.cols();
    ASSERT_EQ(svd->s.size(), n);
    ASSERT_EQ(svd->v.rows(), n);
    ASSERT_EQ(svd->v.cols(), n);
    // Without columns there is no first singular value to read below.
    if (n == 0) continue;
    const Eigen::BDCSVD<Eigen::MatrixXd> general(c.a);
    const double top = general.singularValues()(0);
    // Dividing by the largest value makes the tolerances relative; the zero matrix uses 1 to avoid
    // 0/0.
    const double scale = top > 0.0 ? top : 1.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      EXPECT_GE(svd->s(i), 0.0);
      if (i > 0) {
        EXPECT_LE(svd->s(i), svd->s(i - 1));
      }
      EXPECT_NEAR(svd->s(i) / scale, general.singularValues()(i) / scale, 1e-13) << i;
    }
    const Eigen::MatrixXd gram = svd->v.transpose() * svd->v;
    EXPECT_LT((gram - Eigen::MatrixXd::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-13);
    // A is scaled before the products, since the cross products of the huge case would otherwise
    // overflow.
    const Eigen::MatrixXd av = (c.a / scale) * svd->v;
    const Eigen::MatrixXd cross = av.transpose() * av;
    for (Eigen::Index i = 0; i < n; ++i)
      for (Eigen::Index j = 0; j < n; ++j) {
        const double expected = i == j ? (svd->s(i) / scale) * (svd->s(i) / scale) : 0.0;
        EXPECT_NEAR(cross(i, j), expected, 1e-13) << i << "," << j;
      }
  }
}

TEST(BidiagonalSvdTest, VectorsOfDistinctValuesMatchUpToSign) {
  const Eigen::MatrixXd a = normal_matrix(70, 20, 8);
  const auto svd = *right_svd(a);
  const Eigen::BDCSVD<Eigen::MatrixXd> general(a, Eigen::ComputeThinV);
  // A right singular vector of a distinct value is fixed up to its sign, so the absolute dot
  // product of two unit vectors must be 1.
  for (Eigen::Index i = 0; i < 20; ++i)
    EXPECT_NEAR(std::abs(svd.v.col(i).dot(general.matrixV().col(i))), 1.0, 1e-12) << i;
}

}  // namespace
}  // namespace rudivir::ml
