// The fitted-model box of the linear models: a Predictor that owns one model
// record by value and answers predict with the model's own predict. Callers that
// need more than predict (probabilities, decision values, coefficients) reach
// the record through model_of.
#pragma once

#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "ml/core/estimator.h"

namespace rudivir::ml {

template <typename Model>
class FittedPredictor final : public Predictor {
 public:
  explicit FittedPredictor(Model model) : model_(std::move(model)) {}
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const override { return model_.predict(x); }
  const Model& model() const { return model_; }

 private:
  Model model_;
};

// The record inside a predictor built by this library, or null for any other.
template <typename Model>
const Model* model_of(const Predictor& predictor) {
  const auto* boxed = dynamic_cast<const FittedPredictor<Model>*>(&predictor);
  return boxed ? &boxed->model() : nullptr;
}

}  // namespace rudivir::ml
