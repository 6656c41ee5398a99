#include "ml/preprocessing/polynomial_features.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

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

void walk(std::size_t start, std::size_t current, PolynomialTerm& term, const PolynomialFeatures& config,
          std::size_t d, std::vector<PolynomialTerm>& terms) {
  if (current > 0) terms.push_back(term);
  if (start >= d || current == config.degree) return;
  const std::size_t max_power = config.interaction_only ? 1 : config.degree - current;
  for (std::size_t f = start; f < d; ++f) {
    for (std::size_t p = 1; p <= max_power; ++p) {
      term.emplace_back(f, p);
      walk(f + 1, current + p, term, config, d, terms);
      term.pop_back();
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
  model.terms.reserve(static_cast<std::size_t>(*count));
  if (include_bias) model.terms.emplace_back();
  PolynomialTerm term;
  walk(0, 0, term, *this, d, model.terms);
  return model;
}

std::expected<Matrix, MlError> PolynomialFeaturesModel::transform(MatrixView x) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok)
    return std::unexpected(ok.error());
  const std::size_t width = terms.size();
  if (width != 0 && x.rows > std::vector<double>().max_size() / width) throw std::bad_alloc();
  // The terms laid flat: term k's pairs are factors[offsets[k] .. offsets[k + 1]).
  std::vector<std::size_t> offsets{0};
  std::vector<std::pair<std::size_t, std::size_t>> factors;
  offsets.reserve(width + 1);
  for (const PolynomialTerm& t : terms) {
    factors.insert(factors.end(), t.begin(), t.end());
    offsets.push_back(factors.size());
  }
  Matrix out(x.rows, width);
  preprocessing_internal::for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* row = out.data.data() + i * width;
      for (std::size_t k = 0; k < width; ++k) {
        double value = 1.0;
        for (std::size_t at = offsets[k]; at < offsets[k + 1]; ++at)
          value *= integer_power(x(i, factors[at].first), factors[at].second);
        row[k] = value;
      }
    }
  });
  return out;
}

}  // namespace rudivir::ml
