#include "ml/cluster/internal/centre_search.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/cluster/internal/distance.h"
#include "ml/core/parallel.h"
#include "ml/linalg/internal/eigen_bridge.h"

namespace rudivir::ml::cluster_internal {
namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The exact scan over the centres flagged in `candidate` (all when null).
std::uint64_t exact_scan(MatrixView x, std::size_t i, const Matrix& centres, const char* candidate,
                         std::uint64_t fallback, double* best_out) {
  double best = kLargestFinite;
  std::uint64_t label = fallback;
  for (std::size_t c = 0; c < centres.rows; ++c) {
    if (candidate && !candidate[c]) continue;
    const double d = squared_distance(x, i, centres.data.data() + c * centres.cols, centres.cols);
    if (d < best) {
      best = d;
      label = c;
    }
  }
  if (best_out) *best_out = best;
  return label;
}

}  // namespace

std::vector<double> row_squared_norms(MatrixView x) {
  std::vector<double> out(x.rows);
  parallel::for_each_chunk(x.rows, 8192, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < x.cols; ++j) s += x(i, j) * x(i, j);
      out[i] = s;
    }
  });
  return out;
}

void CentreSearch::reset(const Matrix& centres) {
  centres_ = &centres;
  norms_.resize(centres.rows);
  largest_norm_ = 0.0;
  for (std::size_t c = 0; c < centres.rows; ++c) {
    const double* row = centres.data.data() + c * centres.cols;
    double s = 0.0;
    for (std::size_t j = 0; j < centres.cols; ++j) s += row[j] * row[j];
    norms_[c] = s;
    largest_norm_ = std::max(largest_norm_, s);
  }
}

void CentreSearch::assign(MatrixView x, const double* row_norms, std::size_t begin, std::size_t end,
                          std::uint64_t* labels, double* best, Scratch& scratch) const {
  const Matrix& centres = *centres_;
  const std::size_t k = centres.rows;
  const std::size_t p = centres.cols;
  if (k == 0 || p == 0 || !std::isfinite(largest_norm_)) {
    for (std::size_t i = begin; i < end; ++i)
      labels[i - begin] = exact_scan(x, i, centres, nullptr, labels[i - begin], best ? best + (i - begin) : nullptr);
    return;
  }
  internal::prepare_blas();
  // |estimate - exact| stays below (2p + 4) eps (||x||^2 + ||c||^2) for products
  // summed in any order; twice that margin keeps every possible winner.
  const double margin = (4.0 * static_cast<double>(p) + 16.0) * std::numeric_limits<double>::epsilon();
  scratch.products.resize(kSearchRows * k);
  scratch.candidate.resize(k);
  char* candidate = scratch.candidate.data();
  const Eigen::Map<const Eigen::MatrixXd> centres_t(centres.data.data(), static_cast<Eigen::Index>(p),
                                                    static_cast<Eigen::Index>(k));
  for (std::size_t lo = begin; lo < end; lo += kSearchRows) {
    const std::size_t hi = std::min(end, lo + kSearchRows);
    const auto b = static_cast<Eigen::Index>(hi - lo);
    const double* block = x.data + static_cast<std::ptrdiff_t>(lo) * x.row_stride;
    if (!x.is_contiguous_row_major()) {
      scratch.rows.resize((hi - lo) * p);
      for (std::size_t i = lo; i < hi; ++i)
        for (std::size_t j = 0; j < p; ++j) scratch.rows[(i - lo) * p + j] = x(i, j);
      block = scratch.rows.data();
    }
    Eigen::Map<RowMajor> products(scratch.products.data(), b, static_cast<Eigen::Index>(k));
    products.noalias() = Eigen::Map<const RowMajor>(block, b, static_cast<Eigen::Index>(p)) * centres_t;
    for (std::size_t i = lo; i < hi; ++i) {
      const double xn = row_norms[i];
      const double* g = scratch.products.data() + (i - lo) * k;
      std::size_t m = 0;
      double low = std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < k; ++c) {
        const double estimate = xn - 2.0 * g[c] + norms_[c];
        if (estimate < low) {
          low = estimate;
          m = c;
        }
      }
      const double threshold = low + margin * (xn + norms_[m]);
      const bool all = !std::isfinite(threshold) || !std::isfinite(xn);
      std::size_t count = 0;
      std::size_t only = 0;
      for (std::size_t c = 0; c < k; ++c) {
        const double estimate = xn - 2.0 * g[c] + norms_[c];
        // NaN estimates stay candidates: the comparison is false.
        candidate[c] = all || !(estimate - margin * (xn + norms_[c]) > threshold);
        if (candidate[c]) {
          ++count;
          only = c;
        }
      }
      double* best_i = best ? best + (i - begin) : nullptr;
      std::uint64_t& label = labels[i - begin];
      if (count == 1) {
        const double d = squared_distance(x, i, centres.data.data() + only * p, p);
        if (d < kLargestFinite) label = only;
        if (best_i) *best_i = d < kLargestFinite ? d : kLargestFinite;
      } else {
        label = exact_scan(x, i, centres, candidate, label, best_i);
      }
    }
  }
}

void assign_nearest(const Matrix& centres, MatrixView x, std::uint64_t* labels, double* best) {
  // A few rows cost less scanned directly than through a product.
  if (x.rows < 16) {
    for (std::size_t i = 0; i < x.rows; ++i)
      labels[i] = exact_scan(x, i, centres, nullptr, labels[i], best ? best + i : nullptr);
    return;
  }
  CentreSearch search;
  search.reset(centres);
  const std::vector<double> norms = row_squared_norms(x);
  parallel::for_each_chunk(x.rows, 4096, [&](std::size_t begin, std::size_t end) {
    thread_local CentreSearch::Scratch scratch;
    search.assign(x, norms.data(), begin, end, labels + begin, best ? best + begin : nullptr, scratch);
  });
}

}  // namespace rudivir::ml::cluster_internal
