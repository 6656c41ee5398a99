// The clustering classes of rudivir.ml (cluster.cpp), as the registration table
// adds them: concrete classes over the engine's own configurations and models.
#pragma once

#include "ml/cluster/cluster_estimators.h"
#include "ml/concrete_class.h"
#include "ml/estimator_class.h"

namespace rudivir::python::ml_area {

extern const ConcreteDef<ml::KMeans, ml::FittedKMeans> kKMeans;
extern const ConcreteDef<ml::MiniBatchKMeans, ml::FittedKMeans> kMiniBatchKMeans;
extern const ConcreteDef<ml::DBSCAN, ml::FittedDBSCAN> kDBSCAN;
extern const ConcreteDef<ml::HDBSCAN, ml::FittedHDBSCAN> kHDBSCAN;
extern const ConcreteDef<ml::OPTICS, ml::FittedOPTICS> kOPTICS;
extern const ConcreteDef<ml::AgglomerativeClustering, ml::FittedAgglomerativeClustering> kAgglomerativeClustering;
extern const ConcreteDef<ml::Birch, ml::FittedBirch> kBirch;
extern const ConcreteDef<ml::AffinityPropagation, ml::FittedAffinityPropagation> kAffinityPropagation;
extern const ConcreteDef<ml::SpectralClustering, ml::FittedSpectralClustering> kSpectralClustering;
extern const ConcreteDef<ml::MeanShift, ml::FittedMeanShift> kMeanShift;

}  // namespace rudivir::python::ml_area
