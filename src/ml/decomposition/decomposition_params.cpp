/*
 * Turns decomposition configurations into parameter maps and, for four of them, lays a map over a
 * base configuration. Going out, counts pass through a clamp to the signed range; coming in, they
 * pass through a check that refuses negatives. A setting whose key is missing or whose value has
 * another kind keeps the base's value, so a map may be partial.
 */
#include "ml/decomposition/decomposition_params.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace rudivir::ml {

namespace {

// Clamps instead of casting straight: 2^63 would turn into a negative Int, but comes out as 2^63 −
// 1. A count above that limit is therefore not restored exactly by reading the map back.
ParamValue count(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

ParamValue optional_float(const std::optional<double>& v) { return v ? ParamValue(*v) : ParamValue(ParamNull{}); }

// Fails only on a negative Int, since casting −1 would give 2^64 − 1. The field is written after
// that check, so a failed read leaves it untouched.
std::expected<void, MlError> read_count(const ParamMap& map, const std::string& key, std::uint64_t& field) {
  const auto it = map.find(key);
  if (it == map.end()) return {};
  if (const auto* v = std::get_if<std::int64_t>(&it->second)) {
    if (*v < 0) return std::unexpected(MlError::invalid_parameter(key, "must be >= 0"));
    field = static_cast<std::uint64_t>(*v);
  }
  return {};
}

// Field is a template parameter so that one reader serves both a plain double and an optional one.
// An Int is not converted: alpha given as Int 1 is passed over and the old alpha stays.
template <typename Field>
void read_float(const ParamMap& map, const std::string& key, Field& field) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  if (const auto* v = std::get_if<double>(&it->second)) field = *v;
}

// The settings SparsePCA and DictionaryLearning share.
template <typename Config>
std::expected<Config, MlError> with_coder_params(Config c, const ParamMap& map) {
  // The configuration is a by-value copy, so an error at either count drops it whole and the
  // caller never sees a half-applied map. With both counts negative, n_components is the one
  // reported.
  if (auto ok = read_count(map, "n_components", c.n_components); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = read_count(map, "max_iter", c.max_iter); !ok) return std::unexpected(std::move(ok.error()));
  read_float(map, "alpha", c.alpha);
  read_float(map, "tol", c.tol);
  return c;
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
  // Gamma is added after n_components, so the ascending key order has to come from ParamMap and
  // not from the order of insertion.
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
  // Both prior keys are present even while unset, so the set of keys is the same for every
  // configuration, unlike Nystroem's.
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

std::expected<SparsePCA, MlError> with_params(SparsePCA base, const ParamMap& params) {
  return with_coder_params(std::move(base), params);
}
std::expected<DictionaryLearning, MlError> with_params(DictionaryLearning base, const ParamMap& params) {
  return with_coder_params(std::move(base), params);
}
std::expected<RBFSampler, MlError> with_params(RBFSampler c, const ParamMap& params) {
  if (auto ok = read_count(params, "n_components", c.n_components); !ok) return std::unexpected(std::move(ok.error()));
  read_float(params, "gamma", c.gamma);
  return c;
}
std::expected<Nystroem, MlError> with_params(Nystroem c, const ParamMap& params) {
  if (auto ok = read_count(params, "n_components", c.n_components); !ok) return std::unexpected(std::move(ok.error()));
  // Assigning a Float engages the optional. A map reported while gamma was unset has no such key,
  // so reading it over a base with gamma 0.5 keeps 0.5.
  read_float(params, "gamma", c.gamma);
  return c;
}

}  // namespace rudivir::ml
