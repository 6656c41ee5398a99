#include "ml/decomposition/sparse_coding.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/decomposition/internal/dense.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {

constexpr std::size_t kRowGrain = 32;
constexpr int kMaxSweeps = 100;

double soft_threshold(double a, double t) {
  if (a > t) return a - t;
  if (a < -t) return a + t;
  return 0.0;
}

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

// Rows coded side by side: the coordinate updates of one row form a chain of
// dependent multiply-subtracts and divisions, so several rows interleaved keep the
// core busy where one row waits on each result.
constexpr std::size_t kLanes = 4;

// Codes rows [begin, end) of b (n×k correlations Xᵀ·D rows) into codes, kLanes rows
// at a time. Every lane does exactly the arithmetic of coding its row alone: a lane
// whose sweep moved no code by 1e-6 or more stops changing while the others go on,
// so the codes are the same bits as row by row.
void lasso_rows(const double* corr, const double* gram, std::size_t k, double alpha, std::size_t begin,
                std::size_t end, double* codes) {
  std::vector<double> b(k * kLanes), c(k * kLanes);
  for (std::size_t first = begin; first < end; first += kLanes) {
    const std::size_t lanes = std::min(kLanes, end - first);
    // Unused lanes code a zero row: their first sweep moves nothing.
    for (std::size_t l = 0; l < k; ++l)
      for (std::size_t t = 0; t < kLanes; ++t) b[l * kLanes + t] = t < lanes ? corr[(first + t) * k + l] : 0.0;
    std::fill(c.begin(), c.end(), 0.0);
    bool active[kLanes];
    for (std::size_t t = 0; t < kLanes; ++t) active[t] = t < lanes;
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
      double delta[kLanes] = {};
      for (std::size_t l = 0; l < k; ++l) {
        const double* g = gram + l * k;
        double rho[kLanes];
        for (std::size_t t = 0; t < kLanes; ++t) rho[t] = b[l * kLanes + t];
        for (std::size_t j = 0; j < k; ++j) {
          if (j == l) continue;
          for (std::size_t t = 0; t < kLanes; ++t) rho[t] -= g[j] * c[j * kLanes + t];
        }
        const double diag = g[l];
        const double scale = std::isnan(diag) ? 1e-15 : std::max(diag, 1e-15);
        for (std::size_t t = 0; t < kLanes; ++t) {
          if (!active[t]) continue;
          const double updated = soft_threshold(rho[t] / scale, alpha / scale);
          const double change = std::abs(updated - c[l * kLanes + t]);
          if (change > delta[t]) delta[t] = change;
          c[l * kLanes + t] = updated;
        }
      }
      bool any = false;
      for (std::size_t t = 0; t < kLanes; ++t) {
        if (active[t] && delta[t] < 1e-6) active[t] = false;
        any = any || active[t];
      }
      if (!any) break;
    }
    for (std::size_t t = 0; t < lanes; ++t)
      for (std::size_t l = 0; l < k; ++l) codes[(first + t) * k + l] = c[l * kLanes + t];
  }
}

}  // namespace

Matrix sparse_encode_lasso(MatrixView x, MatrixView dictionary, double alpha) {
  const std::size_t n = x.rows, k = dictionary.rows;
  Matrix codes(n, k);
  if (n == 0 || k == 0) return codes;
  const Matrix gram = di::times_transposed(dictionary, dictionary);  // k×k
  const Matrix corr = di::times_transposed(x, dictionary);           // n×k: row i is B[·][i]
  parallel::for_each_chunk(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
    lasso_rows(corr.data.data(), gram.data.data(), k, alpha, begin, end, codes.data.data());
  });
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
