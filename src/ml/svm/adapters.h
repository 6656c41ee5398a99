// The support vector machines behind the uniform Estimator interface, in the
// same frame as the linear models: make_estimator boxes a configuration (fit
// boxes the fitted model as a Predictor), config_of reads it back, svm_model_of
// reads a fitted model, and register_one_class_svm() enters "OneClassSVM" (the
// only SVM in the estimator registry).
#pragma once

#include <memory>

#include "ml/core/config_estimator.h"
#include "ml/core/estimator.h"
#include "ml/svm/linear_svm.h"
#include "ml/svm/one_class.h"
#include "ml/svm/svc.h"
#include "ml/svm/svr.h"

namespace rudivir::ml {

std::unique_ptr<Estimator> make_estimator(const SVC& config);
std::unique_ptr<Estimator> make_estimator(const NuSVC& config);
std::unique_ptr<Estimator> make_estimator(const SVR& config);
std::unique_ptr<Estimator> make_estimator(const NuSVR& config);
std::unique_ptr<Estimator> make_estimator(const OneClassSVM& config);
std::unique_ptr<Estimator> make_estimator(const LinearSVC& config);
std::unique_ptr<Estimator> make_estimator(const LinearSVR& config);

// The configuration inside an estimator made here, or null.
template <typename Config>
const Config* config_of(const Estimator& estimator);

// The fitted record inside a predictor made here (KernelSvmModel, SvrModel,
// OneClassSvmModel, LinearSvcModel, LinearSvrModel), or null.
template <typename Model>
const Model* svm_model_of(const Predictor& predictor) {
  return model_of<Model>(predictor);
}

// The registry's factory: the default configuration, with set_params applied
// for a non-empty map.
std::expected<std::unique_ptr<Estimator>, MlError> one_class_svm_default(const ParamMap& params);
ParamMap empty_default_params();

// Pushes "OneClassSVM" (kind 4). Calling it again changes nothing.
void register_one_class_svm();

}  // namespace rudivir::ml
