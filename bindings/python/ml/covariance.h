// The covariance classes of rudivir.ml (covariance.cpp): concrete classes that
// fit the engine's estimators directly and expose the fitted matrices.
#pragma once

#include "ml/concrete_class.h"
#include "ml/estimator_class.h"
#include "ml/misc/covariance.h"

namespace rudivir::python::ml_area {

extern const ConcreteDef<ml::EmpiricalCovariance, ml::FittedEmpiricalCovariance> kEmpiricalCovariance;
extern const ConcreteDef<ml::LedoitWolf, ml::FittedLedoitWolf> kLedoitWolf;
extern const ConcreteDef<ml::MinCovDet, ml::FittedMinCovDet> kMinCovDet;
extern const ConcreteDef<ml::GraphicalLasso, ml::FittedGraphicalLasso> kGraphicalLasso;

}  // namespace rudivir::python::ml_area
