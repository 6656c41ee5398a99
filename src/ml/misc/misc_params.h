// The parameter maps of the probabilistic, neural and other estimators. get_params
// reports exactly each estimator's keys, in byte order; set_params copies the
// configuration and applies the entries whose kind matches the key's (other
// kinds and unknown keys are ignored, no range is checked, a negative Int count
// clamps to 0 so that the fit's own checks decide). Only the calibrated
// classifier's set_params can fail: a method word other than "sigmoid" and
// "isotonic" is refused before any other key is read.
#pragma once

#include <expected>

#include "ml/core/error.h"
#include "ml/core/param_value.h"
#include "ml/misc/calibration.h"
#include "ml/misc/covariance.h"
#include "ml/misc/cross_decomposition.h"
#include "ml/misc/discriminant.h"
#include "ml/misc/gaussian_mixture.h"
#include "ml/misc/gaussian_process.h"
#include "ml/misc/isotonic.h"
#include "ml/misc/label_propagation.h"
#include "ml/misc/mlp.h"
#include "ml/misc/naive_bayes.h"
#include "ml/misc/rbm.h"

namespace rudivir::ml {

ParamMap get_params(const GaussianNB& config);
ParamMap get_params(const BernoulliNB& config);  // alpha only
ParamMap get_params(const MultinomialNB& config);
// n_components and shrinkage only when present.
ParamMap get_params(const LinearDiscriminantAnalysis& config);
ParamMap get_params(const QuadraticDiscriminantAnalysis& config);
// alpha, n_restarts_optimizer, optimize_hyperparameters; nothing of the kernel.
ParamMap get_params(const GaussianProcessRegressor& config);
ParamMap get_params(const MlpConfig& config);  // alpha, learning_rate_init, max_iter, tol
ParamMap get_params(const CalibratedClassifierCV& config);  // cv, method ("sigmoid" / "isotonic")
ParamMap get_params(const IsotonicRegression& config);  // increasing
ParamMap get_params(const PlsConfig& config);
ParamMap get_params(const CcaConfig& config);
ParamMap get_params(const LabelPropagation& config);
ParamMap get_params(const LabelSpreading& config);
ParamMap get_params(const BernoulliRBM& config);
// Reported only (these have no set_params).
ParamMap get_params(const GaussianMixture& config);
ParamMap get_params(const LedoitWolf& config);
ParamMap get_params(const GraphicalLasso& config);

GaussianNB set_params(GaussianNB config, const ParamMap& params);
BernoulliNB set_params(BernoulliNB config, const ParamMap& params);
MultinomialNB set_params(MultinomialNB config, const ParamMap& params);
// An Int n_components or a Float shrinkage makes the field present; nothing makes
// it absent again.
LinearDiscriminantAnalysis set_params(LinearDiscriminantAnalysis config, const ParamMap& params);
QuadraticDiscriminantAnalysis set_params(QuadraticDiscriminantAnalysis config, const ParamMap& params);
GaussianProcessRegressor set_params(GaussianProcessRegressor config, const ParamMap& params);
MlpConfig set_params(MlpConfig config, const ParamMap& params);
// InvalidParameter `method`: "expected 'sigmoid' or 'isotonic', got '{}'".
std::expected<CalibratedClassifierCV, MlError> set_params(CalibratedClassifierCV config, const ParamMap& params);
IsotonicRegression set_params(IsotonicRegression config, const ParamMap& params);
PlsConfig set_params(PlsConfig config, const ParamMap& params);
CcaConfig set_params(CcaConfig config, const ParamMap& params);
LabelPropagation set_params(LabelPropagation config, const ParamMap& params);
LabelSpreading set_params(LabelSpreading config, const ParamMap& params);
BernoulliRBM set_params(BernoulliRBM config, const ParamMap& params);

}  // namespace rudivir::ml
