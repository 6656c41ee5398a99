// Householder QR of a tall matrix by row blocks (TSQR): each block is factored on
// the pool, then the stacked triangular factors once more. The blocks depend on
// the matrix's shape only, so the result never depends on the thread count.
#pragma once

#include <Eigen/Core>
#include <Eigen/QR>

#include <optional>
#include <type_traits>
#include <vector>

#include "ml/linalg/internal/panel_qr.h"
#include "ml/linalg/internal/split_blas.h"

namespace rudivir::ml::internal {

class TallQr {
 public:
  // Null when the matrix is too short to split into at least two blocks.
  static std::optional<TallQr> factor(const Eigen::MatrixXd& a);
  // The same with at most `max_blocks` blocks of at least `min_rows_per_column`
  // rows per column each: more, smaller blocks run more of the work in parallel
  // at the price of a taller stacked factor. Null as well when the matrix is too
  // small for the pool to pay: one factorisation of the whole is then faster.
  static std::optional<TallQr> factor_in_blocks(const Eigen::MatrixXd& a, Eigen::Index max_blocks,
                                                Eigen::Index min_rows_per_column);

  // The n×n triangular factor.
  Eigen::MatrixXd r() const;
  // Q·C for an n×c matrix C (m×c).
  Eigen::MatrixXd q_times(const Eigen::MatrixXd& c) const;
  // The first n rows of Qᵀ·B for an m×c matrix B.
  Eigen::MatrixXd q_transpose_times(const Eigen::MatrixXd& b) const;

 private:
  TallQr() = default;
  static std::optional<TallQr> factor_rows(const Eigen::MatrixXd& a, Eigen::Index per_block);

  // Each block's factorisation: with the BLAS work split, the panel form, whose
  // bulk is matrix products; else Eigen's own.
  using BlockQr = std::conditional_t<kSplitBlas, PanelQr, Eigen::HouseholderQR<Eigen::MatrixXd>>;

  Eigen::Index rows_ = 0;
  Eigen::Index cols_ = 0;
  std::vector<Eigen::Index> starts_;  // one per block, then the row count
  std::vector<BlockQr> blocks_;
  BlockQr top_;  // of the stacked block factors
};

}  // namespace rudivir::ml::internal
