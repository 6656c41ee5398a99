// The classes of rudivir.ml over the probabilistic, neural and other engines
// (misc.cpp), as the registration table adds them: boxed classes by their spec,
// concrete classes by their definition, and the one-vs-rest and one-vs-one
// classes by their add steps.
#pragma once

#include "ml/concrete_class.h"
#include "ml/estimator_class.h"
#include "ml/misc/gaussian_mixture.h"
#include "ml/misc/rbm.h"

namespace rudivir::python::ml_area {

extern const ConcreteDef<ml::GaussianMixture, ml::FittedGaussianMixture> kGaussianMixture;
extern const ConcreteDef<ml::BernoulliRBM, ml::FittedBernoulliRBM> kBernoulliRBM;

extern const ClassSpec kGaussianNBSpec;
extern const ClassSpec kBernoulliNBSpec;
extern const ClassSpec kMultinomialNBSpec;
extern const ClassSpec kLabelPropagationSpec;
extern const ClassSpec kLabelSpreadingSpec;
extern const ClassSpec kLinearDiscriminantAnalysisSpec;
extern const ClassSpec kQuadraticDiscriminantAnalysisSpec;
extern const ClassSpec kGaussianProcessRegressorSpec;
extern const ClassSpec kMLPClassifierSpec;
extern const ClassSpec kMLPRegressorSpec;
extern const ClassSpec kIsotonicRegressionSpec;
extern const ClassSpec kCalibratedClassifierCVSpec;
extern const ClassSpec kPLSRegressionSpec;
extern const ClassSpec kCCASpec;

void add_one_vs_rest(pybind11::module_& module, const char* name);
void add_one_vs_one(pybind11::module_& module, const char* name);

}  // namespace rudivir::python::ml_area
