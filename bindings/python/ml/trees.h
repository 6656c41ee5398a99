// The tree and ensemble classes of rudivir.ml (trees.cpp), as the registration
// table adds them: the boxed classes by their spec, the concrete ones by their
// definition.
#pragma once

#include "ml/concrete_class.h"
#include "ml/ensemble/isolation_forest.h"
#include "ml/ensemble/random_forest.h"
#include "ml/ensemble/extra_trees.h"
#include "ml/ensemble/stacking.h"
#include "ml/ensemble/voting.h"
#include "ml/estimator_class.h"

namespace rudivir::python::ml_area {

extern const ClassSpec kDecisionTreeRegressorSpec;
extern const ClassSpec kDecisionTreeClassifierSpec;
extern const ClassSpec kRandomForestRegressorSpec;
extern const ClassSpec kExtraTreesRegressorSpec;
extern const ClassSpec kBaggingRegressorSpec;
extern const ClassSpec kBaggingClassifierSpec;
extern const ClassSpec kVotingRegressorSpec;
extern const ClassSpec kStackingRegressorSpec;

extern const ConcreteDef<ml::RandomForestClassifier, ml::RandomForestClassifierModel> kRandomForestClassifier;
extern const ConcreteDef<ml::ExtraTreesClassifier, ml::ExtraTreesClassifierModel> kExtraTreesClassifier;
extern const ConcreteDef<ml::VotingClassifier, ml::VotingClassifierModel> kVotingClassifier;
extern const ConcreteDef<ml::StackingClassifier, ml::StackingClassifierModel> kStackingClassifier;
extern const ConcreteDef<ml::IsolationForest, ml::IsolationForestModel> kIsolationForest;

}  // namespace rudivir::python::ml_area
