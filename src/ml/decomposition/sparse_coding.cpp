#include "ml/decomposition/sparse_coding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"
#include "ml/decomposition/internal/dense.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {

constexpr std::size_t kRowGrain = 32;
// Multiply-adds of the correlations below which the rows are coded on the caller.
constexpr std::size_t kSerialWork = 1 << 13;
constexpr int kMaxSweeps = 100;


// Solves G·w = b (s×s) by elimination with partial pivoting; a pivot below 1e-15
// gives 0 for its unknown.
std::vector<double> solve_small(std::vector<double> a, std::size_t s) {
  const std::size_t width = s + 1;
  for (std::size_t p = 0; p < s; ++p) {
    std::size_t q = p;
    for (std::size_t r = p + 1; r < s; ++r)
      if (std::abs(a[r * width + p]) > std::abs(a[q * width + p])) q = r;
    if (q != p)
      for (std::size_t c = 0; c < width; ++c) std::swap(a[p * width + c], a[q * width + c]);
    const double pivot = a[p * width + p];
    if (p + 1 == s || std::abs(pivot) < 1e-15) continue;
    for (std::size_t r = p + 1; r < s; ++r) {
      const double factor = a[r * width + p] / pivot;
      for (std::size_t c = p; c < width; ++c) a[r * width + c] -= factor * a[p * width + c];
    }
  }
  std::vector<double> w(s, 0.0);
  for (std::size_t p = s; p-- > 0;) {
    double v = a[p * width + s];
    for (std::size_t t = p + 1; t < s; ++t) v -= a[p * width + t] * w[t];
    const double pivot = a[p * width + p];
    w[p] = std::abs(pivot) > 1e-15 ? v / pivot : 0.0;
  }
  return w;
}

}  // namespace

namespace {

// Rows coded side by side, one per lane of a four-wide vector: the coordinate
// updates of one row form a chain of dependent multiply-subtracts and divisions,
// so interleaved rows keep the core busy where one row waits on each result.
// Codes rows [begin, end) of X − mean (mean null: X itself) against the k atoms
// (k×f, contiguous) into codes. Each row's correlations with the atoms are sums
// over the features in order, formed here while the rows are in cache. Every lane
// does exactly the arithmetic of coding its row alone (the vector operations are
// the scalar ones): a lane whose sweep moved no code by 1e-6 or more keeps its
// codes while the others go on, so the codes are the same bits as row by row.
RUDIVIR_VECTOR_LOOP void lasso_rows(MatrixView x, const double* mean, const double* atoms, const double* gram,
                                    std::size_t k, double alpha, std::size_t begin, std::size_t end,
                                    double* codes) {
  const std::size_t f = x.cols;
  // Each coordinate's divisor and threshold, the same for every row and sweep.
  std::vector<double> scale(k), threshold(k);
  for (std::size_t l = 0; l < k; ++l) {
    const double diag = gram[l * k + l];
    scale[l] = std::isnan(diag) ? 1e-15 : std::max(diag, 1e-15);
    threshold[l] = alpha / scale[l];
  }
  // Four doubles per coordinate (one per lane), copied in and out of vectors: a
  // vector's alignment is not the allocator's.
  std::vector<double> rows(f * kLaneCount), b(k * kLaneCount), c(k * kLaneCount);
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  const Lanes stop = {1e-6, 1e-6, 1e-6, 1e-6};
  for (std::size_t first = begin; first < end; first += kLaneCount) {
    const std::size_t lanes = std::min(kLaneCount, end - first);
    // Unused lanes code a zero row: their first sweep moves nothing.
    for (std::size_t j = 0; j < f; ++j)
      for (std::size_t t = 0; t < kLaneCount; ++t)
        rows[j * kLaneCount + t] = t < lanes ? (mean ? x(first + t, j) - mean[j] : x(first + t, j)) : 0.0;
    for (std::size_t l = 0; l < k; ++l) {
      const double* atom = atoms + l * f;
      Lanes sum = zero, v;
      for (std::size_t j = 0; j < f; ++j) {
        std::memcpy(&v, &rows[j * kLaneCount], sizeof v);
        sum += v * atom[j];
      }
      std::memcpy(&b[l * kLaneCount], &sum, sizeof sum);
    }
    std::fill(c.begin(), c.end(), 0.0);
    LaneMask active = {-1, -1, -1, -1};
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
      Lanes delta = zero;
      for (std::size_t l = 0; l < k; ++l) {
        const double* g = gram + l * k;
        Lanes rho, cj;
        std::memcpy(&rho, &b[l * kLaneCount], sizeof rho);
        for (std::size_t j = 0; j < k; ++j) {
          if (j == l) continue;
          std::memcpy(&cj, &c[j * kLaneCount], sizeof cj);
          rho -= g[j] * cj;
        }
        const Lanes a = rho / scale[l];
        const Lanes t = zero + threshold[l];
        // sign(a)·max(|a| − t, 0) as the three cases; a NaN gives 0.
        const Lanes updated = a > t ? a - t : (a < -t ? a + t : zero);
        Lanes old;
        std::memcpy(&old, &c[l * kLaneCount], sizeof old);
        const Lanes step = updated - old;
        const Lanes change = step < zero ? -step : step;
        delta = (active != 0) & (change > delta) ? change : delta;
        const Lanes kept = active != 0 ? updated : old;
        std::memcpy(&c[l * kLaneCount], &kept, sizeof kept);
      }
      active &= delta < stop ? LaneMask{0, 0, 0, 0} : LaneMask{-1, -1, -1, -1};
      if (!(active[0] | active[1] | active[2] | active[3])) break;
    }
    for (std::size_t t = 0; t < lanes; ++t)
      for (std::size_t l = 0; l < k; ++l) codes[(first + t) * k + l] = c[l * kLaneCount + t];
  }
}

}  // namespace

Matrix sparse_encode_lasso(MatrixView x, MatrixView dictionary, double alpha, std::span<const double> mean) {
  const std::size_t n = x.rows, k = dictionary.rows;
  Matrix codes(n, k);
  if (n == 0 || k == 0) return codes;
  const Matrix atoms = Matrix::copy_of(dictionary);
  const Matrix gram = di::times_transposed(dictionary, dictionary);  // k×k
  const double* shift = mean.empty() ? nullptr : mean.data();
  const auto code = [&](std::size_t begin, std::size_t end) {
    lasso_rows(x, shift, atoms.data.data(), gram.data.data(), k, alpha, begin, end, codes.data.data());
  };
  // A few hundred rows cost less than the pool's hand-over.
  if (n * k * x.cols < kSerialWork) {
    code(0, n);
  } else {
    parallel::for_each_chunk(n, kRowGrain, code);
  }
  return codes;
}

Matrix sparse_encode_omp(MatrixView x, MatrixView dictionary, std::size_t max_atoms) {
  const std::size_t n = x.rows, k = dictionary.rows, f = dictionary.cols;
  Matrix codes(n, k);
  if (n == 0 || k == 0) return codes;
  const Matrix atoms = Matrix::copy_of(dictionary);
  const std::size_t limit = std::min(k, max_atoms);
  parallel::for_each_chunk(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
    std::vector<double> sample(f), residual(f);
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t t = 0; t < f; ++t) sample[t] = x(i, t);
      residual = sample;
      std::vector<std::size_t> selected;
      std::vector<char> used(k, 0);
      for (std::size_t step = 0; step < limit; ++step) {
        double best = 0.0;
        std::size_t pick = 0;
        for (std::size_t h = 0; h < k; ++h) {
          if (used[h] != 0) continue;
          double dot = 0.0;
          for (std::size_t t = 0; t < f; ++t) dot += atoms(h, t) * residual[t];
          if (std::abs(dot) > best) {
            best = std::abs(dot);
            pick = h;
          }
        }
        if (best < 1e-10) break;
        selected.push_back(pick);
        used[pick] = 1;
        const std::size_t s = selected.size();
        std::vector<double> system(s * (s + 1), 0.0);
        for (std::size_t a = 0; a < s; ++a) {
          for (std::size_t b = 0; b < s; ++b) {
            double dot = 0.0;
            for (std::size_t t = 0; t < f; ++t) dot += atoms(selected[a], t) * atoms(selected[b], t);
            system[a * (s + 1) + b] = dot;
          }
          double rhs = 0.0;
          for (std::size_t t = 0; t < f; ++t) rhs += atoms(selected[a], t) * sample[t];
          system[a * (s + 1) + s] = rhs;
        }
        const std::vector<double> w = solve_small(std::move(system), s);
        residual = sample;
        for (std::size_t a = 0; a < s; ++a)
          for (std::size_t t = 0; t < f; ++t) residual[t] -= w[a] * atoms(selected[a], t);
        for (std::size_t a = 0; a < s; ++a) codes(i, selected[a]) = w[a];
      }
    }
  });
  return codes;
}

}  // namespace rudivir::ml
