#include "ml/decomposition/decomposition_params.h"

#include <cstdint>
#include <limits>

namespace rudivir::ml {

namespace {

ParamValue count(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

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

}  // namespace rudivir::ml
