// The linear models behind the uniform Estimator interface: make_estimator boxes
// a configuration (fit boxes the fitted model as a Predictor, get_params and
// set_params use each model's key table), config_of reads the configuration
// back, and register_linear_estimators() lists seventeen of them by name with
// the estimator registry.
#pragma once

#include <memory>

#include "ml/core/estimator.h"
#include "ml/linear/bayesian.h"
#include "ml/linear/elastic_net.h"
#include "ml/linear/glm.h"
#include "ml/linear/logistic.h"
#include "ml/linear/ols.h"
#include "ml/linear/ridge.h"
#include "ml/linear/ridge_classifier.h"
#include "ml/linear/robust.h"
#include "ml/linear/sgd.h"

namespace rudivir::ml {

std::unique_ptr<Estimator> make_estimator(const LinearRegression& config);
std::unique_ptr<Estimator> make_estimator(const Ridge& config);
std::unique_ptr<Estimator> make_estimator(const RidgeCV& config);
std::unique_ptr<Estimator> make_estimator(const RidgeClassifier& config);
// The lasso is boxed as its elastic-net configuration.
std::unique_ptr<Estimator> make_estimator(const ElasticNet& config);
std::unique_ptr<Estimator> make_estimator(const TweedieRegressor& config);
std::unique_ptr<Estimator> make_estimator(const PoissonRegressor& config);
std::unique_ptr<Estimator> make_estimator(const GammaRegressor& config);
std::unique_ptr<Estimator> make_estimator(const LogisticRegression& config);
std::unique_ptr<Estimator> make_estimator(const BayesianRidge& config);
std::unique_ptr<Estimator> make_estimator(const ARDRegression& config);
std::unique_ptr<Estimator> make_estimator(const SGDClassifier& config);
std::unique_ptr<Estimator> make_estimator(const SGDRegressor& config);
std::unique_ptr<Estimator> make_estimator(const Perceptron& config);
std::unique_ptr<Estimator> make_estimator(const HuberRegressor& config);
std::unique_ptr<Estimator> make_estimator(const RANSACRegressor& config);
std::unique_ptr<Estimator> make_estimator(const TheilSenRegressor& config);

// The configuration inside an estimator made here, or null (another type or
// another library's estimator).
template <typename Config>
const Config* config_of(const Estimator& estimator);

// Pushes, in this order: LinearRegression, RidgeCV, RidgeClassifier, ElasticNet,
// LogisticRegression, SGDClassifier, SGDRegressor, Perceptron, BayesianRidge,
// ARDRegression, HuberRegressor, Ridge, RANSACRegressor, TheilSenRegressor,
// TweedieRegressor, PoissonRegressor, GammaRegressor. Calling it again changes
// nothing.
void register_linear_estimators();

}  // namespace rudivir::ml
