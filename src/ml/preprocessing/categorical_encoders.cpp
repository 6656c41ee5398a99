#include "ml/preprocessing/categorical_encoders.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "ml/core/parallel.h"
#include "ml/preprocessing/category.h"
#include "ml/preprocessing/internal/columns.h"
#include "ml/preprocessing/internal/sorted_categories.h"

namespace rudivir::ml {

namespace {

using preprocessing_internal::kUnknown;
using preprocessing_internal::position_of;

MlError unknown_category(std::int64_t category, std::size_t feature) {
  return MlError::invalid_input("unknown category " + std::to_string(category) + " in feature " +
                                std::to_string(feature));
}

std::vector<std::int64_t> categories_of_column(MatrixView x, std::size_t j) {
  std::vector<std::int64_t> out(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) out[i] = category_of(x(i, j));
  return out;
}

// The kept categories of one column, ascending.
std::vector<std::int64_t> kept_categories(const OneHotEncoder& config, MatrixView x, std::size_t j) {
  std::vector<std::int64_t> values = categories_of_column(x, j);
  std::sort(values.begin(), values.end());
  std::vector<std::pair<std::int64_t, std::size_t>> counts;  // ascending categories
  for (const std::int64_t v : values) {
    if (counts.empty() || counts.back().first != v) counts.emplace_back(v, 0);
    ++counts.back().second;
  }
  if (config.min_category_frequency) {
    const double f = *config.min_category_frequency;
    const double threshold = f < 1.0 ? std::ceil(f * static_cast<double>(x.rows)) : std::floor(f);
    std::erase_if(counts, [&](const auto& c) { return !(static_cast<double>(c.second) >= threshold); });
  }
  if (config.max_categories_per_feature && counts.size() > *config.max_categories_per_feature) {
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    counts.resize(*config.max_categories_per_feature);
    std::sort(counts.begin(), counts.end());
  }
  std::vector<std::int64_t> out;
  out.reserve(counts.size());
  for (const auto& c : counts) out.push_back(c.first);
  return out;
}

// Whether feature j's first category has no column.
bool drops_first(DropMode mode, std::size_t categories) {
  return (mode == DropMode::First && categories > 0) || (mode == DropMode::IfBinary && categories == 2);
}

}  // namespace

std::expected<OneHotEncoderModel, MlError> OneHotEncoder::fit(MatrixView x) const {
  for (std::size_t j = 0; j < x.cols; ++j)
    for (std::size_t i = 0; i < x.rows; ++i)
      if (!std::isfinite(x(i, j))) return std::unexpected(MlError::invalid_input("OneHotEncoder does not support NaN or Inf values"));
  OneHotEncoderModel model{std::vector<std::vector<std::int64_t>>(x.cols), x.cols, ignore_unknown, drop_mode};
  parallel::for_each(x.cols, [&](std::size_t j) { model.categories[j] = kept_categories(*this, x, j); });
  return model;
}

std::size_t OneHotEncoderModel::output_width() const {
  std::size_t width = 0;
  for (const auto& c : categories) width += c.size() - (drops_first(drop_mode, c.size()) ? 1 : 0);
  return width;
}

std::expected<Matrix, MlError> OneHotEncoderModel::transform(MatrixView x) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok)
    return std::unexpected(ok.error());
  const std::size_t width = output_width();
  Matrix out(x.rows, width, 0.0);
  std::size_t block = 0;
  for (std::size_t j = 0; j < x.cols; ++j) {
    const std::vector<std::int64_t>& cats = categories[j];
    const bool drop = drops_first(drop_mode, cats.size());
    for (std::size_t i = 0; i < x.rows; ++i) {
      const std::int64_t category = category_of(x(i, j));
      const std::size_t p = position_of(cats, category);
      if (p == kUnknown) {
        if (ignore_unknown) continue;
        return std::unexpected(unknown_category(category, j));
      }
      if (drop && p == 0) continue;
      out(i, block + p - (drop ? 1 : 0)) = 1.0;
    }
    block += cats.size() - (drop ? 1 : 0);
  }
  return out;
}

OrdinalEncoderModel OrdinalEncoder::fit(MatrixView x) const {
  OrdinalEncoderModel model{std::vector<std::vector<std::int64_t>>(x.cols), x.cols, unknown_as_nan};
  parallel::for_each(x.cols, [&](std::size_t j) {
    model.categories[j] = preprocessing_internal::distinct_sorted(categories_of_column(x, j));
  });
  return model;
}

std::expected<Matrix, MlError> OrdinalEncoderModel::transform(MatrixView x) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok)
    return std::unexpected(ok.error());
  Matrix out(x.rows, x.cols);
  for (std::size_t j = 0; j < x.cols; ++j) {
    for (std::size_t i = 0; i < x.rows; ++i) {
      const std::int64_t category = category_of(x(i, j));
      const std::size_t p = position_of(categories[j], category);
      if (p == kUnknown) {
        if (!unknown_as_nan) return std::unexpected(unknown_category(category, j));
        out(i, j) = std::numeric_limits<double>::quiet_NaN();
      } else {
        out(i, j) = static_cast<double>(p);
      }
    }
  }
  return out;
}

}  // namespace rudivir::ml
