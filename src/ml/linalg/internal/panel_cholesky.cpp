#include "ml/linalg/internal/panel_cholesky.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ml/linalg/internal/split_blas.h"

namespace rudivir::ml::internal {
namespace {

using Eigen::Index;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Rows = Eigen::Map<RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;

// Columns per panel; also the side of the row blocks and update tiles.
constexpr Index kBlock = 128;

bool pivots_sound(const Rows& m, Index begin, Index end) {
  for (Index i = begin; i < end; ++i) {
    const double pivot = m(i, i);
    if (!(pivot > 0) || !std::isfinite(pivot)) return false;
  }
  return true;
}

}  // namespace

bool cholesky_lower_in_place(double* a, std::size_t n_rows, std::size_t stride) {
  const auto n = static_cast<Index>(n_rows);
  Rows m(a, n, n, Eigen::OuterStride<>(static_cast<Index>(stride)));
  // Decided once for the whole factorisation, so its late, small steps stay on the pool too.
  const double work = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n) / 3.0;
  std::vector<std::pair<Index, Index>> tiles;
  for (Index k = 0; k < n; k += kBlock) {
    const Index width = std::min(kBlock, n - k), first = k + width, rest = n - first;
    auto diagonal = m.block(k, k, width, width);
    Eigen::LLT<Eigen::Ref<RowMajor, 0, Eigen::OuterStride<>>, Eigen::Lower> llt(diagonal);
    if (llt.info() != Eigen::Success || !pivots_sound(m, k, first)) return false;
    if (rest == 0) break;
    const auto blocks = static_cast<std::size_t>((rest + kBlock - 1) / kBlock);
    // The panel below: X·Lᵀ = A, one row block per task.
    for_each_split(blocks, work, [&](std::size_t b) {
      const Index begin = first + static_cast<Index>(b) * kBlock;
      auto panel = m.block(begin, k, std::min(kBlock, n - begin), width);
      m.block(k, k, width, width).triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(panel);
    });
    // The trailing lower triangle loses the panel's product, tile by tile (I ≥ J).
    tiles.clear();
    for (std::size_t i = 0; i < blocks; ++i)
      for (std::size_t j = 0; j <= i; ++j) tiles.emplace_back(static_cast<Index>(i), static_cast<Index>(j));
    for_each_split(tiles.size(), work, [&](std::size_t t) {
      const Index row = first + tiles[t].first * kBlock, col = first + tiles[t].second * kBlock;
      const Index height = std::min(kBlock, n - row), side = std::min(kBlock, n - col);
      m.block(row, col, height, side).noalias() -=
          m.block(row, k, height, width) * m.block(col, k, side, width).transpose();
    });
  }
  return true;
}

}  // namespace rudivir::ml::internal
