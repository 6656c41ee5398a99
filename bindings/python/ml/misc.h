// The classes of rudivir.ml over the probabilistic and neural engines (misc.cpp),
// as the registration table adds them: concrete classes over the engine's own
// configurations and models.
#pragma once

#include "ml/concrete_class.h"
#include "ml/estimator_class.h"
#include "ml/misc/gaussian_mixture.h"
#include "ml/misc/rbm.h"

namespace rudivir::python::ml_area {

extern const ConcreteDef<ml::GaussianMixture, ml::FittedGaussianMixture> kGaussianMixture;
extern const ConcreteDef<ml::BernoulliRBM, ml::FittedBernoulliRBM> kBernoulliRBM;

}  // namespace rudivir::python::ml_area
