// Dense products that give, to the bit, what this build's Eigen product of the
// same operands gives, on four-wide vectors. Eigen's kernel here runs on two-wide
// vectors without fused multiply-adds; each entry's sum has an order fixed by
// where the entry falls in the kernel's blocks, and these products follow it, so
// the routines built on them keep their results while the small products of the
// randomized SVD run about twice as fast.
#pragma once

#include <Eigen/Core>

#include <optional>

namespace rudivir::ml::internal {

// Whether this build's Eigen products and matrix-vector products run on two-wide
// vectors without fused multiply-adds and no BLAS stands behind them: the
// routines whose order of sums the loops here follow.
#ifdef EIGEN_HAS_SINGLE_INSTRUCTION_MADD
inline constexpr bool kTwoWideKernels = false;
#elif defined(RUDIVIR_ML_OPENBLAS)
inline constexpr bool kTwoWideKernels = false;
#else
inline constexpr bool kTwoWideKernels = Eigen::internal::packet_traits<double>::size == 2;
#endif

// The blocks Eigen's product into a column-major rows × cols result over `depth`
// runs in: depth blocks of kc, row blocks of mc, column blocks of nc.
struct KernelBlocks {
  Eigen::Index kc = 0, mc = 0, nc = 0;
};

// Null unless such a product runs on the blocked kernel of two-wide vectors
// without fused multiply-adds, four rows by four columns at a time (not a BLAS,
// not the coefficient sums of the smallest products, not the matrix-vector
// routine of a single row or column). In each block the kernel sums an entry
// from +0 in order of the depth, except the rows [4⌊r/4⌋, 4⌊r/4⌋ + 2⌊(r mod 4)/2⌋)
// of an r-row block in the first 4⌊c/4⌋ columns of a c-column block: those sum
// their first 8⌊d/8⌋ terms of a d-deep block as two sums, of the even and of the
// odd terms, added before the rest. Each depth block's sum s is then added to the
// entry as s·alpha + entry.
std::optional<KernelBlocks> kernel_blocks(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth);

// A read-only operand: element (i, k) at data[i·row_stride + k·col_stride].
struct StridedOperand {
  const double* data;
  Eigen::Index row_stride, col_stride;
};

// c ← c + alpha·(A·B) in the kernel's order for `blocks`, c column-major (ldc
// apart), A rows × depth and B depth × cols.
void ordered_product(const KernelBlocks& blocks, StridedOperand a, StridedOperand b, double* c, Eigen::Index ldc,
                     Eigen::Index rows, Eigen::Index cols, Eigen::Index depth, double alpha);

// dst = A·B (Aᵀ·B with `transpose_a`) with the bits of Eigen's
// dst.noalias() = A·B.
void ordered_assign(Eigen::Ref<Eigen::MatrixXd> dst, const Eigen::Ref<const Eigen::MatrixXd>& a, bool transpose_a,
                    const Eigen::Ref<const Eigen::MatrixXd>& b);

// dst = −(A·B) with the bits of Eigen's dst.noalias() = A·B followed by
// dst = −dst, in one pass.
void ordered_assign_negated(Eigen::Ref<Eigen::MatrixXd> dst, const Eigen::Ref<const Eigen::MatrixXd>& a,
                            const Eigen::Ref<const Eigen::MatrixXd>& b);

// Eigen's householder_qr_inplace_unblocked of mat (h its min(rows, cols)
// coefficients, temp cols doubles of workspace) to the bit: each reflector is
// made as Eigen's makeHouseholderInPlace makes it (its squared norm by Eigen)
// and applied by loops in the order of sums of Eigen's two-wide matrix-vector
// kernel, on four-wide vectors (or by Eigen itself where its kernels are other
// ones).
void householder_in_place(Eigen::Ref<Eigen::MatrixXd> mat, Eigen::Ref<Eigen::VectorXd> h, double* temp);

// Eigen's make_block_householder_triangular_factor of the reflectors in v (unit
// lower trapezoidal, at least as many rows as columns) and h to the bit: the
// sums over the rows below each triangular panel in the order of Eigen's
// row-major matrix-vector kernel, several columns a pass on four-wide vectors
// (or by Eigen itself where its kernels are other ones).
void householder_triangular_factor(Eigen::Ref<Eigen::MatrixXd> t, const Eigen::Ref<const Eigen::MatrixXd>& v,
                                   const Eigen::Ref<const Eigen::VectorXd>& h);

}  // namespace rudivir::ml::internal
