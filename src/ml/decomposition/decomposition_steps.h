// The decomposition transformers as pipeline steps (DynTransformer). An unfitted
// step is a copy of the configuration: dyn_fit_transform fits afresh on the dense
// input and returns a fitted step with the transformed data, dyn_transform is the
// not-fitted error. A fitted step is a copy of the model: it never refits, and
// dyn_fit_transform returns a copy of itself with the transform. Every output is a
// new dense dataset without feature names; a sparse input is refused with
// "expected dense dataset, got sparse — call to_dense() first".
#pragma once

#include <memory>

#include "ml/core/transformer.h"
#include "ml/decomposition/dictionary_learning.h"
#include "ml/decomposition/kernel_approximation.h"
#include "ml/decomposition/pca.h"

namespace rudivir::ml {

std::unique_ptr<DynTransformer> make_pca_step(PCA config);
std::unique_ptr<DynTransformer> make_fitted_pca_step(FittedPCA model);
std::unique_ptr<DynTransformer> make_nystroem_step(Nystroem config);
std::unique_ptr<DynTransformer> make_fitted_nystroem_step(FittedNystroem model);
std::unique_ptr<DynTransformer> make_dictionary_learning_step(DictionaryLearning config);
std::unique_ptr<DynTransformer> make_fitted_dictionary_learning_step(FittedDictionaryLearning model);
std::unique_ptr<DynTransformer> make_sparse_pca_step(SparsePCA config);
std::unique_ptr<DynTransformer> make_fitted_sparse_pca_step(FittedSparsePCA model);
std::unique_ptr<DynTransformer> make_rbf_sampler_step(RBFSampler config);
std::unique_ptr<DynTransformer> make_fitted_rbf_sampler_step(FittedRBFSampler model);

}  // namespace rudivir::ml
