// The registry entries of the probabilistic, neural and other estimators, apart
// from their engine headers (the Gaussian-process kernel tree and the support
// vector machines' kernel enumeration share a name, so one file cannot include
// both).
#pragma once

namespace rudivir::ml {

// Pushes, in this order: GaussianNB, BernoulliNB, LinearDiscriminantAnalysis,
// QuadraticDiscriminantAnalysis, GaussianProcessRegressor, MLPClassifier,
// MLPRegressor, CalibratedClassifierCV, IsotonicRegression, PLSRegression,
// PLSCanonical, MultinomialNB, CCA, LabelPropagation, LabelSpreading, then the
// transformer BernoulliRBM (the naive Bayes and label-propagation entries join
// when their engines do). Every entry's default_params is empty; a registry
// create with an empty map gives the engine defaults, any other map goes through
// set_params. Calling it again changes nothing.
void register_misc_estimators();

}  // namespace rudivir::ml
