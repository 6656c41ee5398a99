/*
 * Turns labels into class indices, back again, and into indicator rows. Fitting reduces labels to
 * integer categories and keeps the distinct ones ascending, so a class's index is its rank in that
 * list. Both forward transforms resolve labels through the same lookup, which stops at the first
 * label absent from the fit; the inverse only indexes the list.
 */
#include "ml/preprocessing/label_encoders.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>

#include "ml/core/saturating_cast.h"
#include "ml/preprocessing/category.h"
#include "ml/preprocessing/internal/columns.h"
#include "ml/preprocessing/internal/category_index.h"
#include "ml/preprocessing/internal/sorted_categories.h"

namespace rudivir::ml {

namespace {

using preprocessing_internal::kUnknown;

MlError unknown_label(std::int64_t label) {
  return MlError::invalid_input("unknown label " + std::to_string(label) + " \xE2\x80\x94 was not seen during fit");
}

// The class index of every label, or the refusal of the first unseen one.
std::expected<std::vector<std::size_t>, MlError> positions(const LabelEncoderModel& model, VectorView y) {
  // The index takes a span of category lists, one per column; the classes are passed as a single
  // column, hence column 0 in each lookup.
  const preprocessing_internal::CategoryIndex index(std::span(&model.classes, 1));
  std::vector<std::size_t> out(y.size);
  for (std::size_t i = 0; i < y.size; ++i) {
    const std::int64_t label = category_of(y[i]);
    out[i] = index.position(0, label);
    if (out[i] == kUnknown) return std::unexpected(unknown_label(label));
  }
  return out;
}

}  // namespace

std::expected<LabelEncoderModel, MlError> LabelEncoder::fit(VectorView y) {
  if (y.empty()) return std::unexpected(MlError::invalid_input("y has 0 samples"));
  std::vector<std::int64_t> labels(y.size);
  for (std::size_t i = 0; i < y.size; ++i) labels[i] = category_of(y[i]);
  // Labels 7, 3, 7 give classes {3, 7}, so 3 encodes as 0 and 7 as 1, whatever order they came in.
  return LabelEncoderModel{preprocessing_internal::distinct_sorted(std::move(labels))};
}

std::expected<std::vector<double>, MlError> LabelEncoderModel::transform(VectorView y) const {
  auto at = positions(*this, y);
  if (!at) return std::unexpected(at.error());
  std::vector<double> out(at->size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>((*at)[i]);
  return out;
}

std::expected<std::vector<double>, MlError> LabelEncoderModel::inverse_transform(VectorView codes) const {
  std::vector<double> out(codes.size);
  for (std::size_t i = 0; i < codes.size; ++i) {
    // The cast comes before the range check, so the refusal reports the converted index, not the
    // code as given.
    const std::size_t index = saturating_cast<std::size_t>(codes[i]);
    if (index >= classes.size()) {
      return std::unexpected(MlError::invalid_input("encoded value " + std::to_string(index) +
                                                    " out of range \xE2\x80\x94 only " +
                                                    std::to_string(classes.size()) + " classes known"));
    }
    out[i] = static_cast<double>(classes[index]);
  }
  return out;
}

std::expected<Matrix, MlError> LabelBinarizer::transform(const LabelEncoderModel& model, VectorView y) {
  Matrix out(y.size, output_width(model));
  if (auto ok = transform_into(model, y, out.data.data()); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, MlError> LabelBinarizer::transform_into(const LabelEncoderModel& model, VectorView y,
                                                            double* out) {
  // Every label is resolved before the first write, so a refusal leaves out untouched and the pool
  // tasks have no error to report.
  auto at = positions(model, y);
  if (!at) return std::unexpected(at.error());
  const std::size_t k = model.classes.size();
  const std::size_t width = output_width(model);
  // With two classes the higher one is marked 1.0; with a single class that is index 0, so every
  // row gets 1.0.
  const std::size_t positive = k == 2 ? 1 : 0;
  const std::size_t* position = at->data();
  // Each task clears and marks its own rows, the first to touch them.
  preprocessing_internal::for_row_chunks(y.size, [&](std::size_t begin, std::size_t end) {
    // Beyond two classes a row is one-hot: with classes {3, 5, 9}, label 5 gives 0, 1, 0.
    // Otherwise each row is one value, written at out[i].
    if (k > 2) {
      std::fill(out + begin * width, out + end * width, 0.0);
      for (std::size_t i = begin; i < end; ++i) out[i * width + position[i]] = 1.0;
    } else {
      for (std::size_t i = begin; i < end; ++i) out[i] = position[i] == positive ? 1.0 : 0.0;
    }
  });
  return {};
}

}  // namespace rudivir::ml
