#include "ml/preprocessing/simple_imputer.h"

#include <algorithm>
#include <bit>
#include <string>

#include "ml/core/parallel.h"
#include "ml/preprocessing/internal/columns.h"
#include "ml/preprocessing/internal/missing.h"

namespace rudivir::ml {

namespace {

using preprocessing_internal::MissingTest;
using preprocessing_internal::total_less;

// Total order, then bit pattern: equal patterns end up next to each other even
// among NaNs, which the total order does not tell apart.
bool pattern_less(double a, double b) {
  if (total_less(a, b)) return true;
  if (total_less(b, a)) return false;
  return std::bit_cast<std::uint64_t>(a) < std::bit_cast<std::uint64_t>(b);
}

double median_of(std::vector<double>& v) {
  std::sort(v.begin(), v.end(), total_less);
  const std::size_t k = v.size();
  return k % 2 == 1 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) * 0.5;
}

double most_frequent_of(std::vector<double>& v) {
  std::sort(v.begin(), v.end(), pattern_less);
  double best = v[0];
  std::size_t best_count = 0;
  for (std::size_t at = 0; at < v.size();) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v[at]);
    std::size_t end = at + 1;
    while (end < v.size() && std::bit_cast<std::uint64_t>(v[end]) == bits) ++end;
    if (end - at > best_count) {  // strictly more: the first (smallest) of a tie stays
      best_count = end - at;
      best = v[at];
    }
    at = end;
  }
  return best;
}

}  // namespace

std::optional<ImputeStrategy> impute_strategy_from_text(std::string_view text) {
  if (text == "mean") return ImputeStrategy::Mean;
  if (text == "median") return ImputeStrategy::Median;
  if (text == "most_frequent") return ImputeStrategy::MostFrequent;
  if (text == "constant") return ImputeStrategy::Constant;
  return std::nullopt;
}

std::expected<SimpleImputerModel, MlError> SimpleImputer::fit(MatrixView x) const {
  const std::size_t d = x.cols;
  SimpleImputerModel model{std::vector<double>(d, fill_value), missing_values, d, add_indicator};
  if (strategy == ImputeStrategy::Constant) return model;
  const MissingTest missing(missing_values);
  std::vector<char> empty(d, 0);
  parallel::for_each(d, [&](std::size_t j) {
    std::vector<double> values;
    values.reserve(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i)
      if (const double v = x(i, j); !missing(v)) values.push_back(v);
    if (values.empty()) {
      empty[j] = 1;
      return;
    }
    double& stat = model.statistics[j];
    switch (strategy) {
      case ImputeStrategy::Mean: {
        double sum = 0.0;
        for (const double v : values) sum += v;
        stat = sum / static_cast<double>(values.size());
        break;
      }
      case ImputeStrategy::Median:
        stat = median_of(values);
        break;
      case ImputeStrategy::MostFrequent:
        stat = most_frequent_of(values);
        break;
      case ImputeStrategy::Constant:
        break;
    }
  });
  for (std::size_t j = 0; j < d; ++j)
    if (empty[j]) return std::unexpected(MlError::invalid_input("all values in feature " + std::to_string(j) + " are missing"));
  return model;
}

std::expected<Matrix, MlError> SimpleImputerModel::transform(MatrixView x) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok)
    return std::unexpected(ok.error());
  const std::size_t d = x.cols;
  const std::size_t width = add_indicator ? 2 * d : d;
  Matrix out(x.rows, width, 0.0);
  const MissingTest missing(missing_values);
  preprocessing_internal::for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* row = out.data.data() + i * width;
      for (std::size_t j = 0; j < d; ++j) {
        const double v = x(i, j);
        const bool fill = missing(v);
        row[j] = fill ? statistics[j] : v;
        if (add_indicator) row[d + j] = fill ? 1.0 : 0.0;
      }
    }
  });
  return out;
}

}  // namespace rudivir::ml
