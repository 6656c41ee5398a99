// The boosting classes of rudivir.ml (boosting.cpp): gradient boosting, DART,
// histogram gradient boosting and AdaBoost, all boxed classes of the frame, as
// the registration table adds them by their spec.
#pragma once

#include "ml/estimator_class.h"

namespace rudivir::python::ml_area {

extern const ClassSpec kGradientBoostingClassifierSpec;
extern const ClassSpec kGradientBoostingRegressorSpec;
extern const ClassSpec kDartRegressorSpec;
extern const ClassSpec kHistGradientBoostingRegressorSpec;
extern const ClassSpec kHistGradientBoostingClassifierSpec;
extern const ClassSpec kAdaBoostClassifierSpec;
extern const ClassSpec kAdaBoostRegressorSpec;

}  // namespace rudivir::python::ml_area
