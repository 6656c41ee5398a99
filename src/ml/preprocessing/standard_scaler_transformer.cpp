/*
 * Adapts the column scaler to datasets through two boxes, one holding the flags and one holding a
 * learned model. Fitting the first takes the dense view, scales it once and returns the second box
 * together with the scaled data. Errors from the view or the scaler are passed on unchanged, and
 * each output dataset carries the input's feature names.
 */
#include "ml/preprocessing/standard_scaler_transformer.h"

#include <utility>

namespace rudivir::ml {

namespace {

// The output dataset: the matrix and a copy of the input's feature names.
Dataset with_names_of(const Dataset& input, Matrix output) {
  return Dataset::dense(std::move(output), input.feature_names());
}

class FittedStandardScalerTransformer final : public DynTransformer {
 public:
  explicit FittedStandardScalerTransformer(StandardScalerModel model) : model_(std::move(model)) {}

  // The target is ignored and nothing is learned: the stored model scales x, and the box returned
  // is a copy of this one.
  std::expected<Fitted, MlError> dyn_fit_transform(const Dataset& x, std::optional<VectorView>) const override {
    auto data = dyn_transform(x);
    if (!data) return std::unexpected(data.error());
    return Fitted{clone_box(), std::move(*data)};
  }

  std::expected<Dataset, MlError> dyn_transform(const Dataset& x) const override {
    auto view = x.as_dense();
    if (!view) return std::unexpected(view.error());
    auto out = model_.transform(*view);
    if (!out) return std::unexpected(out.error());
    return with_names_of(x, std::move(*out));
  }

  std::unique_ptr<DynTransformer> clone_box() const override {
    return std::make_unique<FittedStandardScalerTransformer>(model_);
  }

 private:
  StandardScalerModel model_;
};

class StandardScalerTransformer final : public DynTransformer {
 public:
  explicit StandardScalerTransformer(StandardScaler config) : config_(config) {}

  std::expected<Fitted, MlError> dyn_fit_transform(const Dataset& x, std::optional<VectorView>) const override {
    auto view = x.as_dense();
    if (!view) return std::unexpected(view.error());
    // Learns and scales in one call, so the output matches the model that is boxed below. Model
    // and output are separate members, so each can be moved out without disturbing the other.
    auto fitted = config_.fit_transform(*view);
    if (!fitted) return std::unexpected(fitted.error());
    return Fitted{std::make_unique<FittedStandardScalerTransformer>(std::move(fitted->model)),
                  with_names_of(x, std::move(fitted->output))};
  }

  // Without statistics there is nothing to apply, so the dataset is not even looked at.
  std::expected<Dataset, MlError> dyn_transform(const Dataset&) const override {
    return std::unexpected(not_fitted());
  }

  std::unique_ptr<DynTransformer> clone_box() const override {
    return std::make_unique<StandardScalerTransformer>(config_);
  }

 private:
  StandardScaler config_;
};

}  // namespace

std::unique_ptr<DynTransformer> make_standard_scaler_transformer(StandardScaler config) {
  return std::make_unique<StandardScalerTransformer>(config);
}

std::unique_ptr<DynTransformer> make_fitted_standard_scaler_transformer(StandardScalerModel model) {
  return std::make_unique<FittedStandardScalerTransformer>(std::move(model));
}

}  // namespace rudivir::ml
