// The clustering configurations behind the common estimator interface: their
// parameter maps, the boxed estimators of the six registered ones, and their
// registry entries. set_params reads only the names get_params reports (values of
// another kind are ignored; a negative Int clamps to 0) and never fails; random
// seeds, tolerances and start counts are never in a map.
#pragma once

#include <memory>

#include "ml/cluster/affinity_propagation.h"
#include "ml/cluster/agglomerative.h"
#include "ml/cluster/birch.h"
#include "ml/cluster/dbscan.h"
#include "ml/cluster/hdbscan.h"
#include "ml/cluster/kmeans.h"
#include "ml/cluster/mean_shift.h"
#include "ml/cluster/mini_batch_kmeans.h"
#include "ml/cluster/optics.h"
#include "ml/cluster/spectral.h"
#include "ml/core/estimator.h"

namespace rudivir::ml {

ParamMap get_params(const KMeans& config);
ParamMap get_params(const DBSCAN& config);
ParamMap get_params(const HDBSCAN& config);
ParamMap get_params(const AgglomerativeClustering& config);
ParamMap get_params(const MiniBatchKMeans& config);
ParamMap get_params(const OPTICS& config);
ParamMap get_params(const Birch& config);
ParamMap get_params(const MeanShift& config);
ParamMap get_params(const AffinityPropagation& config);
ParamMap get_params(const SpectralClustering& config);

MiniBatchKMeans set_params(MiniBatchKMeans config, const ParamMap& params);
OPTICS set_params(OPTICS config, const ParamMap& params);
Birch set_params(Birch config, const ParamMap& params);
MeanShift set_params(MeanShift config, const ParamMap& params);
AffinityPropagation set_params(AffinityPropagation config, const ParamMap& params);
SpectralClustering set_params(SpectralClustering config, const ParamMap& params);

// Kind 3; the target of fit is ignored. Their predictors return labels as floats
// (-1.0 for noise): the nearest centre for mini-batch k-means, BIRCH, affinity
// propagation and mean shift (another width is refused), the training labels
// whatever the input for OPTICS and spectral clustering.
std::unique_ptr<Estimator> make_estimator(MiniBatchKMeans config);
std::unique_ptr<Estimator> make_estimator(OPTICS config);
std::unique_ptr<Estimator> make_estimator(Birch config);
std::unique_ptr<Estimator> make_estimator(MeanShift config);
std::unique_ptr<Estimator> make_estimator(AffinityPropagation config);
std::unique_ptr<Estimator> make_estimator(SpectralClustering config);

// Adds "SpectralClustering", "MiniBatchKMeans", "OPTICS", "Birch",
// "AffinityPropagation" and "MeanShift", in that order; each factory ignores its
// map and builds the default configuration, and every default map is empty.
void register_cluster_estimators();

}  // namespace rudivir::ml
