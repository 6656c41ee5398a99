// The parameter maps the decomposition configurations report (keys ascending):
// the Python get_params of each class shows the same keys and values. Counts are
// Int, penalties and tolerances Float; random_state and batch_size never appear,
// Nystroem and FastICA report their optional setting only while it is set, the
// topic model its two priors as none while unset.
//
// with_params reads a map back over a base configuration: only the keys listed
// by the configuration's own declaration, by exact name and with the one kind each
// accepts (Int for counts, Float for the rest); other kinds and other keys leave
// the setting as it was. No range is judged here, fit does, except that a negative
// Int for a count is refused ("must be >= 0") rather than wrapped.
#pragma once

#include <expected>

#include "ml/core/error.h"
#include "ml/core/param_value.h"
#include "ml/decomposition/dictionary_learning.h"
#include "ml/decomposition/factor_analysis.h"
#include "ml/decomposition/fast_ica.h"
#include "ml/decomposition/incremental_pca.h"
#include "ml/decomposition/kernel_approximation.h"
#include "ml/decomposition/kernel_pca.h"
#include "ml/decomposition/nmf.h"
#include "ml/decomposition/pca.h"
#include "ml/decomposition/topic_model.h"
#include "ml/decomposition/truncated_svd.h"
#include "ml/decomposition/tsne.h"

namespace rudivir::ml {

ParamMap get_params(const PCA& config);
ParamMap get_params(const KernelPCA& config);
ParamMap get_params(const IncrementalPCA& config);
ParamMap get_params(const TruncatedSVD& config);
ParamMap get_params(const SparsePCA& config);
ParamMap get_params(const DictionaryLearning& config);
ParamMap get_params(const RBFSampler& config);
ParamMap get_params(const Nystroem& config);
ParamMap get_params(const FastICA& config);
ParamMap get_params(const NMF& config);
ParamMap get_params(const LatentDirichletAllocation& config);
ParamMap get_params(const FactorAnalysis& config);
ParamMap get_params(const TSNE& config);

// Keys n_components, alpha, max_iter, tol.
std::expected<SparsePCA, MlError> with_params(SparsePCA base, const ParamMap& params);
std::expected<DictionaryLearning, MlError> with_params(DictionaryLearning base, const ParamMap& params);
// Keys gamma, n_components.
std::expected<RBFSampler, MlError> with_params(RBFSampler base, const ParamMap& params);
// Keys n_components and gamma (a Float sets it; None does not clear it).
std::expected<Nystroem, MlError> with_params(Nystroem base, const ParamMap& params);

}  // namespace rudivir::ml
