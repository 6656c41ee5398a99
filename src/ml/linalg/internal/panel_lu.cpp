/*
 * Factors a square matrix as P·A = L·U in place, panel by panel, and solves systems from the
 * packed result. Each panel is factored on the caller and its row exchanges are made absolute. The
 * tasks then bring the trailing columns up to date before the next panel reads them. Solving
 * replays the same exchanges on the right-hand sides.
 */
#include "ml/linalg/internal/panel_lu.h"

#include <Eigen/LU>

#include <algorithm>

#include "ml/linalg/internal/split_blas.h"

namespace rudivir::ml::internal {
namespace {

using Eigen::Index;

// Columns per panel and per task.
constexpr Index kPanel = 64;
constexpr Index kColumnsPerTask = 64;

using PanelFactor = Eigen::internal::partial_lu_impl<double, Eigen::ColMajor, int>;

}  // namespace

std::optional<PanelLu> PanelLu::factor(Eigen::MatrixXd&& a) {
  const Index n = a.rows();
  // Every refusal comes before the move, so the caller's matrix is still intact when null is
  // returned.
  if (a.cols() != n || n < 2 * kPanel || !worth_splitting(n, n, n)) return std::nullopt;
  PanelLu lu;
  lu.lu_ = std::move(a);
  lu.swaps_.assign(static_cast<std::size_t>(n), 0);
  Eigen::MatrixXd& m = lu.lu_;
  for (Index k = 0; k < n; k += kPanel) {
    const Index width = std::min(kPanel, n - k), first = k + width, rest = n - first;
    int* swaps = lu.swaps_.data() + k;
    int count = 0;
    PanelFactor::blocked_lu(n - k, width, &m(k, k), n, swaps, count, 16);
    for (Index i = 0; i < width; ++i) {
      // The panel's kernel counts rows from k: in the panel at k = 64, a 5 becomes row 69.
      swaps[i] += static_cast<int>(k);
      if (k > 0) m.row(k + i).head(k).swap(m.row(swaps[i]).head(k));
    }
    // With n = 200 and k = 0, rest is 136: three tasks of 64, 64 and 8 columns. The last panel
    // gives none.
    const std::size_t tasks = static_cast<std::size_t>((rest + kColumnsPerTask - 1) / kColumnsPerTask);
    // Decided for the whole factorisation, so its late, small steps stay on the pool too.
    const double work = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n);
    for_each_split(tasks, work, [&](std::size_t j) {
      const Index begin = first + static_cast<Index>(j) * kColumnsPerTask;
      const Index cols = std::min(kColumnsPerTask, n - begin);
      auto block = m.middleCols(begin, cols);
      // Tasks write disjoint columns and only read the panel. The order matters: exchange rows,
      // solve for U's rows, then subtract their product with L.
      for (Index i = 0; i < width; ++i) block.row(k + i).swap(block.row(swaps[i]));
      m.block(k, k, width, width).triangularView<Eigen::UnitLower>().solveInPlace(block.middleRows(k, width));
      block.bottomRows(rest).noalias() -= m.block(first, k, rest, width) * block.middleRows(k, width);
    });
  }
  return lu;
}

Eigen::MatrixXd PanelLu::solve(const Eigen::MatrixXd& b) const {
  Eigen::MatrixXd x = b;
  // Exchanges can overlap, so they must run in ascending order.
  for (std::size_t i = 0; i < swaps_.size(); ++i)
    x.row(static_cast<Index>(i)).swap(x.row(swaps_[i]));
  lu_.triangularView<Eigen::UnitLower>().solveInPlace(x);
  lu_.triangularView<Eigen::Upper>().solveInPlace(x);
  return x;
}

}  // namespace rudivir::ml::internal
