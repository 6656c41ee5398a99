#include "ml/svm/adapters.h"

#include <utility>

#include "ml/core/registry.h"
#include "ml/svm/internal/common.h"

namespace rudivir::ml {

using namespace svm_internal;

namespace {

// Each machine's key table: what get_params reports, what set_params takes, its
// kind. Kernel and gamma are neither reported nor taken.

ParamMap params_of(const SVC& c) {
  return {{"C", c.C}, {"coef0", c.coef0}, {"degree", c.degree}, {"max_iter", count_param(c.max_iter)}, {"tol", c.tol}};
}
void apply(SVC& c, const ParamMap& m) {
  take_float(m, "C", c.C);
  take_float(m, "tol", c.tol);
  take_count(m, "max_iter", c.max_iter);
}
EstimatorKind kind_of(const SVC&) { return EstimatorKind::Classifier; }

// NuSVC and OneClassSVM share the record layout and its tables.
template <typename C>
  requires std::same_as<C, NuSVC> || std::same_as<C, OneClassSVM>
ParamMap params_of(const C& c) {
  return {{"coef0", c.coef0}, {"degree", c.degree}, {"max_iter", count_param(c.max_iter)}, {"nu", c.nu}, {"tol", c.tol}};
}
template <typename C>
  requires std::same_as<C, NuSVC> || std::same_as<C, OneClassSVM>
void apply(C& c, const ParamMap& m) {
  take_float(m, "nu", c.nu);
  take_float(m, "tol", c.tol);
  take_count(m, "max_iter", c.max_iter);
}
EstimatorKind kind_of(const NuSVC&) { return EstimatorKind::Classifier; }
EstimatorKind kind_of(const OneClassSVM&) { return EstimatorKind::OutlierDetector; }

ParamMap params_of(const SVR& c) {
  return {{"C", c.C},
          {"coef0", c.coef0},
          {"degree", c.degree},
          {"epsilon", c.epsilon},
          {"max_iter", count_param(c.max_iter)},
          {"tol", c.tol}};
}
void apply(SVR& c, const ParamMap& m) {
  take_float(m, "C", c.C);
  take_float(m, "epsilon", c.epsilon);
  take_float(m, "tol", c.tol);
  take_count(m, "max_iter", c.max_iter);
}
EstimatorKind kind_of(const SVR&) { return EstimatorKind::Regressor; }

ParamMap params_of(const NuSVR& c) {
  return {{"C", c.C}, {"coef0", c.coef0}, {"degree", c.degree}, {"max_iter", count_param(c.max_iter)},
          {"nu", c.nu}, {"tol", c.tol}};
}
void apply(NuSVR& c, const ParamMap& m) {
  take_float(m, "nu", c.nu);
  take_float(m, "C", c.C);
  take_float(m, "tol", c.tol);
  take_count(m, "max_iter", c.max_iter);
}
EstimatorKind kind_of(const NuSVR&) { return EstimatorKind::Regressor; }

ParamMap params_of(const LinearSVC& c) {
  return {{"C", c.C}, {"max_iter", count_param(c.max_iter)}, {"tol", c.tol}};
}
void apply(LinearSVC& c, const ParamMap& m) { take_float(m, "C", c.C); }
EstimatorKind kind_of(const LinearSVC&) { return EstimatorKind::Classifier; }

ParamMap params_of(const LinearSVR& c) {
  return {{"C", c.C}, {"epsilon", c.epsilon}, {"max_iter", count_param(c.max_iter)}, {"tol", c.tol}};
}
void apply(LinearSVR& c, const ParamMap& m) {
  take_float(m, "C", c.C);
  take_float(m, "epsilon", c.epsilon);
}
EstimatorKind kind_of(const LinearSVR&) { return EstimatorKind::Regressor; }

template <typename Model>
class SvmPredictor final : public Predictor {
 public:
  explicit SvmPredictor(Model model) : model_(std::move(model)) {}
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const override { return model_.predict(x); }
  const Model& model() const { return model_; }

 private:
  Model model_;
};

// The one-class fit reads X only; y and the options are ignored.
template <typename Config>
auto fit_with(const Config& c, MatrixView x, VectorView y) {
  if constexpr (std::same_as<Config, OneClassSVM>)
    return fit(c, x);
  else
    return fit(c, x, y);
}

template <typename Config>
class SvmEstimator final : public Estimator {
 public:
  explicit SvmEstimator(Config config) : config_(std::move(config)) {}

  std::expected<std::unique_ptr<Predictor>, MlError> fit(MatrixView x, VectorView y,
                                                         const FitOptions&) const override {
    auto model = fit_with(config_, x, y);
    if (!model) return std::unexpected(std::move(model.error()));
    using Model = std::remove_cvref_t<decltype(*model)>;
    return std::make_unique<SvmPredictor<Model>>(std::move(*model));
  }
  ParamMap get_params() const override { return params_of(config_); }
  std::expected<std::unique_ptr<Estimator>, MlError> set_params(const ParamMap& params) const override {
    Config next = config_;
    apply(next, params);
    return std::make_unique<SvmEstimator>(std::move(next));
  }
  std::unique_ptr<Estimator> clone_box() const override { return std::make_unique<SvmEstimator>(config_); }
  EstimatorKind kind() const override { return kind_of(config_); }

  const Config& config() const { return config_; }

 private:
  Config config_;
};

template <typename Config>
std::unique_ptr<Estimator> box(const Config& config) {
  return std::make_unique<SvmEstimator<Config>>(config);
}

}  // namespace

std::unique_ptr<Estimator> make_estimator(const SVC& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const NuSVC& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const SVR& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const NuSVR& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const OneClassSVM& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const LinearSVC& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const LinearSVR& c) { return box(c); }

template <typename Config>
const Config* config_of(const Estimator& estimator) {
  const auto* boxed = dynamic_cast<const SvmEstimator<Config>*>(&estimator);
  return boxed ? &boxed->config() : nullptr;
}

#define RUDIVIR_SVM_CONFIG_OF(Config) template const Config* config_of<Config>(const Estimator&);
RUDIVIR_SVM_CONFIG_OF(SVC)
RUDIVIR_SVM_CONFIG_OF(NuSVC)
RUDIVIR_SVM_CONFIG_OF(SVR)
RUDIVIR_SVM_CONFIG_OF(NuSVR)
RUDIVIR_SVM_CONFIG_OF(OneClassSVM)
RUDIVIR_SVM_CONFIG_OF(LinearSVC)
RUDIVIR_SVM_CONFIG_OF(LinearSVR)
#undef RUDIVIR_SVM_CONFIG_OF

template <typename Model>
const Model* svm_model_of(const Predictor& predictor) {
  const auto* boxed = dynamic_cast<const SvmPredictor<Model>*>(&predictor);
  return boxed ? &boxed->model() : nullptr;
}

#define RUDIVIR_SVM_MODEL_OF(Model) template const Model* svm_model_of<Model>(const Predictor&);
RUDIVIR_SVM_MODEL_OF(KernelSvmModel)
RUDIVIR_SVM_MODEL_OF(SvrModel)
RUDIVIR_SVM_MODEL_OF(OneClassSvmModel)
RUDIVIR_SVM_MODEL_OF(LinearSvcModel)
RUDIVIR_SVM_MODEL_OF(LinearSvrModel)
#undef RUDIVIR_SVM_MODEL_OF

std::expected<std::unique_ptr<Estimator>, MlError> one_class_svm_default(const ParamMap& params) {
  OneClassSVM config{};
  if (!params.empty()) apply(config, params);
  return box(config);
}

ParamMap empty_default_params() { return {}; }

void register_one_class_svm() {
  static EstimatorRegistration entry{"OneClassSVM", &one_class_svm_default, &empty_default_params,
                                     EstimatorKind::OutlierDetector};
  register_estimator(entry);
}

}  // namespace rudivir::ml
