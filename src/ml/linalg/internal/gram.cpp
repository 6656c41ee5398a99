#include "ml/linalg/internal/gram.h"

#include <algorithm>
#include <vector>

#include "ml/core/parallel.h"

namespace rudivir::ml::internal {
namespace {

using RowMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// Rows per block: large enough that a block's product runs at full speed.
constexpr std::size_t kBlockRows = 512;
// Multiply-adds below which the whole sum runs on the caller: handing a few
// blocks to the pool costs more than it saves.
constexpr std::size_t kSerialWork = std::size_t{1} << 21;
// Partial sums at most, each of p×p values.
constexpr std::size_t kMaxPartials = 64;

// Rows read as (x_ij − shift_j)·keep_j when shift is not null.
struct Centring {
  const double* shift = nullptr;
  const double* keep = nullptr;
};

void add_block(MatrixView x, VectorView y, Centring centring, std::size_t begin, std::size_t end,
               Eigen::MatrixXd& xtx, Eigen::VectorXd& xty) {
  const std::size_t rows = end - begin, d = x.cols;
  const auto r = static_cast<Eigen::Index>(rows), c = static_cast<Eigen::Index>(d);
  // Strided rows and targets are packed first, so every layout feeds the same
  // products the same numbers.
  std::vector<double> packed_x, packed_y;
  const double* xs = x.data + static_cast<std::ptrdiff_t>(begin) * x.row_stride;
  if (centring.shift != nullptr) {
    packed_x.resize(rows * d);
    const double* __restrict m = centring.shift;
    const double* __restrict k = centring.keep;
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < d; ++j) packed_x[i * d + j] = (x(begin + i, j) - m[j]) * k[j];
    xs = packed_x.data();
  } else if (!(x.col_stride == 1 && (rows <= 1 || x.row_stride == static_cast<std::ptrdiff_t>(d)))) {
    packed_x.resize(rows * d);
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < d; ++j) packed_x[i * d + j] = x(begin + i, j);
    xs = packed_x.data();
  }
  const double* ys = y.data + static_cast<std::ptrdiff_t>(begin) * y.stride;
  if (y.stride != 1 && rows > 0) {
    packed_y.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) packed_y[i] = y[begin + i];
    ys = packed_y.data();
  }
  const RowMap block(xs, r, c);
  xtx.selfadjointView<Eigen::Lower>().rankUpdate(block.transpose());
  xty.noalias() += block.transpose() * Eigen::Map<const Eigen::VectorXd>(ys, r);
}

GramSums sums_of(MatrixView x, VectorView y, Centring centring) {
  const std::size_t n = x.rows;
  const auto d = static_cast<Eigen::Index>(x.cols);
  GramSums out{Eigen::MatrixXd::Zero(d, d), Eigen::VectorXd::Zero(d)};
  const std::size_t blocks = (n + kBlockRows - 1) / kBlockRows;
  if (blocks <= 1) {
    if (n > 0) add_block(x, y, centring, 0, n, out.xtx, out.xty);
  } else {
    // Consecutive blocks are summed into one of at most kMaxPartials partial
    // sums, so memory stays bounded however tall X is; the grouping depends on
    // the row count only.
    const std::size_t groups = std::min(blocks, kMaxPartials);
    const std::size_t per_group = (blocks + groups - 1) / groups;
    std::vector<GramSums> parts(groups, GramSums{Eigen::MatrixXd::Zero(d, d), Eigen::VectorXd::Zero(d)});
    auto group = [&](std::size_t g) {
      for (std::size_t k = g * per_group; k < std::min(blocks, (g + 1) * per_group); ++k)
        add_block(x, y, centring, k * kBlockRows, std::min(n, (k + 1) * kBlockRows), parts[g].xtx, parts[g].xty);
    };
    if (n * x.cols * x.cols < kSerialWork) {
      for (std::size_t g = 0; g < groups; ++g) group(g);
    } else {
      parallel::for_each(groups, group);
    }
    for (const GramSums& part : parts) {
      out.xtx.triangularView<Eigen::Lower>() += part.xtx;
      out.xty += part.xty;
    }
  }
  out.xtx = out.xtx.selfadjointView<Eigen::Lower>();
  return out;
}

}  // namespace

GramSums gram_sums(MatrixView x, VectorView y) { return sums_of(x, y, {}); }

GramSums gram_sums(MatrixView x, VectorView y, std::span<const double> shift, std::span<const double> keep) {
  return sums_of(x, y, {shift.data(), keep.data()});
}

}  // namespace rudivir::ml::internal
