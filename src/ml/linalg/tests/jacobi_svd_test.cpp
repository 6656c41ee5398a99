#include "ml/linalg/internal/jacobi_svd.h"

#include <gtest/gtest.h>

#include <Eigen/SVD>

#include <cstring>
#include <limits>
#include <random>

namespace rudivir::ml::internal {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;

bool same_bits(const MatrixXd& a, const MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0;
}

MatrixXd sample(Index rows, Index cols, int variant, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  MatrixXd m(rows, cols);
  for (Index i = 0; i < m.size(); ++i) m.data()[i] = normal(gen);
  switch (variant) {
    case 1:  // rank deficient: a repeated and a zero column
      if (cols > 2) {
        m.col(1) = m.col(0);
        m.col(2).setZero();
      }
      break;
    case 2:  // widely spread scales
      for (Index j = 0; j < cols; ++j) m.col(j) *= std::pow(10.0, static_cast<double>(j % 5) * 3.0 - 6.0);
      break;
    case 3:  // all zero, where no rotation is made and no value is kept
      m.setZero();
      break;
    case 4:  // upper triangular with negative entries, as a QR factor
      m = m.triangularView<Eigen::Upper>();
      m.diagonal() = -m.diagonal().cwiseAbs();
      break;
    default:
      break;
  }
  return m;
}

TEST(JacobiSvdTest, GivesTheBitsOfEigensSvd) {
  // Every width Eigen's divide and conquer hands to Jacobi rotations, square
  // and taller (the column-pivoting reduction first), with repeated, zero and
  // widely scaled columns.
  for (Index n = 1; n < kJacobiColumns; ++n) {
    for (Index m : {n, n + 1, 2 * n - 1 + (n == 1 ? 1 : 0), 2 * n + 3}) {
      for (int variant = 0; variant < 5; ++variant) {
        const MatrixXd a = sample(m, n, variant, static_cast<unsigned>(31 * n + m));
        const auto got = small_jacobi_svd(a);
        ASSERT_TRUE(got.has_value()) << m << "x" << n;
        Eigen::BDCSVD<MatrixXd> want(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
        EXPECT_TRUE(same_bits(got->u, want.matrixU())) << m << "x" << n << " variant " << variant;
        EXPECT_TRUE(same_bits(got->v, want.matrixV())) << m << "x" << n << " variant " << variant;
        EXPECT_TRUE(same_bits(got->s, want.singularValues())) << m << "x" << n << " variant " << variant;
      }
    }
  }
}

TEST(JacobiSvdTest, LeavesOtherMatricesToTheCaller) {
  EXPECT_FALSE(small_jacobi_svd(MatrixXd::Ones(20, kJacobiColumns)).has_value());
  EXPECT_FALSE(small_jacobi_svd(MatrixXd::Ones(3, 4)).has_value());
  EXPECT_FALSE(small_jacobi_svd(MatrixXd(5, 0)).has_value());
  MatrixXd a = MatrixXd::Ones(6, 3);
  a(2, 1) = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(small_jacobi_svd(a).has_value());
}

}  // namespace
}  // namespace rudivir::ml::internal
