#include "ml/preprocessing/polynomial_features.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "ml/preprocessing/internal/columns.h"

namespace rudivir::ml {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// C(n, k) exactly, or nothing past 64 bits. Each partial product C(n-k+i, i) is a
// whole number, so dividing at every step stays exact.
std::optional<u64> binomial(u64 n, u64 k) {
  if (k > n) return u64{0};
  k = std::min(k, n - k);
  u128 value = 1;
  for (u64 i = 1; i <= k; ++i) {
    value = value * (n - k + i) / i;
    if (value > std::numeric_limits<u64>::max()) return std::nullopt;
  }
  return static_cast<u64>(value);
}

std::optional<u64> add(std::optional<u64> a, std::optional<u64> b) {
  if (!a || !b || *a > std::numeric_limits<u64>::max() - *b) return std::nullopt;
  return *a + *b;
}

// Appends the terms that extend `term` (column `self`, or none for the empty
// term without a bias column) in depth-first order, with the column each one
// extends by a single factor: the same term with its last power one lower.
void walk(std::size_t start, std::size_t current, std::size_t self, PolynomialTerm& term,
          const PolynomialFeatures& config, std::size_t d, PolynomialFeaturesModel& model) {
  if (start >= d || current == config.degree) return;
  const std::size_t max_power = config.interaction_only ? 1 : config.degree - current;
  for (std::size_t f = start; f < d; ++f) {
    std::size_t lower = self;
    for (std::size_t p = 1; p <= max_power; ++p) {
      term.emplace_back(f, p);
      const std::size_t k = model.terms.size();
      model.terms.push_back(term);
      model.chain_parent.push_back(lower);
      model.chain_feature.push_back(f);
      walk(f + 1, current + p, k, term, config, d, model);
      term.pop_back();
      lower = k;
    }
  }
}

double integer_power(double base, std::size_t power) {
  double result = 1.0;
  while (power > 0) {
    if (power & 1U) result *= base;
    power >>= 1U;
    if (power > 0) base *= base;
  }
  return result;
}

}  // namespace

std::optional<std::uint64_t> polynomial_column_count(std::size_t n_features, std::size_t degree,
                                                     bool interaction_only, bool include_bias) {
  std::optional<u64> count = u64{include_bias ? 1U : 0U};
  if (n_features == 0) return count;
  if (!interaction_only) {
    if (degree > std::numeric_limits<u64>::max() - n_features) return std::nullopt;
    // Monomials of degree 0..degree in d variables, less the constant.
    if (auto all = binomial(u64{n_features} + degree, std::min<u64>(degree, n_features)); all) {
      count = add(count, *all - 1);
    } else {
      return std::nullopt;
    }
    return count;
  }
  const std::size_t top = std::min(degree, n_features);
  for (std::size_t k = 1; k <= top && count; ++k) count = add(count, binomial(n_features, k));
  return count;
}

std::expected<PolynomialFeaturesModel, MlError> PolynomialFeatures::fit(MatrixView x) const {
  if (degree == 0) return std::unexpected(MlError::invalid_parameter("degree", "must be >= 1"));
  const std::size_t d = x.cols;
  const std::optional<u64> count = polynomial_column_count(d, degree, interaction_only, include_bias);
  if (!count || *count > kMaxPolynomialColumns) {
    const std::string n = count ? std::to_string(*count)
                                : "more than " + std::to_string(std::numeric_limits<u64>::max());
    return std::unexpected(MlError::invalid_parameter(
        "degree", "expands " + std::to_string(d) + " features to " + n + " output columns (limit " +
                      std::to_string(kMaxPolynomialColumns) + ")"));
  }
  PolynomialFeaturesModel model{{}, d, degree, interaction_only, include_bias};
  const auto width = static_cast<std::size_t>(*count);
  model.terms.reserve(width);
  model.chain_parent.reserve(width);
  model.chain_feature.reserve(width);
  std::size_t root = PolynomialFeaturesModel::kNoColumn;
  if (include_bias) {
    root = 0;
    model.terms.emplace_back();
    model.chain_parent.push_back(PolynomialFeaturesModel::kNoColumn);
    model.chain_feature.push_back(PolynomialFeaturesModel::kNoColumn);
  }
  PolynomialTerm term;
  walk(0, 0, root, term, *this, d, model);
  return model;
}

void PolynomialFeaturesModel::build_chain() {
  chain_parent.clear();
  chain_feature.clear();
  std::map<PolynomialTerm, std::size_t> index;
  for (std::size_t k = 0; k < terms.size(); ++k) index.emplace(terms[k], k);
  std::vector<std::size_t> parent(terms.size(), kNoColumn);
  std::vector<std::size_t> feature(terms.size(), kNoColumn);
  for (std::size_t k = 0; k < terms.size(); ++k) {
    if (terms[k].empty()) continue;
    PolynomialTerm lower = terms[k];
    feature[k] = lower.back().first;
    if (--lower.back().second == 0) lower.pop_back();
    if (auto found = index.find(lower); found != index.end() && found->second < k) {
      parent[k] = found->second;
    } else if (!lower.empty()) {
      return;  // no earlier column to extend: transform by powers
    }
  }
  chain_parent = std::move(parent);
  chain_feature = std::move(feature);
}

namespace {

// Rows per task for an output of `width` columns: about as many values per task
// as the element-wise loops take, however wide the terms make each row. Each row
// is computed alone, so the split never changes a value.
std::size_t rows_per_task(std::size_t width) {
  return std::max<std::size_t>(16, preprocessing_internal::kRowGrain * 16 / std::max<std::size_t>(width, 1));
}

template <typename Task>
void for_output_rows(std::size_t rows, std::size_t width, Task&& task) {
  const std::size_t grain = rows_per_task(width);
  if (rows <= grain) {
    if (rows > 0) task(std::size_t{0}, rows);
    return;
  }
  parallel::for_each_chunk(rows, grain, task);
}

}  // namespace

void PolynomialFeaturesModel::transform_by_powers(MatrixView x, double* out) const {
  const std::size_t width = terms.size();
  for_output_rows(x.rows, width, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* row = out + i * width;
      for (std::size_t k = 0; k < width; ++k) {
        double value = 1.0;
        for (const auto& [f, p] : terms[k]) value *= integer_power(x(i, f), p);
        row[k] = value;
      }
    }
  });
}

std::expected<Matrix, MlError> PolynomialFeaturesModel::transform(MatrixView x) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok)
    return std::unexpected(ok.error());
  const std::size_t width = terms.size();
  if (width != 0 && x.rows > std::vector<double>().max_size() / width) throw std::bad_alloc();
  Matrix out(x.rows, width);
  if (auto ok = transform_into(x, out.data.data()); !ok) return std::unexpected(ok.error());
  return out;
}

namespace {

// Consecutive output columns that extend one earlier column by consecutive input
// columns: columns [begin, begin + count) are row[parent] times inputs feature,
// feature + 1, ... (the inputs alone without a parent; the constant 1 without a
// feature, count 1). Depth-first order makes most runs as long as the inputs
// left after a term's last factor, so a row is a few scaled slices of x.
struct ChainRun {
  std::size_t begin;
  std::size_t count;
  std::size_t parent;
  std::size_t feature;
};

std::vector<ChainRun> chain_runs(const std::vector<std::size_t>& parent, const std::vector<std::size_t>& feature) {
  constexpr std::size_t kNone = PolynomialFeaturesModel::kNoColumn;
  std::vector<ChainRun> runs;
  for (std::size_t k = 0; k < parent.size(); ++k) {
    if (!runs.empty() && feature[k] != kNone) {
      ChainRun& last = runs.back();
      if (last.feature != kNone && last.parent == parent[k] && last.feature + last.count == feature[k]) {
        ++last.count;
        continue;
      }
    }
    runs.push_back({k, 1, parent[k], feature[k]});
  }
  return runs;
}

// One output row from its input row (element stride `step`, 1 for contiguous
// rows, which the compiler vectorises; the output never overlaps the input). Every
// parent lies before its run, so it is final when the run reads it; each value is
// the chain's one product.
template <std::ptrdiff_t Fixed>
[[gnu::always_inline]] inline void chain_row(const std::vector<ChainRun>& runs, const double* __restrict in,
                                             std::ptrdiff_t step, double* __restrict row) {
  constexpr std::size_t kNone = PolynomialFeaturesModel::kNoColumn;
  if constexpr (Fixed != 0) step = Fixed;
  for (const ChainRun& run : runs) {
    double* to = row + run.begin;
    if (run.feature == kNone) {
      *to = 1.0;
      continue;
    }
    const double* from = in + static_cast<std::ptrdiff_t>(run.feature) * step;
    if (run.parent == kNone) {
      for (std::size_t t = 0; t < run.count; ++t) to[t] = from[static_cast<std::ptrdiff_t>(t) * step];
    } else {
      const double factor = row[run.parent];
      for (std::size_t t = 0; t < run.count; ++t) to[t] = factor * from[static_cast<std::ptrdiff_t>(t) * step];
    }
  }
}

// Rows [begin, end) by chain_row; also compiled for AVX2 hardware (wider products
// and moves; no FMA is involved, so the values are the same).
[[gnu::always_inline]] inline void chain_rows_body(const std::vector<ChainRun>& runs, MatrixView x, std::size_t begin,
                                                   std::size_t end, std::size_t width, double* out) {
  for (std::size_t i = begin; i < end; ++i) {
    const double* in = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    if (x.col_stride == 1) {
      chain_row<1>(runs, in, 1, out + i * width);
    } else {
      chain_row<0>(runs, in, x.col_stride, out + i * width);
    }
  }
}

[[gnu::target("avx2")]] void chain_rows_avx2(const std::vector<ChainRun>& runs, MatrixView x, std::size_t begin,
                                             std::size_t end, std::size_t width, double* out) {
  chain_rows_body(runs, x, begin, end, width, out);
}

void chain_rows_baseline(const std::vector<ChainRun>& runs, MatrixView x, std::size_t begin, std::size_t end,
                         std::size_t width, double* out) {
  chain_rows_body(runs, x, begin, end, width, out);
}

}  // namespace

std::expected<void, MlError> PolynomialFeaturesModel::transform_into(MatrixView x, double* out) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok) return ok;
  const std::size_t width = terms.size();
  if (chain_parent.size() != width || chain_feature.size() != width) {
    transform_by_powers(x, out);
    return {};
  }
  const std::vector<ChainRun> runs = chain_runs(chain_parent, chain_feature);
  const bool avx2 = has_avx2();
  for_output_rows(x.rows, width, [&](std::size_t begin, std::size_t end) {
    if (avx2) {
      chain_rows_avx2(runs, x, begin, end, width, out);
    } else {
      chain_rows_baseline(runs, x, begin, end, width, out);
    }
  });
  return {};
}

}  // namespace rudivir::ml
