#include "ml/linalg/internal/ordered_product.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/QR>

#include <cstring>
#include <random>
#include <vector>

namespace rudivir::ml::internal {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;

MatrixXd random_matrix(Index rows, Index cols, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  MatrixXd m(rows, cols);
  for (Index j = 0; j < cols; ++j)
    for (Index i = 0; i < rows; ++i) m(i, j) = normal(gen);
  return m;
}

bool same_bits(const MatrixXd& a, const MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0;
}

TEST(OrderedProductTest, GivesEigensBitsAtEveryShape) {
  // Row and column counts that leave pairs and single rows after the groups of
  // four, depths below and above the eight a kernel step takes, products large
  // enough to be cut into depth, row and column blocks, and the shapes Eigen
  // sends elsewhere (coefficient sums, one row or column), a deep product of
  // twenty rows with an odd column count. Operands are blocks of
  // larger matrices, so their strides are not their sizes.
  struct Shape {
    Index rows, cols, depth;
  };
  const Shape shapes[] = {{1000, 12, 20}, {20, 12, 1000}, {12, 20, 1000}, {1000, 2, 12}, {6, 6, 16},  {7, 7, 17},
                          {10, 9, 33},    {3, 3, 8},      {5, 6, 3},      {1, 9, 30},   {9, 1, 30},  {13, 5, 7},
                          {2000, 30, 3000}, {50, 700, 600}, {301, 203, 9}, {20, 7, 300}};
  for (const Shape& s : shapes) {
    for (bool transposed : {false, true}) {
      const MatrixXd big_a = transposed ? random_matrix(s.depth + 3, s.rows + 2, 1) : random_matrix(s.rows + 3, s.depth + 2, 1);
      const MatrixXd big_b = random_matrix(s.depth + 1, s.cols + 1, 2);
      const auto a = transposed ? big_a.block(1, 2, s.depth, s.rows) : big_a.block(1, 2, s.rows, s.depth);
      const auto b = big_b.block(1, 0, s.depth, s.cols);
      MatrixXd want(s.rows, s.cols), got_big = MatrixXd::Constant(s.rows + 2, s.cols, 7.0);
      if (transposed)
        want.noalias() = a.transpose() * b;
      else
        want.noalias() = a * b;
      ordered_assign(got_big.middleRows(1, s.rows), a, transposed, b);
      const MatrixXd got = got_big.middleRows(1, s.rows);
      EXPECT_TRUE(same_bits(got, want)) << s.rows << "x" << s.cols << " over " << s.depth << (transposed ? " (Aᵀ)" : "");
      EXPECT_TRUE((got_big.row(0).array() == 7.0).all() && (got_big.row(s.rows + 1).array() == 7.0).all());
      if (!transposed) {
        // A zero row's sums are +0, negated to −0 as Eigen's negation of its product.
        MatrixXd zeroed = a;
        zeroed.row(0).setZero();
        MatrixXd want_negated(s.rows, s.cols), got_negated = MatrixXd::Constant(s.rows, s.cols, 7.0);
        want_negated.noalias() = zeroed * b;
        want_negated = -want_negated;
        ordered_assign_negated(got_negated, zeroed, b);
        EXPECT_TRUE(same_bits(got_negated, want_negated)) << s.rows << "x" << s.cols << " over " << s.depth << " negated";
      }
    }
  }
}

TEST(OrderedProductTest, HouseholderStepsGiveEigensBits) {
  // Panels as the blocked QR factors them (tall, up to its leaf width) and a
  // square one; odd and even column heights, so the matrix-vector sums end with
  // and without a last odd term; a zero column (no reflection), a column that is
  // zero below its first entry, and a zero second column (no reflection in the
  // step that follows a reflection); short panels, whose steps leave each
  // remainder of rows after their groups of four, and panels wider than one
  // pass of columns; the panel a block of a larger matrix.
  struct Shape {
    Index rows, cols;
  };
  const Shape shapes[] = {{1000, 12}, {999, 16}, {37, 9}, {8, 8},  {5, 3},  {2, 1},
                          {1, 1},     {300, 2},  {64, 13}, {4, 9}, {3, 12}, {17, 17},
                          {6, 5},     {7, 4},    {9, 6},   {10, 14}, {23, 15}};
  for (const Shape& s : shapes) {
    for (int variant = 0; variant < 4; ++variant) {
      MatrixXd big = random_matrix(s.rows + 3, s.cols + 2, 7);
      if (variant == 1) big.col(1).setZero();
      if (variant == 2 && s.rows > 1) big.col(1).segment(2, s.rows - 1).setZero();
      if (variant == 3 && s.cols > 1) big.col(2).setZero();
      MatrixXd want = big, got = big;
      Eigen::VectorXd want_h(std::min(s.rows, s.cols)), got_h(want_h.size());
      std::vector<double> want_temp(static_cast<std::size_t>(s.cols) + 1), got_temp(want_temp.size());
      auto want_block = want.block(1, 1, s.rows, s.cols);
      Eigen::internal::householder_qr_inplace_unblocked(want_block, want_h, want_temp.data());
      householder_in_place(got.block(1, 1, s.rows, s.cols), got_h, got_temp.data());
      EXPECT_TRUE(same_bits(got, want)) << s.rows << "x" << s.cols << " variant " << variant;
      EXPECT_EQ(std::memcmp(got_h.data(), want_h.data(), static_cast<std::size_t>(got_h.size()) * sizeof(double)), 0)
          << s.rows << "x" << s.cols << " variant " << variant;
    }
  }
}

TEST(OrderedProductTest, TriangularFactorGivesEigensBits) {
  // Widths up to the blocked QR's leaf (one and two triangular panels of eight),
  // heights from square to tall with odd and even counts below each panel, the
  // reflectors of a real factorisation (so some coefficients are 0) and a block
  // of a larger matrix; the factor itself a block of a larger one.
  const Index widths[] = {1, 2, 3, 7, 8, 9, 12, 15, 16};
  const Index heights[] = {0, 1, 2, 5, 10, 11, 988};
  for (Index w : widths) {
    for (Index extra : heights) {
      for (int variant = 0; variant < 2; ++variant) {
        const Index rows = w + extra;
        MatrixXd big = random_matrix(rows + 3, w + 2, 11);
        if (variant == 1 && w > 2) big.col(2).setZero();
        auto panel = big.block(1, 1, rows, w);
        Eigen::VectorXd h(w);
        std::vector<double> temp(static_cast<std::size_t>(w) + 1);
        householder_in_place(panel, h, temp.data());
        MatrixXd want = MatrixXd::Constant(w, w, 5.0), got_big = MatrixXd::Constant(w + 2, w + 1, 5.0);
        Eigen::internal::make_block_householder_triangular_factor(want, panel, h);
        householder_triangular_factor(got_big.block(1, 0, w, w), panel, h);
        const MatrixXd got = got_big.block(1, 0, w, w);
        EXPECT_TRUE(same_bits(got, want)) << rows << "x" << w << " variant " << variant;
        EXPECT_TRUE((got_big.row(0).array() == 5.0).all() && (got_big.row(w + 1).array() == 5.0).all());
      }
    }
  }
}

}  // namespace
}  // namespace rudivir::ml::internal
