/*
 * Runs large dense products as row-block tasks and leaves smaller ones to a single Eigen
 * expression. Both entry points ask worth_splitting first, then cut the rows by shape alone. In
 * product the tasks write straight into the result, while transpose_product keeps one partial
 * matrix per block and sums them afterwards.
 */
#include "ml/linalg/internal/split_blas.h"

#include <algorithm>
#include <vector>

namespace rudivir::ml::internal {
namespace {

// Rows per block: about 32 blocks of a multiple of 64 rows, at least 128 rows.
Eigen::Index rows_per_block(Eigen::Index rows) {
  // 10000 rows give 313, rounded up to 320 per block: 32 blocks, the last with 80 rows.
  return std::max<Eigen::Index>(128, ((rows + 31) / 32 + 63) / 64 * 64);
}

std::size_t block_count(Eigen::Index rows) {
  const Eigen::Index per = rows_per_block(rows);
  return static_cast<std::size_t>((rows + per - 1) / per);
}

// task(k, begin, rows) for each block of the rows, on the pool.
template <typename Task>
void for_each_block(Eigen::Index m, Task&& task) {
  const Eigen::Index per = rows_per_block(m);
  parallel::for_each(block_count(m), [&](std::size_t k) {
    const Eigen::Index begin = static_cast<Eigen::Index>(k) * per;
    task(k, begin, std::min(per, m - begin));
  });
}

}  // namespace

Eigen::MatrixXd product(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b) {
  const Eigen::Index m = a.rows();
  if (!worth_splitting(m, b.cols(), a.cols())) return a * b;
  Eigen::MatrixXd out(m, b.cols());
  for_each_block(m, [&](std::size_t, Eigen::Index begin, Eigen::Index rows) {
    // Blocks cover disjoint rows of out, so the tasks need no lock.
    out.middleRows(begin, rows).noalias() = a.middleRows(begin, rows) * b;
  });
  return out;
}

Eigen::MatrixXd transpose_product(const Eigen::Ref<const Eigen::MatrixXd>& a,
                                  const Eigen::Ref<const Eigen::MatrixXd>& b) {
  const Eigen::Index m = a.rows();
  if (!worth_splitting(a.cols(), b.cols(), m)) return a.transpose() * b;
  std::vector<Eigen::MatrixXd> parts(block_count(m));
  for_each_block(m, [&](std::size_t k, Eigen::Index begin, Eigen::Index rows) {
    parts[k].noalias() = a.middleRows(begin, rows).transpose() * b.middleRows(begin, rows);
  });
  // Adding in block order fixes the rounding; parts[0] exists because a split call has at least
  // one row.
  Eigen::MatrixXd out = std::move(parts[0]);
  for (std::size_t k = 1; k < parts.size(); ++k) out += parts[k];
  return out;
}

}  // namespace rudivir::ml::internal
