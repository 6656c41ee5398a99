// The parameter maps the decomposition configurations report (keys ascending):
// the Python get_params of each class shows the same keys and values. Counts are
// Int, penalties and tolerances Float; random_state and batch_size never appear,
// Nystroem and FastICA report their optional setting only while it is set, the
// topic model its two priors as none while unset.
#pragma once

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

}  // namespace rudivir::ml
