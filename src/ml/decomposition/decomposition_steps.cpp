/*
 * Wraps decomposition configurations and fitted models as pipeline steps through two class
 * templates. Fitting an unfitted step produces a fitted step around the new model, together with
 * the transformed data; the unfitted step itself stays as it was and can be fitted again. Errors
 * from the dense view, the fit or the transform are passed on unchanged. The step methods are
 * const and write no member.
 */
#include "ml/decomposition/decomposition_steps.h"

#include <type_traits>
#include <utility>

namespace rudivir::ml {

namespace {

// Model needs a const transform that takes a dense view and returns an expected matrix, and it
// must be copyable for clone_box.
template <typename Model>
class FittedStep final : public DynTransformer {
 public:
  explicit FittedStep(Model model) : model_(std::move(model)) {}

  std::expected<Fitted, MlError> dyn_fit_transform(const Dataset& x, std::optional<VectorView>) const override {
    // Transforming comes first, so a refused input costs no copy of the model. The target argument
    // is ignored.
    auto data = dyn_transform(x);
    if (!data) return std::unexpected(std::move(data.error()));
    return Fitted{clone_box(), std::move(*data)};
  }
  std::expected<Dataset, MlError> dyn_transform(const Dataset& x) const override {
    auto view = x.as_dense();
    if (!view) return std::unexpected(std::move(view.error()));
    auto out = model_.transform(*view);
    if (!out) return std::unexpected(std::move(out.error()));
    return Dataset::dense(std::move(*out));
  }
  // Inside the template the bare name means this same instantiation, so the copy keeps its Model
  // type.
  std::unique_ptr<DynTransformer> clone_box() const override { return std::make_unique<FittedStep>(model_); }

 private:
  Model model_;
};

// Config needs a const fit that returns an expected model. The model's type is taken from that
// result, so PCA leads to FittedStep<FittedPCA> without being told so.
template <typename Config>
class UnfittedStep final : public DynTransformer {
 public:
  explicit UnfittedStep(Config config) : config_(std::move(config)) {}

  std::expected<Fitted, MlError> dyn_fit_transform(const Dataset& x, std::optional<VectorView>) const override {
    auto view = x.as_dense();
    if (!view) return std::unexpected(std::move(view.error()));
    auto model = config_.fit(*view);
    if (!model) return std::unexpected(std::move(model.error()));
    // The training data is transformed before the model is moved into its step below; after the
    // move the local model must not be used.
    auto out = model->transform(*view);
    if (!out) return std::unexpected(std::move(out.error()));
    using Model = std::decay_t<decltype(*model)>;
    return Fitted{std::make_unique<FittedStep<Model>>(std::move(*model)), Dataset::dense(std::move(*out))};
  }
  std::expected<Dataset, MlError> dyn_transform(const Dataset&) const override {
    return std::unexpected(not_fitted());
  }
  std::unique_ptr<DynTransformer> clone_box() const override { return std::make_unique<UnfittedStep>(config_); }

 private:
  Config config_;
};

}  // namespace

std::unique_ptr<DynTransformer> make_pca_step(PCA config) { return std::make_unique<UnfittedStep<PCA>>(config); }
std::unique_ptr<DynTransformer> make_fitted_pca_step(FittedPCA model) {
  return std::make_unique<FittedStep<FittedPCA>>(std::move(model));
}
std::unique_ptr<DynTransformer> make_nystroem_step(Nystroem config) {
  return std::make_unique<UnfittedStep<Nystroem>>(config);
}
std::unique_ptr<DynTransformer> make_fitted_nystroem_step(FittedNystroem model) {
  return std::make_unique<FittedStep<FittedNystroem>>(std::move(model));
}
std::unique_ptr<DynTransformer> make_dictionary_learning_step(DictionaryLearning config) {
  return std::make_unique<UnfittedStep<DictionaryLearning>>(config);
}
std::unique_ptr<DynTransformer> make_fitted_dictionary_learning_step(FittedDictionaryLearning model) {
  return std::make_unique<FittedStep<FittedDictionaryLearning>>(std::move(model));
}
std::unique_ptr<DynTransformer> make_sparse_pca_step(SparsePCA config) {
  return std::make_unique<UnfittedStep<SparsePCA>>(config);
}
std::unique_ptr<DynTransformer> make_fitted_sparse_pca_step(FittedSparsePCA model) {
  return std::make_unique<FittedStep<FittedSparsePCA>>(std::move(model));
}
std::unique_ptr<DynTransformer> make_rbf_sampler_step(RBFSampler config) {
  return std::make_unique<UnfittedStep<RBFSampler>>(config);
}
std::unique_ptr<DynTransformer> make_fitted_rbf_sampler_step(FittedRBFSampler model) {
  return std::make_unique<FittedStep<FittedRBFSampler>>(std::move(model));
}

}  // namespace rudivir::ml
