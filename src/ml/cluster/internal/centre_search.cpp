/*
 * Finds the nearest centre for many rows by measuring each row against all centres in one pass.
 * reset stores the centres coordinate by coordinate, padded to a lane count, and label_rows turns
 * rows into distances that take_nearest reduces to a label. Contiguous ranges and index lists
 * share that loop, and assign_nearest splits a whole matrix into chunks over it. reset must run
 * before a search; searching only reads the stored centres, so tasks can share one object if each
 * brings its own Scratch.
 */
#include "ml/cluster/internal/centre_search.h"

#include <algorithm>

#include "ml/cluster/internal/distance.h"
#include "ml/cluster/internal/lanes.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml::cluster_internal {
namespace {

// Serves the widths that have no fixed-size kernel. The sums build up in out itself, hence the
// zeroing first, and with columns in the outer loop each centre's sum still grows in column order.
[[gnu::always_inline]] inline void row_distances_any(const double* row, std::ptrdiff_t stride, std::size_t p,
                                                     const double* transposed, std::size_t width, double* out) {
  std::fill(out, out + width, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    const double v = row[static_cast<std::ptrdiff_t>(j) * stride];
    const double* t = transposed + j * width;
    for (std::size_t c = 0; c < width; ++c) {
      const double d = v - t[c];
      out[c] += d * d;
    }
  }
}

// Rounds k up to a lane count: 3 gives 4, 9 gives 16 and 17 gives 20. Results up to 16 match the
// fixed-size kernels in label_rows; larger ones take its default case.
std::size_t group_width(std::size_t k) {
  for (std::size_t w : {4, 8, 16})
    if (k <= w) return w;
  return (k + 3) / 4 * 4;
}

// Rows measured together for the narrow register groups.
constexpr std::size_t kRowsAtOnce = 4;

// The first centre with the smallest of k distances, from the fallback.
inline void take_nearest(const double* d, std::size_t k, std::uint64_t* label, double* best) {
  double smallest = kLargestFinite;
  std::uint64_t chosen = *label;
  // Stops at k rather than the padded width, so the zero padding can't win as a centre. The strict
  // comparison keeps the lowest index on a tie and passes over NaN distances.
  for (std::size_t c = 0; c < k; ++c)
    if (d[c] < smallest) {
      smallest = d[c];
      chosen = c;
    }
  *label = chosen;
  if (best) *best = smallest;
}

// The labelling loop, built for the baseline and for AVX2 registers (picked when
// the process starts, from what the processor offers). The build may not fuse a
// multiply and an add (ISO C++ mode), so both give the same bits.
// Labels rows [begin, end) of x, or, when `listed` is given, the rows
// listed[i] for i in [begin, end).
RUDIVIR_VECTOR_LOOP void label_rows(
    MatrixView x, std::size_t begin, std::size_t end, const std::size_t* listed, const double* transposed,
    std::size_t k, std::size_t width, std::uint64_t* labels, double* best, double* d) {
  const std::size_t p = x.cols;
  const auto row_of = [&](std::size_t i) {
    const std::size_t r = listed != nullptr ? listed[i] : i;
    return x.data + static_cast<std::ptrdiff_t>(r) * x.row_stride;
  };
  std::size_t i = begin;
  if (width == 4 || width == 8) {
    // Ten rows starting at 0 go as 0 to 3 and 4 to 7 here; rows 8 and 9 fall to the single-row
    // loop below.
    for (; i + kRowsAtOnce <= end; i += kRowsAtOnce) {
      const double* rows[kRowsAtOnce];
      for (std::size_t q = 0; q < kRowsAtOnce; ++q) rows[q] = row_of(i + q);
      if (width == 4)
        lane_distances_rows<4, kRowsAtOnce>(rows, x.col_stride, p, transposed, d);
      else
        lane_distances_rows<8, kRowsAtOnce>(rows, x.col_stride, p, transposed, d);
      // Row q's distances start at q * width. Results are placed relative to begin, not by row
      // number.
      for (std::size_t q = 0; q < kRowsAtOnce; ++q)
        take_nearest(d + q * width, k, labels + (i + q - begin), best ? best + (i + q - begin) : nullptr);
    }
  }
  for (; i < end; ++i) {
    const double* row = row_of(i);
    switch (width) {
      case 4: lane_distances<4>(row, x.col_stride, p, transposed, d); break;
      case 8: lane_distances<8>(row, x.col_stride, p, transposed, d); break;
      case 16: lane_distances<16>(row, x.col_stride, p, transposed, d); break;
      default: row_distances_any(row, x.col_stride, p, transposed, width, d); break;
    }
    take_nearest(d, k, labels + (i - begin), best ? best + (i - begin) : nullptr);
  }
}

}  // namespace

void CentreSearch::reset(const Matrix& centres) {
  k_ = centres.rows;
  width_ = group_width(k_);
  const std::size_t p = centres.cols;
  transposed_.assign(p * width_, 0.0);
  for (std::size_t c = 0; c < k_; ++c)
    for (std::size_t j = 0; j < p; ++j) transposed_[j * width_ + c] = centres(c, j);
}

void CentreSearch::assign(MatrixView x, std::size_t begin, std::size_t end, std::uint64_t* labels, double* best,
                          Scratch& scratch) const {
  // Room for four rows of padded distances, the most label_rows writes before it reads them back.
  scratch.distances.resize(kRowsAtOnce * width_);
  label_rows(x, begin, end, nullptr, transposed_.data(), k_, width_, labels, best, scratch.distances.data());
}

void CentreSearch::assign_listed(MatrixView x, const std::size_t* rows, std::size_t count, std::uint64_t* labels,
                                 Scratch& scratch) const {
  scratch.distances.resize(kRowsAtOnce * width_);
  label_rows(x, 0, count, rows, transposed_.data(), k_, width_, labels, nullptr, scratch.distances.data());
}

void assign_nearest(const Matrix& centres, MatrixView x, std::uint64_t* labels, double* best) {
  CentreSearch search;
  search.reset(centres);
  parallel::for_each_chunk(x.rows, 4096, [&](std::size_t begin, std::size_t end) {
    thread_local CentreSearch::Scratch scratch;
    // assign writes from the start of the pointers it is given, so each chunk shifts them by begin
    // and the chunks fill disjoint parts.
    search.assign(x, begin, end, labels + begin, best ? best + begin : nullptr, scratch);
  });
}

}  // namespace rudivir::ml::cluster_internal
