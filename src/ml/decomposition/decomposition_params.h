// The parameter maps the decomposition configurations report (keys ascending):
// the Python get_params of each class shows the same keys and values. Counts are
// Int, penalties and tolerances Float; random_state and batch_size never appear,
// and Nystroem reports gamma only while one is set.
#pragma once

#include "ml/core/param_value.h"
#include "ml/decomposition/dictionary_learning.h"
#include "ml/decomposition/incremental_pca.h"
#include "ml/decomposition/kernel_approximation.h"
#include "ml/decomposition/kernel_pca.h"
#include "ml/decomposition/pca.h"
#include "ml/decomposition/truncated_svd.h"

namespace rudivir::ml {

ParamMap get_params(const PCA& config);
ParamMap get_params(const KernelPCA& config);
ParamMap get_params(const IncrementalPCA& config);
ParamMap get_params(const TruncatedSVD& config);
ParamMap get_params(const SparsePCA& config);
ParamMap get_params(const DictionaryLearning& config);
ParamMap get_params(const RBFSampler& config);
ParamMap get_params(const Nystroem& config);

}  // namespace rudivir::ml
