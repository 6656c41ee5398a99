/*
 * Computes the numbers behind a data profile: interpolated quantiles, standardised moments,
 * correlation matrices, Cramér's V, kernel densities and repeated rows. Both correlation matrices
 * end in the same dot products of centred columns; Spearman first replaces the values by their
 * ranks. No state is kept between calls. Spreads are compared with kEps, so a constant column
 * yields an absent moment, a zero coefficient or a very narrow density instead of a division by
 * zero.
 */
#include "ml/explorer/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "ml/core/parallel.h"
#include "ml/core/saturating_cast.h"

namespace rudivir::ml::explorer {

// Relies on the caller having sorted v, which is not checked. The position p * (n - 1) falls
// between two neighbours that are blended by its fraction: for {1, 2, 3, 4} and p = 0.25 it is
// 0.75, giving 0.25 * 1 + 0.75 * 2 = 1.75.
std::expected<double, MlError> quantile(std::span<const double> v, double p) {
  if (v.empty()) return std::unexpected(MlError::invalid_input("cannot compute quantile of empty slice"));
  // Written as a negation so that NaN, for which both comparisons are false, is rejected too.
  if (!(p >= 0.0 && p <= 1.0)) return std::unexpected(MlError::invalid_parameter("p", "quantile must be in [0, 1]"));
  const std::size_t n = v.size();
  if (n == 1) return v[0];
  const double h = p * static_cast<double>(n - 1);
  const double lo = std::floor(h);
  const auto ilo = static_cast<std::size_t>(lo);
  const std::size_t ihi = std::min(static_cast<std::size_t>(std::ceil(h)), n - 1);
  const double t = h - lo;
  return (1.0 - t) * v[ilo] + t * v[ihi];
}

namespace {

// Σz^power / n with z the standardised values, or absent for a tiny spread.
std::optional<double> standard_moment(std::span<const double> x, int power) {
  const double n = static_cast<double>(x.size());
  double sum = 0.0;
  for (double v : x) sum += v;
  const double mean = sum / n;
  double ss = 0.0;
  for (double v : x) ss += (v - mean) * (v - mean);
  const double s = std::sqrt(ss / n);
  // A NaN spread is not below kEps, so a column with NaN goes on and returns NaN instead of an
  // absent value.
  if (s < kEps) return std::nullopt;
  double m = 0.0;
  for (double v : x) {
    const double z = (v - mean) / s;
    m += power == 3 ? z * z * z : z * z * z * z;
  }
  return m / n;
}

}  // namespace

std::optional<double> skewness(std::span<const double> x) {
  if (x.size() < 3) return std::nullopt;
  return standard_moment(x, 3);
}

std::optional<double> kurtosis(std::span<const double> x) {
  if (x.size() < 4) return std::nullopt;
  auto m = standard_moment(x, 4);
  if (!m) return std::nullopt;
  // A normal distribution has a fourth standardised moment of 3, so the result is 0 for that
  // shape.
  return *m - 3.0;
}

namespace {

Matrix pearson_of(MatrixView x) {
  const std::size_t n = x.rows;
  const std::size_t m = x.cols;
  const double dn = static_cast<double>(n);
  std::vector<double> mean(m, 0.0), sd(m, 0.0);
  // Column-major centred copy, so each pair is one contiguous dot product.
  std::vector<double> centred(n * m);
  // A task writes mean, sd and centred values of its own column alone, so the tasks need no lock.
  parallel::for_each(m, [&](std::size_t k) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += x(i, k);
    mean[k] = sum / dn;
    double ss = 0.0;
    double* col = &centred[k * n];
    for (std::size_t i = 0; i < n; ++i) {
      col[i] = x(i, k) - mean[k];
      ss += col[i] * col[i];
    }
    sd[k] = std::sqrt(ss / dn);
  });
  Matrix r(m, m);
  // Row i of the upper triangle per task; each entry is one dot product.
  parallel::for_each(m, [&](std::size_t i) {
    // Set without computing, so constant and NaN columns also have 1 on the diagonal.
    r(i, i) = 1.0;
    for (std::size_t j = i + 1; j < m; ++j) {
      double c = 0.0;
      // A NaN spread passes this negated test and turns the coefficient into NaN, unless the other
      // column is constant, in which case it stays 0.
      if (!(sd[i] < kEps || sd[j] < kEps)) {
        const double* a = &centred[i * n];
        const double* b = &centred[j * n];
        double s = 0.0;
        for (std::size_t t = 0; t < n; ++t) s += a[t] * b[t];
        c = s / dn / (sd[i] * sd[j]);
      }
      // The pair belongs to the task of its smaller index, so mirroring it below the diagonal
      // never collides with another task.
      r(i, j) = c;
      r(j, i) = c;
    }
  });
  return r;
}

}  // namespace

std::expected<Matrix, MlError> pearson_correlation(MatrixView x) {
  if (x.rows < 2) return std::unexpected(MlError::invalid_input("Pearson correlation requires at least 2 rows"));
  return pearson_of(x);
}

std::vector<double> average_ranks(std::span<const double> column) {
  const std::size_t n = column.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A total order with NaN last, so where NaN ends up is fixed.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double va = column[a];
    const double vb = column[b];
    if (std::isnan(va)) return false;
    if (std::isnan(vb)) return true;
    return va < vb;
  });
  std::vector<double> ranks(n);
  std::size_t g = 0;
  while (g < n) {
    // The run is measured against its first value, not the previous one, so a chain of tiny steps
    // cannot grow into one long tie. NaN differences fail the test, leaving each NaN alone.
    const double first = column[order[g]];
    std::size_t e = g + 1;
    while (e < n && std::abs(column[order[e]] - first) < kEps) ++e;
    // Mean of the 1-based positions g + 1 to e: in {10, 20, 20, 30} the tie has g = 1 and e = 3,
    // so both get (2 + 3) / 2 = 2.5.
    const double rank = (static_cast<double>(g + 1) + static_cast<double>(e)) / 2.0;
    for (std::size_t t = g; t < e; ++t) ranks[order[t]] = rank;
    g = e;
  }
  return ranks;
}

std::expected<Matrix, MlError> spearman_correlation(MatrixView x) {
  if (x.rows < 2) return std::unexpected(MlError::invalid_input("Spearman correlation requires at least 2 rows"));
  Matrix ranks(x.rows, x.cols);
  std::vector<double> column(x.rows);
  for (std::size_t k = 0; k < x.cols; ++k) {
    for (std::size_t i = 0; i < x.rows; ++i) column[i] = x(i, k);
    const std::vector<double> r = average_ranks(column);
    for (std::size_t i = 0; i < x.rows; ++i) ranks(i, k) = r[i];
  }
  return pearson_of(ranks.view());
}

double cramers_v(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0.0;
  std::vector<std::int64_t> ia(n), ib(n);
  for (std::size_t i = 0; i < n; ++i) {
    ia[i] = saturating_cast<std::int64_t>(std::round(a[i]));
    ib[i] = saturating_cast<std::int64_t>(std::round(b[i]));
  }
  auto categories = [](std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  const std::vector<std::int64_t> ca = categories(ia);
  const std::vector<std::int64_t> cb = categories(ib);
  const std::size_t r = ca.size();
  const std::size_t c = cb.size();
  // A single category carries no association, and it would make the divisor below zero.
  if (r < 2 || c < 2) return 0.0;
  std::vector<double> table(r * c, 0.0), rows(r, 0.0), cols(c, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // The search always hits, because the category lists were built from these same values.
    const auto ra = static_cast<std::size_t>(std::lower_bound(ca.begin(), ca.end(), ia[i]) - ca.begin());
    const auto rb = static_cast<std::size_t>(std::lower_bound(cb.begin(), cb.end(), ib[i]) - cb.begin());
    table[ra * c + rb] += 1.0;
    rows[ra] += 1.0;
    cols[rb] += 1.0;
  }
  const double dn = static_cast<double>(n);
  double chi2 = 0.0;
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c; ++j) {
      // The count expected if the two columns were independent. For a = b = {0, 1, 0, 1} each cell
      // expects 1 and holds 2 or 0, so chi2 is 4 and V is sqrt(4 / (4 * 1)) = 1.
      const double e = rows[i] * cols[j] / dn;
      if (e > 0.0) chi2 += (table[i * c + j] - e) * (table[i * c + j] - e) / e;
    }
  return std::sqrt(chi2 / (dn * static_cast<double>(std::min(r - 1, c - 1))));
}

Density kernel_density(std::span<const double> values, std::optional<double> spread, std::optional<double> lo,
                       std::optional<double> hi) {
  const double n = static_cast<double>(values.size());
  double sigma = 1.0;
  // An absent spread counts as 1; a vanishing one is raised to kEps so the bandwidth stays above
  // zero.
  if (spread) sigma = *spread <= kEps ? kEps : *spread;
  Density out;
  out.bandwidth = 1.06 * sigma * std::pow(n, -0.2);
  const double low = lo.value_or(0.0);
  double width = hi.value_or(1.0) - low;
  if (width <= kEps) width = kEps;
  // The grid reaches a tenth of the width past both ends: for lo = 0 and hi = 10 it runs from -1
  // to 11.
  const double start = low - 0.1 * width;
  out.grid.resize(100);
  out.density.resize(100);
  for (std::size_t k = 0; k < 100; ++k) {
    const double xk = start + (static_cast<double>(k) / 99.0) * 1.2 * width;
    double s = 0.0;
    for (double v : values) {
      const double u = (xk - v) / out.bandwidth;
      s += std::exp(-0.5 * u * u) / 2.5066282746310002;
    }
    out.grid[k] = xk;
    out.density[k] = s / (out.bandwidth * n);
  }
  return out;
}

namespace {

// Comparing bits makes NaNs with the same payload equal and keeps 0.0 apart from -0.0, unlike ==.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

std::vector<std::size_t> find_duplicate_rows(MatrixView x) {
  const std::size_t m = x.cols;
  // Rows are hashed by their bit patterns and compared by index, so no key is copied.
  auto row_hash = [&](std::size_t i) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t j = 0; j < m; ++j) {
      h ^= bits(x(i, j));
      h *= 0x100000001b3ull;
      // Multiplication carries changes upwards only; this shift brings the high bits back down
      // into the low ones.
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
  };
  auto row_equal = [&](std::size_t a, std::size_t b) {
    for (std::size_t j = 0; j < m; ++j)
      if (bits(x(a, j)) != bits(x(b, j))) return false;
    return true;
  };
  std::unordered_set<std::size_t, decltype(row_hash), decltype(row_equal)> seen(x.rows, row_hash, row_equal);
  std::vector<std::size_t> out;
  // Insertion fails when an equal row is already held, so the first occurrence is not reported and
  // the indices come out ascending.
  for (std::size_t i = 0; i < x.rows; ++i)
    if (!seen.insert(i).second) out.push_back(i);
  return out;
}

}  // namespace rudivir::ml::explorer
