/*
 * Connects four transformer names to factories that build unfitted pipeline steps. A factory first
 * makes a configuration from the optional map, then hands it to the step maker; an error in the
 * map ends the call before a step exists.
 */
#include "ml/decomposition/decomposition_registry.h"

#include <expected>
#include <memory>
#include <utility>

#include "ml/core/registry.h"
#include "ml/decomposition/decomposition_params.h"
#include "ml/decomposition/decomposition_steps.h"

namespace rudivir::ml {

namespace {

// A null map and an empty one both mean the defaults. Otherwise the overload of with_params is
// picked by the type of Config{}, so a newly registered configuration needs one.
template <typename Config>
std::expected<Config, MlError> configured(const ParamMap* params) {
  if (params == nullptr || params->empty()) return Config{};
  return with_params(Config{}, *params);
}

// The step maker is a template argument, not a captured value, so each instantiation is a plain
// function whose address can go in a registration.
template <typename Config, std::unique_ptr<DynTransformer> (*make_step)(Config)>
std::expected<std::unique_ptr<DynTransformer>, MlError> create(const ParamMap* params) {
  auto config = configured<Config>(params);
  if (!config) return std::unexpected(std::move(config.error()));
  return make_step(std::move(*config));
}

ParamMap no_params() { return {}; }

TransformerRegistration rbf_sampler_entry{"RBFSampler", &create<RBFSampler, &make_rbf_sampler_step>, &no_params};
TransformerRegistration sparse_pca_entry{"SparsePCA", &create<SparsePCA, &make_sparse_pca_step>, &no_params};
TransformerRegistration dictionary_entry{"DictionaryLearning",
                                         &create<DictionaryLearning, &make_dictionary_learning_step>, &no_params};
TransformerRegistration nystroem_entry{"Nystroem", &create<Nystroem, &make_nystroem_step>, &no_params};

}  // namespace

void register_decomposition_transformers() {
  register_transformer(rbf_sampler_entry);
  register_transformer(sparse_pca_entry);
  register_transformer(dictionary_entry);
  register_transformer(nystroem_entry);
}

}  // namespace rudivir::ml
