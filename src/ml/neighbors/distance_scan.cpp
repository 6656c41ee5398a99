#include "ml/neighbors/distance_scan.h"

#include <atomic>
#include <cstring>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml {

namespace {

constexpr std::size_t kBlock = 8;

// Squared distances from each of `n_queries` contiguous queries to the rows of
// `n_blocks` blocks: out[q · n_blocks · 8 + row].
RUDIVIR_VECTOR_LOOP void tile_distances(const double* blocks, std::size_t n_blocks, std::size_t p,
                                        const double* queries, std::size_t n_queries, double* out) {
  static_assert(kBlock == 8);
  const std::size_t stride = n_blocks * kBlock;
  constexpr std::size_t kGroup = 4;  // queries sharing one pass over a block
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const double* block = blocks + b * p * kBlock;
    for (std::size_t q0 = 0; q0 < n_queries; q0 += kGroup) {
      const std::size_t nq = std::min(kGroup, n_queries - q0);
      Lanes lo[kGroup] = {}, hi[kGroup] = {};
      for (std::size_t j = 0; j < p; ++j) {
        Lanes v0, v1;
        std::memcpy(&v0, block + j * kBlock, sizeof v0);
        std::memcpy(&v1, block + j * kBlock + 4, sizeof v1);
        for (std::size_t k = 0; k < kGroup; ++k) {
          if (k >= nq) break;
          const double qj = queries[(q0 + k) * p + j];
          const Lanes a = {qj, qj, qj, qj};
          const Lanes d0 = a - v0, d1 = a - v1;
          lo[k] += d0 * d0;
          hi[k] += d1 * d1;
        }
      }
      for (std::size_t k = 0; k < nq; ++k) {
        double* o = out + (q0 + k) * stride + b * kBlock;
        for (std::size_t r = 0; r < 4; ++r) {
          o[r] = lo[k][r];
          o[4 + r] = hi[k][r];
        }
      }
    }
  }
}

}  // namespace

namespace {

// Lays the rows of x out in `out` on the pool; true when one of them is not finite.
bool lay_out(MatrixView x, std::size_t p, double* out) {
  constexpr std::size_t kBlocksPerTask = 64;
  const std::size_t blocks = (x.rows + kBlock - 1) / kBlock;
  std::atomic<bool> non_finite{false};
  parallel::for_each_chunk(blocks, kBlocksPerTask, [&](std::size_t first, std::size_t last) {
    bool bad = false;
    for (std::size_t b = first; b < last; ++b) {
      double* block = out + b * p * kBlock;
      for (std::size_t r = 0; r < kBlock; ++r) {
        const std::size_t i = b * kBlock + r;
        if (i >= x.rows) {
          for (std::size_t j = 0; j < p; ++j) block[j * kBlock + r] = 0.0;
          continue;
        }
        const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
        for (std::size_t j = 0; j < p; ++j) {
          const double v = row[static_cast<std::ptrdiff_t>(j) * x.col_stride];
          bad |= is_non_finite(v);
          block[j * kBlock + r] = v;
        }
      }
    }
    if (bad) non_finite.store(true, std::memory_order_relaxed);
  });
  return non_finite.load(std::memory_order_relaxed);
}

}  // namespace

DistanceScan DistanceScan::of(MatrixView x) {
  DistanceScan out;
  out.lay_out_rows(x);
  return out;
}

std::expected<DistanceScan, MlError> DistanceScan::of_finite(MatrixView x) {
  DistanceScan out;
  // The rare failure looks again for the first bad value, whose kind the text names.
  if (out.lay_out_rows(x)) {
    if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  }
  return out;
}

bool DistanceScan::lay_out_rows(MatrixView x) {
  rows_ = x.rows;
  cols_ = x.cols;
  blocks_.resize((x.rows + kBlock - 1) / kBlock * x.cols * kBlock);
  return lay_out(x, x.cols, blocks_.data());
}

void DistanceScan::scan_with(MatrixView x, std::size_t begin, std::size_t end, void* context,
                             void (*visit)(void*, const DistanceTile&)) const {
  // Tiles of queries against tiles of blocks, so both stay in cache.
  constexpr std::size_t kQueryTile = 16, kBlockTile = 64;
  const std::size_t p = cols_, n_blocks = (rows_ + kBlock - 1) / kBlock;
  std::vector<double> queries(kQueryTile * p);
  std::vector<double> distances(kQueryTile * kBlockTile * kBlock);
  for (std::size_t q0 = begin; q0 < end; q0 += kQueryTile) {
    const std::size_t nq = std::min(kQueryTile, end - q0);
    for (std::size_t qi = 0; qi < nq; ++qi)
      for (std::size_t j = 0; j < p; ++j) queries[qi * p + j] = x(q0 + qi, j);
    for (std::size_t b0 = 0; b0 < n_blocks; b0 += kBlockTile) {
      const std::size_t nb = std::min(kBlockTile, n_blocks - b0);
      tile_distances(blocks_.data() + b0 * p * kBlock, nb, p, queries.data(), nq, distances.data());
      const std::size_t first = b0 * kBlock, count = std::min(nb * kBlock, rows_ - first);
      for (std::size_t qi = 0; qi < nq; ++qi)
        visit(context, {.query = q0 + qi, .first = first, .count = count, .squared = distances.data() + qi * nb * kBlock});
    }
  }
}

}  // namespace rudivir::ml
