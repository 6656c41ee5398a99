// The nearest-neighbour and nearest-centroid classes of rudivir.ml
// (neighbors.cpp), as the registration table adds them: concrete classes over
// the engine's own configurations and fitted models.
#pragma once

#include "ml/concrete_class.h"
#include "ml/estimator_class.h"
#include "ml/neighbors/neighbor_estimators.h"

namespace rudivir::python::ml_area {

extern const ConcreteDef<ml::KNeighborsClassifier, ml::FittedKNeighborsClassifier> kKNeighborsClassifier;
extern const ConcreteDef<ml::KNeighborsRegressor, ml::FittedKNeighborsRegressor> kKNeighborsRegressor;
extern const ConcreteDef<ml::RadiusNeighborsClassifier, ml::FittedRadiusNeighborsClassifier>
    kRadiusNeighborsClassifier;
extern const ConcreteDef<ml::RadiusNeighborsRegressor, ml::FittedRadiusNeighborsRegressor> kRadiusNeighborsRegressor;
extern const ConcreteDef<ml::NearestCentroid, ml::FittedNearestCentroid> kNearestCentroid;

}  // namespace rudivir::python::ml_area
