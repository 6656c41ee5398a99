#include "ml/linalg/internal/gram.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml::internal {
namespace {

// Rows per block: a packed block of up to 128 columns stays in the L2 cache.
constexpr std::size_t kBlockRows = 512;
// Multiply-adds below which the whole sum runs on the caller: waking the pool
// costs more than a few blocks save.
constexpr std::size_t kSerialWork = std::size_t{1} << 22;
// Partial sums at most, each of (p + 1)² values, and the values they may hold
// together (fewer partials for wide designs).
constexpr std::size_t kMaxPartials = 64;
constexpr std::size_t kMaxPartialValues = std::size_t{1} << 23;
// Widths up to which the tiles run; past it a tile's pass over the block no
// longer stays in cache, and the library's blocked product takes over.
constexpr std::size_t kMaxTileWidth = 132;

// Rows read as (x_ij − shift_j)·keep_j when shift is not null, then multiplied
// by scale_i when scale is not null.
struct Centring {
  const double* shift = nullptr;
  const double* keep = nullptr;
  const double* scale = nullptr;
};

// A block's rows as [x_i  y_i  0…] in `width` columns (a multiple of the lane
// count), read the same way whatever the strides of x and y.
void pack_block(MatrixView x, VectorView y, Centring centring, std::size_t begin, std::size_t end, std::size_t width,
                double* __restrict out) {
  const std::size_t d = x.cols;
  for (std::size_t i = begin; i < end; ++i) {
    double* __restrict row = out + (i - begin) * width;
    if (centring.scale != nullptr) {
      const double si = centring.scale[i];
      const double* __restrict from = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
      const double* __restrict m = centring.shift;
      const double* __restrict k = centring.keep;
      if (x.col_stride == 1) {
        for (std::size_t j = 0; j < d; ++j) row[j] = si * (from[j] - m[j]) * k[j];
      } else {
        for (std::size_t j = 0; j < d; ++j)
          row[j] = si * (from[static_cast<std::ptrdiff_t>(j) * x.col_stride] - m[j]) * k[j];
      }
    } else if (x.col_stride == 1) {
      const double* __restrict from = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
      if (centring.shift != nullptr) {
        const double* __restrict m = centring.shift;
        const double* __restrict k = centring.keep;
        for (std::size_t j = 0; j < d; ++j) row[j] = (from[j] - m[j]) * k[j];
      } else {
        if (d > 0) std::memcpy(row, from, d * sizeof(double));
      }
    } else if (centring.shift != nullptr) {
      for (std::size_t j = 0; j < d; ++j) row[j] = (x(i, j) - centring.shift[j]) * centring.keep[j];
    } else {
      for (std::size_t j = 0; j < d; ++j) row[j] = x(i, j);
    }
    row[d] = y[i];
    for (std::size_t j = d + 1; j < width; ++j) row[j] = 0.0;
  }
}

// out[a·width + b] += Σ_i block[i·width + a]·block[i·width + b] for the tiles
// that hold the lower triangle (b <= a), every entry summed over the rows in
// order (lanes are columns, so no lane ever meets another): the same bits in both
// versions. Tiles are 4 × 8 where they fit, 4 × 4 on the diagonal.
RUDIVIR_VECTOR_LOOP void add_lower_tiles(const double* block, std::size_t rows, std::size_t width, double* out) {
  for (std::size_t a0 = 0; a0 < width; a0 += kLaneCount) {
    std::size_t b0 = 0;
    for (; b0 + kLaneCount <= a0; b0 += 2 * kLaneCount) {
      Lanes acc[kLaneCount][2];
      for (std::size_t r = 0; r < kLaneCount; ++r) {
        std::memcpy(&acc[r][0], out + (a0 + r) * width + b0, sizeof(Lanes));
        std::memcpy(&acc[r][1], out + (a0 + r) * width + b0 + kLaneCount, sizeof(Lanes));
      }
      for (std::size_t i = 0; i < rows; ++i) {
        const double* row = block + i * width;
        Lanes left, right;
        std::memcpy(&left, row + b0, sizeof left);
        std::memcpy(&right, row + b0 + kLaneCount, sizeof right);
        for (std::size_t r = 0; r < kLaneCount; ++r) {
          acc[r][0] += row[a0 + r] * left;
          acc[r][1] += row[a0 + r] * right;
        }
      }
      for (std::size_t r = 0; r < kLaneCount; ++r) {
        std::memcpy(out + (a0 + r) * width + b0, &acc[r][0], sizeof(Lanes));
        std::memcpy(out + (a0 + r) * width + b0 + kLaneCount, &acc[r][1], sizeof(Lanes));
      }
    }
    if (b0 > a0) continue;
    Lanes acc[kLaneCount];
    for (std::size_t r = 0; r < kLaneCount; ++r) std::memcpy(&acc[r], out + (a0 + r) * width + b0, sizeof(Lanes));
    for (std::size_t i = 0; i < rows; ++i) {
      const double* row = block + i * width;
      Lanes right;
      std::memcpy(&right, row + b0, sizeof right);
      for (std::size_t r = 0; r < kLaneCount; ++r) acc[r] += row[a0 + r] * right;
    }
    for (std::size_t r = 0; r < kLaneCount; ++r) std::memcpy(out + (a0 + r) * width + b0, &acc[r], sizeof(Lanes));
  }
}

// The lower triangle of the block's [x y]ᵀ[x y] added to out (width × width,
// row-major), by the tiles or, for wide blocks, the library's rank update.
void add_block_sums(const double* block, std::size_t rows, std::size_t d, std::size_t width, double* out) {
  if (width <= kMaxTileWidth) {
    add_lower_tiles(block, rows, width, out);
    return;
  }
  using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const auto q = static_cast<Eigen::Index>(d + 1), stride = static_cast<Eigen::Index>(width);
  const Eigen::Map<const RowMatrix, 0, Eigen::OuterStride<>> packed(block, static_cast<Eigen::Index>(rows), q,
                                                                     Eigen::OuterStride<>(stride));
  Eigen::Map<RowMatrix, 0, Eigen::OuterStride<>> sums(out, q, q, Eigen::OuterStride<>(stride));
  sums.selfadjointView<Eigen::Lower>().rankUpdate(packed.transpose());
}

GramSums sums_of(MatrixView x, VectorView y, Centring centring) {
  const std::size_t n = x.rows, d = x.cols;
  const auto de = static_cast<Eigen::Index>(d);
  GramSums out{Eigen::MatrixXd::Zero(de, de), Eigen::VectorXd::Zero(de)};
  if (n == 0) return out;
  // y rides along as column d, so one pass gives XᵀX and Xᵀy.
  const std::size_t width = (d + 1 + kLaneCount - 1) / kLaneCount * kLaneCount;
  const std::size_t blocks = (n + kBlockRows - 1) / kBlockRows;
  // Consecutive blocks are summed into one of at most kMaxPartials partial sums,
  // so memory stays bounded however tall X is; the grouping depends on the row
  // count only, and so do the sums.
  const std::size_t groups = std::min({blocks, kMaxPartials, std::max<std::size_t>(1, kMaxPartialValues / (width * width))});
  const std::size_t per_group = (blocks + groups - 1) / groups;
  std::vector<double> parts(groups * width * width, 0.0);
  auto group = [&](std::size_t g) {
    std::vector<double> packed(std::min(n, kBlockRows) * width);
    for (std::size_t k = g * per_group; k < std::min(blocks, (g + 1) * per_group); ++k) {
      const std::size_t begin = k * kBlockRows, end = std::min(n, begin + kBlockRows);
      pack_block(x, y, centring, begin, end, width, packed.data());
      add_block_sums(packed.data(), end - begin, d, width, parts.data() + g * width * width);
    }
  };
  if (groups == 1 || n * d * d < kSerialWork) {
    for (std::size_t g = 0; g < groups; ++g) group(g);
  } else {
    parallel::for_each(groups, group);
  }
  for (std::size_t g = 1; g < groups; ++g) {
    const double* part = parts.data() + g * width * width;
    for (std::size_t a = 0; a <= d; ++a)
      for (std::size_t b = 0; b <= a; ++b) parts[a * width + b] += part[a * width + b];
  }
  for (std::size_t a = 0; a < d; ++a)
    for (std::size_t b = 0; b <= a; ++b) {
      const double v = parts[a * width + b];
      out.xtx(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = v;
      out.xtx(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(a)) = v;
    }
  for (std::size_t b = 0; b < d; ++b) out.xty(static_cast<Eigen::Index>(b)) = parts[d * width + b];
  return out;
}

}  // namespace

GramSums gram_sums(MatrixView x, VectorView y) { return sums_of(x, y, {}); }

GramSums gram_sums(MatrixView x, VectorView y, std::span<const double> shift, std::span<const double> keep) {
  return sums_of(x, y, {shift.data(), keep.data(), nullptr});
}

GramSums gram_sums(MatrixView x, VectorView y, std::span<const double> scale, std::span<const double> shift,
                   std::span<const double> keep) {
  return sums_of(x, y, {shift.data(), keep.data(), scale.data()});
}

}  // namespace rudivir::ml::internal
