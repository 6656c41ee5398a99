#include "ml/neighbors/distance_scan.h"

#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr LaneMask kExponentBits = {0x7FF0000000000000ll, 0x7FF0000000000000ll, 0x7FF0000000000000ll,
                                    0x7FF0000000000000ll};

// Sets the lanes of `bad` where `v` has all exponent bits set (an infinity or a NaN).
[[gnu::always_inline]] inline void mark_non_finite(const Lanes& v, LaneMask& bad) {
  LaneMask bits;
  std::memcpy(&bits, &v, sizeof bits);
  bad |= (bits & kExponentBits) == kExponentBits;
}

// Stores four lanes at `out` (16-byte aligned when `stream`); a streaming store
// goes past the caches, so filling a buffer larger than them does not first read
// each line of it.
[[gnu::always_inline]] inline void store_lanes(double* out, const Lanes& v, bool stream) {
#if defined(__SSE2__)
  if (stream) {
    __m128d lo, hi;
    std::memcpy(&lo, &v, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&v) + sizeof lo, sizeof hi);
    _mm_stream_pd(out, lo);
    _mm_stream_pd(out + 2, hi);
    return;
  }
#endif
  (void)stream;
  std::memcpy(out, &v, sizeof v);
}

// Four rows' features [j, j + 4) stored as four columns of a block: feature j + c
// of row r0 + k goes to out[c · 8 + k]. The non-finite lanes are or-ed into `bad`.
[[gnu::always_inline]] inline void quarter_columns(const double* r0, std::ptrdiff_t stride, double* out,
                                                   bool stream, LaneMask& bad) {
  Lanes v0, v1, v2, v3;
  std::memcpy(&v0, r0, sizeof v0);
  std::memcpy(&v1, r0 + stride, sizeof v1);
  std::memcpy(&v2, r0 + 2 * stride, sizeof v2);
  std::memcpy(&v3, r0 + 3 * stride, sizeof v3);
  mark_non_finite(v0, bad);
  mark_non_finite(v1, bad);
  mark_non_finite(v2, bad);
  mark_non_finite(v3, bad);
  const Lanes t0 = __builtin_shufflevector(v0, v1, 0, 4, 2, 6), t1 = __builtin_shufflevector(v0, v1, 1, 5, 3, 7);
  const Lanes t2 = __builtin_shufflevector(v2, v3, 0, 4, 2, 6), t3 = __builtin_shufflevector(v2, v3, 1, 5, 3, 7);
  const Lanes c0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5), c1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  const Lanes c2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7), c3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  store_lanes(out, c0, stream);
  store_lanes(out + kBlock, c1, stream);
  store_lanes(out + 2 * kBlock, c2, stream);
  store_lanes(out + 3 * kBlock, c3, stream);
}

// One full block of eight rows whose features are adjacent (row r at first + r ·
// stride); true when a value is not finite. `stream` as for store_lanes.
RUDIVIR_VECTOR_LOOP bool lay_out_adjacent_block(const double* first, std::ptrdiff_t stride, std::size_t p,
                                                bool stream, double* block) {
  LaneMask bad = {};
  std::size_t j = 0;
  for (; j + 4 <= p; j += 4) {
    quarter_columns(first + j, stride, block + j * kBlock, stream, bad);
    quarter_columns(first + 4 * stride + j, stride, block + j * kBlock + 4, stream, bad);
  }
  bool tail_bad = false;
  for (; j < p; ++j) {
    for (std::size_t r = 0; r < kBlock; ++r) {
      const double v = first[static_cast<std::ptrdiff_t>(r) * stride + static_cast<std::ptrdiff_t>(j)];
      tail_bad |= is_non_finite(v);
      block[j * kBlock + r] = v;
    }
  }
  return tail_bad || (bad[0] | bad[1] | bad[2] | bad[3]) != 0;
}

// Block b of x in any layout, the rows past the last zero-filled; true when a
// value is not finite.
bool lay_out_any_block(MatrixView x, std::size_t b, double* block) {
  const std::size_t p = x.cols;
  bool bad = false;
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
  return bad;
}

// The first block of each task of lay_out: a buffer on huge pages is written one
// whole page per task, so each page's first-touch fault (the kernel zeroing it) is
// taken by one thread while the others fill their own pages; a smaller buffer goes
// in tasks of 64 blocks.
std::vector<std::size_t> task_starts(std::size_t blocks, std::size_t p) {
  const std::size_t block_bytes = p * kBlock * sizeof(double);
  std::vector<std::size_t> starts;
  if (blocks * block_bytes < large_buffers::kFrom || block_bytes == 0) {
    constexpr std::size_t kBlocksPerTask = 64;
    for (std::size_t b = 0; b < blocks; b += kBlocksPerTask) starts.push_back(b);
  } else {
    // Task k holds the blocks that start on page k.
    constexpr std::size_t kPage = large_buffers::kPage;
    for (std::size_t page = 0; page * kPage < blocks * block_bytes; ++page) {
      const std::size_t first = (page * kPage + block_bytes - 1) / block_bytes;
      if (starts.empty() || first > starts.back()) starts.push_back(first);
    }
  }
  starts.push_back(blocks);
  return starts;
}

// Lays the rows of x out in `out` on the pool; true when one of them is not finite.
bool lay_out(MatrixView x, std::size_t p, double* out) {
  const std::size_t blocks = (x.rows + kBlock - 1) / kBlock;
  const bool adjacent = x.col_stride == 1;
  const std::vector<std::size_t> starts = task_starts(blocks, p);
  // A buffer too large to stay in cache is written past it.
  const bool stream = blocks * p * kBlock * sizeof(double) >= large_buffers::kFrom;
  std::atomic<bool> non_finite{false};
  parallel::for_each(starts.size() - 1, [&](std::size_t task) {
    bool bad = false;
    for (std::size_t b = starts[task]; b < starts[task + 1]; ++b) {
      double* block = out + b * p * kBlock;
      if (adjacent && (b + 1) * kBlock <= x.rows) {
        bad |= lay_out_adjacent_block(x.data + static_cast<std::ptrdiff_t>(b * kBlock) * x.row_stride, x.row_stride,
                                      p, stream, block);
      } else {
        bad |= lay_out_any_block(x, b, block);
      }
    }
#if defined(__SSE2__)
    if (stream) _mm_sfence();  // the streamed stores reach memory before the task ends
#endif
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
