// The probabilistic, neural and other estimators behind the uniform interfaces:
// make_estimator boxes a configuration as an Estimator (fit boxes the fitted model
// as a Predictor; get_params and set_params use the parameter maps of
// misc_params.h), make_transformer boxes the restricted Boltzmann machine as a
// DynTransformer; misc_registration.h lists them by name with the estimator and
// transformer registries.
//
// The calibrated classifier and isotonic regression learn a function of one
// number: their boxes take the single column of an n x 1 matrix (read through its
// stride, not copied) and refuse any other width with DimensionMismatch
// "1 feature (decision function values)" / "1 feature (1-D isotonic regression)"
// against "{} features". The calibrated box predicts 1.0 where the positive-class
// probability is at least 0.5, else 0.0 (NaN gives 0.0).
#pragma once

#include <memory>

#include "ml/core/estimator.h"
#include "ml/core/transformer.h"
#include "ml/misc/calibration.h"
#include "ml/misc/cross_decomposition.h"
#include "ml/misc/discriminant.h"
#include "ml/misc/gaussian_process.h"
#include "ml/misc/isotonic.h"
#include "ml/misc/label_propagation.h"
#include "ml/misc/misc_registration.h"
#include "ml/misc/mlp.h"
#include "ml/misc/naive_bayes.h"
#include "ml/misc/rbm.h"

namespace rudivir::ml {

std::unique_ptr<Estimator> make_estimator(const GaussianNB& config);
std::unique_ptr<Estimator> make_estimator(const BernoulliNB& config);
std::unique_ptr<Estimator> make_estimator(const MultinomialNB& config);
std::unique_ptr<Estimator> make_estimator(const LabelPropagation& config);
std::unique_ptr<Estimator> make_estimator(const LabelSpreading& config);
std::unique_ptr<Estimator> make_estimator(const LinearDiscriminantAnalysis& config);
std::unique_ptr<Estimator> make_estimator(const QuadraticDiscriminantAnalysis& config);
std::unique_ptr<Estimator> make_estimator(const GaussianProcessRegressor& config);
std::unique_ptr<Estimator> make_estimator(const CalibratedClassifierCV& config);
std::unique_ptr<Estimator> make_estimator(const IsotonicRegression& config);
// PLS regression: regression deflation, raw scores.
std::unique_ptr<Estimator> make_estimator(const PlsConfig& config);
std::unique_ptr<Estimator> make_estimator(const CcaConfig& config);
// One configuration type serves two estimators each.
std::unique_ptr<Estimator> make_mlp_classifier(const MlpConfig& config);
std::unique_ptr<Estimator> make_mlp_regressor(const MlpConfig& config);
std::unique_ptr<Estimator> make_pls_canonical(const PlsConfig& config);

// Unfitted: dyn_fit_transform fits on a dense dataset and transforms it;
// dyn_transform is NotFitted "transformer has not been fitted — call
// dyn_fit_transform first". Fitted: both transform with the kept model (never
// refitting); clone_box copies the model.
std::unique_ptr<DynTransformer> make_transformer(const BernoulliRBM& config);


}  // namespace rudivir::ml
