#include "ml/linear/internal/gram.h"

#include <algorithm>
#include <vector>

#include "ml/core/parallel.h"

namespace rudivir::ml::linear_internal {
namespace {

using RowMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// Rows per block: large enough that a block's product runs at full speed.
constexpr std::size_t kBlockRows = 512;

void add_block(const PreparedRows& prep, std::size_t begin, std::size_t end, ColMatrix& xtx, Vector& xty) {
  const auto d = static_cast<Eigen::Index>(prep.x.cols);
  const RowMap x(prep.x.data.data() + begin * prep.x.cols, static_cast<Eigen::Index>(end - begin), d);
  const Eigen::Map<const Vector> y(prep.y.data() + begin, static_cast<Eigen::Index>(end - begin));
  xtx.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
  xty.noalias() += x.transpose() * y;
}

}  // namespace

Gram gram_of(const PreparedRows& prep) {
  const std::size_t n = prep.x.rows;
  const auto d = static_cast<Eigen::Index>(prep.x.cols);
  Gram out{ColMatrix::Zero(d, d), Vector::Zero(d)};
  const std::size_t blocks = (n + kBlockRows - 1) / kBlockRows;
  if (blocks <= 1) {
    if (n > 0) add_block(prep, 0, n, out.xtx, out.xty);
  } else {
    std::vector<Gram> parts(blocks, Gram{ColMatrix::Zero(d, d), Vector::Zero(d)});
    parallel::for_each(blocks, [&](std::size_t k) {
      add_block(prep, k * kBlockRows, std::min(n, (k + 1) * kBlockRows), parts[k].xtx, parts[k].xty);
    });
    for (const Gram& part : parts) {
      out.xtx.triangularView<Eigen::Lower>() += part.xtx;
      out.xty += part.xty;
    }
  }
  out.xtx = out.xtx.selfadjointView<Eigen::Lower>();
  return out;
}

}  // namespace rudivir::ml::linear_internal
