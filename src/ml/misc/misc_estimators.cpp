/*
 * Adapts differently shaped models to the common estimator, predictor and transformer interfaces
 * and registers them by name. Overloads chosen by configuration type supply the fit, the kind and
 * the parameter access; MiscTraits forwards to them, and box turns a configuration into an
 * Estimator through BoxedConfig. Models that take a single column get wrappers that check the
 * matrix width before passing on a vector view. The calibrated classifier and the Boltzmann
 * machine have classes of their own. Factories build a configuration from a parameter map, and
 * register_misc_estimators ties each factory to its public name.
 */
#include "ml/misc/misc_estimators.h"

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "ml/core/checks.h"
#include "ml/core/config_estimator.h"
#include "ml/core/registry.h"
#include "ml/misc/misc_params.h"

namespace rudivir::ml {

namespace {

// The configurations that serve two estimators, told apart by a wrapper.
struct MlpClassifierConfig {
  // The wrapper exists for overload resolution: a bare MlpConfig could not tell fit_of and kind_of
  // whether to classify or regress. PlsConfig is used bare for PLS regression, so just its
  // canonical variant needs a wrapper.
  MlpConfig config;
};
struct MlpRegressorConfig {
  MlpConfig config;
};
struct PlsCanonicalConfig {
  PlsConfig config;
};

// The ml:: qualifier reaches the enclosing namespace's overload for the inner configuration. The
// wrapper adds no parameter, so the classifier and the regressor expose the same ones.
ParamMap get_params(const MlpClassifierConfig& c) { return ml::get_params(c.config); }
ParamMap get_params(const MlpRegressorConfig& c) { return ml::get_params(c.config); }
ParamMap get_params(const PlsCanonicalConfig& c) { return ml::get_params(c.config); }
// The braces wrap the changed inner configuration again, so the type, and with it the choice of
// fit, survives a parameter change.
MlpClassifierConfig set_params(MlpClassifierConfig c, const ParamMap& m) { return {ml::set_params(c.config, m)}; }
MlpRegressorConfig set_params(MlpRegressorConfig c, const ParamMap& m) { return {ml::set_params(c.config, m)}; }
PlsCanonicalConfig set_params(PlsCanonicalConfig c, const ParamMap& m) { return {ml::set_params(c.config, m)}; }

// ---- one-column wrappers ----------------------------------------------------------

// Column 0 of x, read through its row stride.
VectorView first_column(MatrixView x) { return {x.data, x.rows, x.row_stride}; }

// first_column looks at column 0 alone and would silently ignore further ones, so callers run this
// check first. A matrix with 3 columns is refused with "3 features" as the actual side of the
// mismatch; one with no columns is refused too.
std::expected<void, MlError> one_column(MatrixView x, const char* expected) {
  if (x.cols == 1) return {};
  return std::unexpected(MlError::dimension_mismatch(expected, std::to_string(x.cols) + " features"));
}

constexpr const char* kDecisionColumn = "1 feature (decision function values)";
constexpr const char* kIsotonicColumn = "1 feature (1-D isotonic regression)";

// Puts a matrix-taking predict in front of a model that predicts from a vector, the form in which
// ModelPredictor receives it. The width is checked again here because the matrix given at
// prediction is independent of the one seen by the fit.
struct CalibratedModel {
  FittedCalibratedClassifier model;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const {
    if (auto ok = one_column(x, kDecisionColumn); !ok) return std::unexpected(std::move(ok.error()));
    return model.predict(first_column(x));
  }
};

struct IsotonicModel {
  FittedIsotonicRegression model;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const {
    if (auto ok = one_column(x, kIsotonicColumn); !ok) return std::unexpected(std::move(ok.error()));
    return model.predict(first_column(x));
  }
};

// Lengths are checked before the width, so when both are wrong the caller sees the length error.
std::expected<CalibratedModel, MlError> fit_calibrated(const CalibratedClassifierCV& c, MatrixView x, VectorView y) {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = one_column(x, kDecisionColumn); !ok) return std::unexpected(std::move(ok.error()));
  auto fitted = c.fit(first_column(x), y);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  return CalibratedModel{std::move(*fitted)};
}

// Unequal lengths are left to IsotonicRegression::fit, which reports them itself. The width error
// therefore comes first here, the reverse of fit_calibrated.
std::expected<IsotonicModel, MlError> fit_isotonic(const IsotonicRegression& c, MatrixView x, VectorView y) {
  if (auto ok = one_column(x, kIsotonicColumn); !ok) return std::unexpected(std::move(ok.error()));
  auto fitted = c.fit(first_column(x), y);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  return IsotonicModel{std::move(*fitted)};
}

// ---- the boxes --------------------------------------------------------------------

auto fit_of(const GaussianNB& c, MatrixView x, VectorView y) { return c.fit(x, y); }
// The overloads return different model types, hence auto. A configuration type needs an overload
// both here and in kind_of before box can serve it; a missing one shows up when the template is
// instantiated.
auto fit_of(const BernoulliNB& c, MatrixView x, VectorView y) { return c.fit(x, y); }
auto fit_of(const MultinomialNB& c, MatrixView x, VectorView y) { return c.fit(x, y); }
auto fit_of(const LabelPropagation& c, MatrixView x, VectorView y) { return c.fit(x, y); }
auto fit_of(const LabelSpreading& c, MatrixView x, VectorView y) { return c.fit(x, y); }
auto fit_of(const LinearDiscriminantAnalysis& c, MatrixView x, VectorView y) { return c.fit(x, y); }
auto fit_of(const QuadraticDiscriminantAnalysis& c, MatrixView x, VectorView y) { return c.fit(x, y); }
auto fit_of(const GaussianProcessRegressor& c, MatrixView x, VectorView y) { return c.fit(x, y); }
// The wrapper type alone selects the training function; the same MlpConfig values could go to
// either of the two.
auto fit_of(const MlpClassifierConfig& c, MatrixView x, VectorView y) { return fit_mlp_classifier(c.config, x, y); }
auto fit_of(const MlpRegressorConfig& c, MatrixView x, VectorView y) { return fit_mlp_regressor(c.config, x, y); }
auto fit_of(const IsotonicRegression& c, MatrixView x, VectorView y) { return fit_isotonic(c, x, y); }
auto fit_of(const PlsConfig& c, MatrixView x, VectorView y) { return fit_pls_regression(c, x, y); }
auto fit_of(const PlsCanonicalConfig& c, MatrixView x, VectorView y) { return fit_pls_canonical(c.config, x, y); }
auto fit_of(const CcaConfig& c, MatrixView x, VectorView y) { return fit_cca(c, x, y); }

// The kind follows from the type, not from the values held. register_misc_estimators states it a
// second time for each entry, so a change here has to be repeated there.
constexpr EstimatorKind kind_of(const GaussianNB&) { return EstimatorKind::Classifier; }
constexpr EstimatorKind kind_of(const BernoulliNB&) { return EstimatorKind::Classifier; }
constexpr EstimatorKind kind_of(const MultinomialNB&) { return EstimatorKind::Classifier; }
constexpr EstimatorKind kind_of(const LabelPropagation&) { return EstimatorKind::Classifier; }
constexpr EstimatorKind kind_of(const LabelSpreading&) { return EstimatorKind::Classifier; }
constexpr EstimatorKind kind_of(const LinearDiscriminantAnalysis&) { return EstimatorKind::Classifier; }
constexpr EstimatorKind kind_of(const QuadraticDiscriminantAnalysis&) { return EstimatorKind::Classifier; }
constexpr EstimatorKind kind_of(const GaussianProcessRegressor&) { return EstimatorKind::Regressor; }
constexpr EstimatorKind kind_of(const MlpClassifierConfig&) { return EstimatorKind::Classifier; }
constexpr EstimatorKind kind_of(const MlpRegressorConfig&) { return EstimatorKind::Regressor; }
constexpr EstimatorKind kind_of(const IsotonicRegression&) { return EstimatorKind::Regressor; }
constexpr EstimatorKind kind_of(const PlsConfig&) { return EstimatorKind::Regressor; }
constexpr EstimatorKind kind_of(const PlsCanonicalConfig&) { return EstimatorKind::Regressor; }
constexpr EstimatorKind kind_of(const CcaConfig&) { return EstimatorKind::Regressor; }

// The hooks that BoxedConfig is instantiated with. Each is a template that forwards to the
// overload for its configuration type, so one traits type serves them all. The FitOptions argument
// is accepted for the signature and ignored.
struct MiscTraits {
  template <typename Config>
  static auto fit(const Config& c, MatrixView x, VectorView y, const FitOptions&) {
    return fit_of(c, x, y);
  }
  template <typename Config>
  static ParamMap params(const Config& c) {
    return get_params(c);
  }
  template <typename Config>
  static Config with_params(const Config& c, const ParamMap& m) {
    return set_params(c, m);
  }
  template <typename Config>
  static EstimatorKind kind(const Config& c) {
    return kind_of(c);
  }
};

// The configuration is taken by value and moved in, so the estimator owns its parameters and later
// changes to the caller's object do not reach it.
template <typename Config>
std::unique_ptr<Estimator> box(Config config) {
  return std::make_unique<BoxedConfig<Config, MiscTraits>>(std::move(config));
}

// The calibrated classifier's set_params can fail, so it has a box of its own.
class CalibratedEstimator final : public Estimator {
 public:
  explicit CalibratedEstimator(CalibratedClassifierCV config) : config_(config) {}

  std::expected<std::unique_ptr<Predictor>, MlError> fit(MatrixView x, VectorView y,
                                                         const FitOptions&) const override {
    auto model = fit_calibrated(config_, x, y);
    if (!model) return std::unexpected(std::move(model.error()));
    return std::make_unique<ModelPredictor<CalibratedModel>>(std::move(*model));
  }
  ParamMap get_params() const override { return ml::get_params(config_); }
  // Works on a const object: the changed configuration goes into a new estimator, and this one
  // keeps its settings even when a parameter is refused. The ml:: qualifier is needed because the
  // member of the same name would otherwise hide the free function.
  std::expected<std::unique_ptr<Estimator>, MlError> set_params(const ParamMap& params) const override {
    auto changed = ml::set_params(config_, params);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return std::make_unique<CalibratedEstimator>(*changed);
  }
  std::unique_ptr<Estimator> clone_box() const override { return std::make_unique<CalibratedEstimator>(config_); }
  EstimatorKind kind() const override { return EstimatorKind::Classifier; }

 private:
  CalibratedClassifierCV config_;
};

// ---- the restricted Boltzmann machine as a transformer ----------------------------

class FittedRbmTransformer final : public DynTransformer {
 public:
  explicit FittedRbmTransformer(FittedBernoulliRBM model) : model_(std::move(model)) {}

  // No new fit takes place, despite the name: x goes through the stored model, and the result is
  // paired with a copy of this transformer. Targets are ignored.
  std::expected<Fitted, MlError> dyn_fit_transform(const Dataset& x, std::optional<VectorView>) const override {
    auto out = dyn_transform(x);
    if (!out) return std::unexpected(std::move(out.error()));
    return Fitted{clone_box(), std::move(*out)};
  }
  // The model takes a dense matrix, so x is converted first; a failed conversion is returned
  // before the model is used.
  std::expected<Dataset, MlError> dyn_transform(const Dataset& x) const override {
    auto dense = x.as_dense();
    if (!dense) return std::unexpected(std::move(dense.error()));
    auto hidden = model_.transform(*dense);
    if (!hidden) return std::unexpected(std::move(hidden.error()));
    return Dataset::dense(std::move(*hidden));
  }
  std::unique_ptr<DynTransformer> clone_box() const override { return std::make_unique<FittedRbmTransformer>(model_); }

 private:
  FittedBernoulliRBM model_;
};

// The unfitted counterpart, which holds settings alone. Fitting creates a separate
// FittedRbmTransformer and leaves this object unchanged, so it can be fitted repeatedly without
// carrying learned state from one call to the next.
class RbmTransformer final : public DynTransformer {
 public:
  explicit RbmTransformer(BernoulliRBM config) : config_(config) {}

  std::expected<Fitted, MlError> dyn_fit_transform(const Dataset& x, std::optional<VectorView>) const override {
    auto dense = x.as_dense();
    if (!dense) return std::unexpected(std::move(dense.error()));
    auto model = config_.fit(*dense);
    if (!model) return std::unexpected(std::move(model.error()));
    // The hidden values have to be computed before the model is moved into the fitted transformer
    // below. The dense form of x is reused, so the input is converted once.
    auto hidden = model->transform(*dense);
    if (!hidden) return std::unexpected(std::move(hidden.error()));
    return Fitted{std::make_unique<FittedRbmTransformer>(std::move(*model)), Dataset::dense(std::move(*hidden))};
  }
  // Refused for any input, since this object never gains a learned model. Callers transform with
  // the object that dyn_fit_transform returns.
  std::expected<Dataset, MlError> dyn_transform(const Dataset&) const override {
    return std::unexpected(not_fitted());
  }
  std::unique_ptr<DynTransformer> clone_box() const override { return std::make_unique<RbmTransformer>(config_); }

 private:
  BernoulliRBM config_;
};

// ---- registry entries -------------------------------------------------------------

template <typename Config>
std::expected<std::unique_ptr<Estimator>, MlError> create(const ParamMap& params) {
  // An empty map skips set_params and boxes the value-initialised configuration. For
  // LabelPropagation that means n_neighbors 7, max_iter 1000, tol 0.001 and gamma 20.
  Config config{};
  if (!params.empty()) config = set_params(config, params);
  return box(std::move(config));
}

// Separate from create because this configuration's set_params returns an expected: a refused
// parameter ends the creation with its error, and no estimator is built. make_estimator then picks
// the dedicated class instead of box.
std::expected<std::unique_ptr<Estimator>, MlError> create_calibrated(const ParamMap& params) {
  CalibratedClassifierCV config{};
  if (!params.empty()) {
    auto changed = set_params(config, params);
    if (!changed) return std::unexpected(std::move(changed.error()));
    config = *changed;
  }
  return make_estimator(config);
}

// Takes a pointer, unlike the estimator factories. Null and an empty map both mean the default
// configuration, and null has to be tested first because the map is dereferenced next.
std::expected<std::unique_ptr<DynTransformer>, MlError> create_rbm(const ParamMap* params) {
  BernoulliRBM config{};
  if (params != nullptr && !params->empty()) config = set_params(config, *params);
  return make_transformer(config);
}

// Shared by every entry below, so the registry is given no default values. They take effect
// through the configuration types when a factory receives no parameters.
ParamMap no_default_params() { return {}; }

}  // namespace

std::unique_ptr<Estimator> make_estimator(const GaussianNB& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const BernoulliNB& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const MultinomialNB& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const LabelPropagation& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const LabelSpreading& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const LinearDiscriminantAnalysis& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const QuadraticDiscriminantAnalysis& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const GaussianProcessRegressor& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const CalibratedClassifierCV& c) {
  return std::make_unique<CalibratedEstimator>(c);
}
std::unique_ptr<Estimator> make_estimator(const IsotonicRegression& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const PlsConfig& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const CcaConfig& c) { return box(c); }
// These have names of their own because the argument type cannot tell the variants apart: one
// MlpConfig fits two estimators, and make_estimator with a PlsConfig already means PLS regression.
std::unique_ptr<Estimator> make_mlp_classifier(const MlpConfig& c) { return box(MlpClassifierConfig{c}); }
std::unique_ptr<Estimator> make_mlp_regressor(const MlpConfig& c) { return box(MlpRegressorConfig{c}); }
std::unique_ptr<Estimator> make_pls_canonical(const PlsConfig& c) { return box(PlsCanonicalConfig{c}); }
std::unique_ptr<DynTransformer> make_transformer(const BernoulliRBM& c) { return std::make_unique<RbmTransformer>(c); }

void register_misc_estimators() {
  // The entries below are static, so they outlive this call and a reference to one stays valid
  // afterwards. They are initialised once; a second call would pass the same objects on again.
  constexpr auto C = EstimatorKind::Classifier;
  constexpr auto R = EstimatorKind::Regressor;
  // The table order is the registration order.
  static EstimatorRegistration gaussian_nb{"GaussianNB", &create<GaussianNB>, &no_default_params, C};
  static EstimatorRegistration bernoulli_nb{"BernoulliNB", &create<BernoulliNB>, &no_default_params, C};
  static EstimatorRegistration lda{"LinearDiscriminantAnalysis", &create<LinearDiscriminantAnalysis>,
                                   &no_default_params, C};
  static EstimatorRegistration qda{"QuadraticDiscriminantAnalysis", &create<QuadraticDiscriminantAnalysis>,
                                   &no_default_params, C};
  static EstimatorRegistration gpr{"GaussianProcessRegressor", &create<GaussianProcessRegressor>,
                                   &no_default_params, R};
  static EstimatorRegistration mlp_c{"MLPClassifier", &create<MlpClassifierConfig>, &no_default_params, C};
  static EstimatorRegistration mlp_r{"MLPRegressor", &create<MlpRegressorConfig>, &no_default_params, R};
  static EstimatorRegistration calibrated{"CalibratedClassifierCV", &create_calibrated, &no_default_params, C};
  static EstimatorRegistration isotonic{"IsotonicRegression", &create<IsotonicRegression>, &no_default_params, R};
  static EstimatorRegistration pls{"PLSRegression", &create<PlsConfig>, &no_default_params, R};
  static EstimatorRegistration pls_canonical{"PLSCanonical", &create<PlsCanonicalConfig>, &no_default_params, R};
  static EstimatorRegistration cca{"CCA", &create<CcaConfig>, &no_default_params, R};
  static EstimatorRegistration multinomial_nb{"MultinomialNB", &create<MultinomialNB>, &no_default_params, C};
  static EstimatorRegistration label_propagation{"LabelPropagation", &create<LabelPropagation>, &no_default_params, C};
  static EstimatorRegistration label_spreading{"LabelSpreading", &create<LabelSpreading>, &no_default_params, C};
  static TransformerRegistration rbm{"BernoulliRBM", &create_rbm, &no_default_params};

  // This list, not the declarations above, sets the order: multinomial_nb is registered before cca
  // although it is declared after it. A new entry must be added here as well, since declaring it
  // registers nothing.
  for (EstimatorRegistration* entry :
       {&gaussian_nb, &bernoulli_nb, &lda, &qda, &gpr, &mlp_c, &mlp_r, &calibrated, &isotonic, &pls, &pls_canonical,
        &multinomial_nb, &cca, &label_propagation, &label_spreading})
    register_estimator(*entry);
  // The transformer goes through its own call, after the estimators; its entry type carries no
  // EstimatorKind and its factory has a different signature, so it cannot join the list above.
  register_transformer(rbm);
}

}  // namespace rudivir::ml
