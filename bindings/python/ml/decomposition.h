// The decomposition, factorisation, embedding and kernel-approximation classes
// of rudivir.ml (decomposition.cpp): concrete classes over the engine's configurations and
// models, as the registration table adds them, and the unfitted pipeline step
// that a Python PCA object stands for.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>

#include "ml/concrete_class.h"
#include "ml/core/transformer.h"
#include "ml/decomposition/decomposition_params.h"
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
#include "ml/estimator_class.h"

namespace rudivir::python::ml_area {

// IncrementalPCA's settings and the lock that orders its partial_fit calls (each
// folds its batch into a copy of the stored state and swaps the copy in, so
// transforms never wait for it).
struct IncrementalPcaSettings {
  ml::IncrementalPCA engine;
  std::unique_ptr<std::mutex> partial_fits = std::make_unique<std::mutex>();
};
inline ml::ParamMap get_params(const IncrementalPcaSettings& settings) { return ml::get_params(settings.engine); }

extern const ConcreteDef<ml::PCA, ml::FittedPCA> kPCA;
extern const ConcreteDef<IncrementalPcaSettings, ml::FittedIncrementalPCA> kIncrementalPCA;
extern const ConcreteDef<ml::KernelPCA, ml::FittedKernelPCA> kKernelPCA;
extern const ConcreteDef<ml::TruncatedSVD, ml::FittedTruncatedSVD> kTruncatedSVD;
extern const ConcreteDef<ml::SparsePCA, ml::FittedSparsePCA> kSparsePCA;
extern const ConcreteDef<ml::RBFSampler, ml::FittedRBFSampler> kRBFSampler;
extern const ConcreteDef<ml::Nystroem, ml::FittedNystroem> kNystroem;
extern const ConcreteDef<ml::FastICA, ml::FittedFastICA> kFastICA;
extern const ConcreteDef<ml::NMF, ml::FittedNMF> kNMF;
extern const ConcreteDef<ml::LatentDirichletAllocation, ml::FittedLatentDirichletAllocation>
    kLatentDirichletAllocation;
extern const ConcreteDef<ml::DictionaryLearning, ml::FittedDictionaryLearning> kDictionaryLearning;
extern const ConcreteDef<ml::FactorAnalysis, ml::FittedFactorAnalysis> kFactorAnalysis;
extern const ConcreteDef<ml::TSNE, ml::FittedTSNE> kTSNE;

// An unfitted PCA pipeline step holding a copy of a Python PCA object's settings
// (its fitted model, if any, is not used), or null when `object` is not a PCA.
std::unique_ptr<ml::DynTransformer> pca_step_from_python(pybind11::handle object);

}  // namespace rudivir::python::ml_area
