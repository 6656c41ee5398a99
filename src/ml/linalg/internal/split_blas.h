// Whether the large products and factorisations are cut into fixed blocks run
// as pool tasks. With OpenBLAS behind Eigen each BLAS call runs on one thread
// (OpenBLAS's own threads would fight the pool), so a large call left whole
// would use one core; Eigen's kernels keep the routines as they were. The blocks
// depend on the shapes only, so results never depend on the thread count.
#pragma once

#include <Eigen/Core>

#include <cstddef>

#include "ml/core/parallel.h"

namespace rudivir::ml::internal {

#ifdef RUDIVIR_ML_OPENBLAS
inline constexpr bool kSplitBlas = true;
#else
inline constexpr bool kSplitBlas = false;
#endif

// Below this many multiply-adds a call stays whole on the caller.
inline constexpr double kSplitWork = 1 << 23;

// Whether a call of rows × cols × depth multiply-adds is cut into blocks.
inline bool worth_splitting(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth) {
  return kSplitBlas &&
         static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth) >= kSplitWork;
}

// task(0) .. task(count − 1): on the pool when the blocks together cost at least
// kSplitWork multiply-adds, else in order on the caller (the same blocks either way).
template <typename Task>
void for_each_split(std::size_t count, double work, Task&& task) {
  if (work < kSplitWork) {
    for (std::size_t b = 0; b < count; ++b) task(b);
    return;
  }
  parallel::for_each(count, task);
}

// A·B, with the rows of A in fixed blocks in the split build.
Eigen::MatrixXd product(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b);
// Aᵀ·B for A and B of the same row count, with those rows in fixed blocks in the
// split build whose partial products are added in block order.
Eigen::MatrixXd transpose_product(const Eigen::Ref<const Eigen::MatrixXd>& a,
                                  const Eigen::Ref<const Eigen::MatrixXd>& b);

}  // namespace rudivir::ml::internal
