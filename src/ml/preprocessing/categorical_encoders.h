// The encoders of categorical feature matrices: OneHotEncoder (one indicator
// column per kept category of each feature, optionally dropping one) and
// OrdinalEncoder (each category replaced by its rank). Values are read with
// category_of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class DropMode : std::uint8_t { NoDrop = 0, First = 1, IfBinary = 2 };

struct OneHotEncoderModel {
  std::vector<std::vector<std::int64_t>> categories;  // per feature, ascending
  std::size_t n_features_in = 0;
  bool ignore_unknown = false;
  DropMode drop_mode = DropMode::NoDrop;

  // Output width: the sum over features of their block widths.
  std::size_t output_width() const;
  // Blocks in feature order, columns in category order; an unknown category is an
  // error ("unknown category {} in feature {}", features in order, rows within
  // each) unless ignore_unknown, which leaves its block zero.
  std::expected<Matrix, MlError> transform(MatrixView x) const;
  // The same, written row-major into out (rows x output_width() doubles, any
  // prior contents).
  std::expected<void, MlError> transform_into(MatrixView x, double* out) const;
};

struct OneHotEncoder {
  // Below 1 a share of the rows (rounded up), else a count (rounded down).
  std::optional<double> min_category_frequency;
  // The most frequent ones kept, ties to the smaller category.
  std::optional<std::size_t> max_categories_per_feature;
  bool ignore_unknown = false;
  DropMode drop_mode = DropMode::NoDrop;

  // NaN or an infinity anywhere: "OneHotEncoder does not support NaN or Inf values".
  std::expected<OneHotEncoderModel, MlError> fit(MatrixView x) const;
};

struct OrdinalEncoderModel {
  std::vector<std::vector<std::int64_t>> categories;  // per feature, ascending and distinct
  std::size_t n_features_in = 0;
  bool unknown_as_nan = false;

  // The rank of each category as a float; an unknown one is NaN with
  // unknown_as_nan, else the error of the first in column order.
  std::expected<Matrix, MlError> transform(MatrixView x) const;
  // The same, written row-major into out (rows x cols doubles, any prior contents).
  std::expected<void, MlError> transform_into(MatrixView x, double* out) const;
};

struct OrdinalEncoder {
  bool unknown_as_nan = false;

  // Never fails: NaN is category 0 here.
  OrdinalEncoderModel fit(MatrixView x) const;
};

}  // namespace rudivir::ml
