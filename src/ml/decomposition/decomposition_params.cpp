#include "ml/decomposition/decomposition_params.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace rudivir::ml {

namespace {

ParamValue count(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

ParamValue optional_float(const std::optional<double>& v) { return v ? ParamValue(*v) : ParamValue(ParamNull{}); }

}  // namespace

ParamMap get_params(const PCA& c) { return {{"n_components", count(c.n_components)}}; }
ParamMap get_params(const KernelPCA& c) { return {{"n_components", count(c.n_components)}}; }
ParamMap get_params(const IncrementalPCA& c) {
  return {{"n_components", count(c.n_components)}, {"whiten", c.whiten}};
}
ParamMap get_params(const TruncatedSVD& c) {
  return {{"n_components", count(c.n_components)},
          {"n_iter", count(c.n_iter)},
          {"n_oversamples", count(c.n_oversamples)}};
}
ParamMap get_params(const SparsePCA& c) {
  return {{"alpha", c.alpha}, {"max_iter", count(c.max_iter)}, {"n_components", count(c.n_components)}, {"tol", c.tol}};
}
ParamMap get_params(const DictionaryLearning& c) {
  return {{"alpha", c.alpha}, {"max_iter", count(c.max_iter)}, {"n_components", count(c.n_components)}, {"tol", c.tol}};
}
ParamMap get_params(const RBFSampler& c) { return {{"gamma", c.gamma}, {"n_components", count(c.n_components)}}; }
ParamMap get_params(const Nystroem& c) {
  ParamMap out{{"n_components", count(c.n_components)}};
  if (c.gamma) out.emplace("gamma", *c.gamma);
  return out;
}

ParamMap get_params(const FastICA& c) {
  ParamMap out{{"max_iter", count(c.max_iter)}, {"tol", c.tol}};
  if (c.n_components) out.emplace("n_components", count(*c.n_components));
  return out;
}
ParamMap get_params(const NMF& c) {
  return {{"max_iter", count(c.max_iter)}, {"n_components", count(c.n_components)}, {"tol", c.tol}};
}
ParamMap get_params(const LatentDirichletAllocation& c) {
  return {{"doc_topic_prior", optional_float(c.doc_topic_prior)},
          {"learning_decay", c.learning_decay},
          {"max_iter", count(c.max_iter)},
          {"n_components", count(c.n_components)},
          {"topic_word_prior", optional_float(c.topic_word_prior)}};
}
ParamMap get_params(const FactorAnalysis& c) {
  return {{"max_iter", count(c.max_iter)}, {"n_components", count(c.n_components)}, {"tol", c.tol}};
}
ParamMap get_params(const TSNE& c) {
  return {{"learning_rate", c.learning_rate},
          {"n_components", count(c.n_components)},
          {"n_iter", count(c.n_iter)},
          {"perplexity", c.perplexity},
          {"theta", c.theta}};
}

}  // namespace rudivir::ml
