// The encoders of one label vector: LabelEncoder (label to class index and back)
// and LabelBinarizer (one-vs-all indicators), sharing one fitted model. Labels
// are read with category_of.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct LabelEncoderModel {
  std::vector<std::int64_t> classes;  // ascending and distinct

  // Each label's class index as a float; an unseen label is refused.
  std::expected<std::vector<double>, MlError> transform(VectorView y) const;
  // Codes are truncated toward zero to an index (negative and NaN give 0, too
  // large ones clamp); an index past the classes is refused.
  std::expected<std::vector<double>, MlError> inverse_transform(VectorView codes) const;
};

struct LabelEncoder {
  // "y has 0 samples" for no labels.
  static std::expected<LabelEncoderModel, MlError> fit(VectorView y);
};

struct LabelBinarizer {
  static std::expected<LabelEncoderModel, MlError> fit(VectorView y) { return LabelEncoder::fit(y); }
  // n x k indicators for k > 2 classes; for one or two classes a single column
  // that is 1.0 for the positive class (the second, or the only one).
  static std::expected<Matrix, MlError> transform(const LabelEncoderModel& model, VectorView y);
  // The same, written row-major into out (y.size x output_width(model) doubles,
  // any prior contents; left partly written when a label is refused).
  static std::expected<void, MlError> transform_into(const LabelEncoderModel& model, VectorView y, double* out);
  static std::size_t output_width(const LabelEncoderModel& model) {
    return model.classes.size() > 2 ? model.classes.size() : 1;
  }
};

}  // namespace rudivir::ml
