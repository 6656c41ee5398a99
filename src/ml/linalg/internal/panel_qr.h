// Blocked Householder QR whose work spreads over the pool by columns: each panel
// of columns is factored on the caller (recursively, so most of it is matrix
// products), then the panel's block reflector I − V·T·Vᵀ is applied to the
// trailing columns in fixed column blocks, one task each. Applying Q or Qᵀ to a
// matrix splits its columns the same way. For the matrices row blocks cannot
// split (fewer than two blocks of rows), where the factorisation would otherwise
// run as one call on one core.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace rudivir::ml::internal {

class PanelQr {
 public:
  PanelQr() = default;

  // Null unless the build splits its BLAS work (split_blas.h) and the matrix, with
  // at least as many rows as columns, is large enough for the pool to pay.
  static std::optional<PanelQr> factor(const Eigen::MatrixXd& a);
  // The same factorisation of any matrix with at least as many rows as columns,
  // on the calling thread (for blocks that are pool tasks already).
  static PanelQr factor_here(const Eigen::Ref<const Eigen::MatrixXd>& a);
  // The same, factoring `a` where it lies.
  static PanelQr factor_here(Eigen::MatrixXd&& a);

  // The n×n triangular factor.
  Eigen::MatrixXd r() const;
  // Q·C for an n×c matrix C (m×c).
  Eigen::MatrixXd q_times(const Eigen::MatrixXd& c) const;
  // The first n rows of Qᵀ·B for an m×c matrix B.
  Eigen::MatrixXd q_transpose_times(const Eigen::MatrixXd& b) const;
  // c ← Q·c, or Qᵀ·c with `transpose`, for c of m rows, on the calling thread.
  void apply_here(Eigen::Ref<Eigen::MatrixXd> c, bool transpose) const;
  // The first n columns of Q (m×n, orthonormal), on the calling thread. Each
  // panel's reflector meets its own columns while they still hold the identity,
  // so those are written from V and T directly, and only the columns to their
  // right are multiplied.
  Eigen::MatrixXd thin_q() const;

 private:
  void compute(bool on_pool);
  // Applies every panel's reflector to the columns of c (m rows), in place.
  void apply(Eigen::MatrixXd& c, bool transpose) const;

  Eigen::MatrixXd qr_;               // R on and above the diagonal, the reflectors below
  std::vector<Eigen::MatrixXd> t_;   // each panel's triangular factor T
};

}  // namespace rudivir::ml::internal
