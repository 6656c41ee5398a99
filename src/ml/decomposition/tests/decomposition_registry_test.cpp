/*
 * Checks that transformers built by name through the registry start as unfitted steps and take
 * their settings from a parameter map. A factory turns an optional map into a step, which is then
 * fitted on small Gaussian data. The last test calls with_params and get_params directly, so that
 * settings can be compared field by field. Throughout, an unaccepted kind of value or an unknown
 * key leaves the base setting in place, while a negative count is an error.
 */
#include "ml/decomposition/decomposition_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ml/core/registry.h"
#include "ml/decomposition/decomposition_params.h"
#include "ml/decomposition/tests/test_data.h"

namespace rudivir::ml {
namespace {

using testing::gaussian_rows;
using testing::sparse_rows;

// The escapes are the UTF-8 bytes of an em dash, and the tests compare the whole message.
const std::string kNotFitted = "transformer has not been fitted \xE2\x80\x94 call dyn_fit_transform first";

// Registers before looking up, so a test can use it without depending on another test having run
// first; repeated registration adds nothing.
const TransformerRegistration& entry(std::string_view name) {
  register_decomposition_transformers();
  const TransformerRegistration* found = find_transformer(name);
  EXPECT_NE(found, nullptr) << name;
  return *found;
}

TEST(DecompositionRegistryTest, EntriesAreUnfittedStepsInRegistrationOrder) {
  register_decomposition_transformers();
  register_decomposition_transformers();  // a second call adds nothing
  EXPECT_EQ(registered_transformer_names(),
            (std::vector<std::string_view>{"Nystroem", "DictionaryLearning", "SparsePCA", "RBFSampler"}));
  const ParamMap empty;
  const Dataset dense = Dataset::dense(gaussian_rows(12, 3, 7));
  for (const char* name : {"RBFSampler", "SparsePCA", "DictionaryLearning", "Nystroem"}) {
    const TransformerRegistration& e = entry(name);
    EXPECT_TRUE(e.default_params().empty()) << name;
    // A null map and an empty one must both give a step with the default settings.
    for (const ParamMap* params : {static_cast<const ParamMap*>(nullptr), &empty}) {
      auto step = e.factory(params);
      ASSERT_TRUE(step) << name;
      // Unfitted: the not-fitted error whatever the input, sparse included.
      EXPECT_EQ((*step)->dyn_transform(dense).error().to_string(), kNotFitted) << name;
      EXPECT_EQ((*step)->dyn_transform(sparse_rows()).error().to_string(), kNotFitted) << name;
      const auto fitted = (*step)->dyn_fit_transform(dense, std::nullopt);
      ASSERT_TRUE(fitted) << name;
      EXPECT_EQ(fitted->data.n_rows(), 12u);
    }
  }
}

TEST(DecompositionRegistryTest, CreateReadsTheMapOverTheDefaults) {
  // The step hides its settings behind the transformer interface, so the width of the fitted
  // output shows which n_components it took.
  struct Case {
    const char* name;
    ParamMap params;
    std::size_t columns;  // of the fit on 12 rows × 3
  };
  // Keys match by exact case, and a value of the wrong kind is passed over without an error: 7.0
  // leaves RBFSampler at its default of 100 columns, where the integer 7 gives 7.
  const std::vector<Case> cases = {
      {"RBFSampler", {}, 100},
      {"RBFSampler", {{"n_components", std::int64_t{7}}}, 7},
      {"RBFSampler", {{"n_components", 7.0}}, 100},  // a Float is not a count
      {"RBFSampler", {{"N_COMPONENTS", std::int64_t{7}}}, 100},
      {"Nystroem", {}, 12},  // 100 landmarks asked, 12 rows
      {"Nystroem", {{"n_components", std::int64_t{5}}, {"gamma", 0.1}}, 5},
      {"SparsePCA", {}, 2},
      {"SparsePCA", {{"n_components", std::int64_t{3}}, {"max_iter", std::int64_t{5}}}, 3},
      {"DictionaryLearning", {}, 2},
      {"DictionaryLearning", {{"n_components", std::int64_t{1}}, {"random_state", std::int64_t{1}}}, 1},
  };
  const Dataset dense = Dataset::dense(gaussian_rows(12, 3, 8));
  for (const Case& c : cases) {
    auto step = entry(c.name).factory(&c.params);
    ASSERT_TRUE(step) << c.name;
    const auto fitted = (*step)->dyn_fit_transform(dense, std::nullopt);
    ASSERT_TRUE(fitted) << c.name << ": " << fitted.error().to_string();
    EXPECT_EQ(fitted->data.n_cols(), c.columns) << c.name;
  }
  // A negative integer has the accepted kind, so it is not passed over: the factory itself fails,
  // before any data is seen.
  for (const char* name : {"RBFSampler", "SparsePCA", "DictionaryLearning", "Nystroem"}) {
    const ParamMap negative{{"n_components", std::int64_t{-1}}};
    EXPECT_EQ(entry(name).factory(&negative).error().to_string(), "invalid parameter `n_components`: must be >= 0");
  }
  const ParamMap negative_iter{{"max_iter", std::int64_t{-3}}};
  EXPECT_EQ(entry("SparsePCA").factory(&negative_iter).error().to_string(),
            "invalid parameter `max_iter`: must be >= 0");
}

TEST(DecompositionParamsTest, ReadBackTakesOnlyTheAcceptedKind) {
  SparsePCA sparse_base;
  sparse_base.alpha = 0.5;
  sparse_base.random_state = 4;
  // The expected settings after the map is read over a base with alpha 0.5; max_iter 1000,
  // n_components 2 and tol 1e-8 are the defaults that remain when a key is absent or refused.
  struct CoderCase {
    ParamMap params;
    double alpha;
    std::uint64_t max_iter;
    std::uint64_t n_components;
    double tol;
  };
  // Kinds are not converted in either direction: the integer 2 leaves alpha at 0.5 and the double
  // 10.0 leaves max_iter at 1000. Zero is a valid count, and a trailing space makes a different
  // key.
  for (const CoderCase& c : std::vector<CoderCase>{
           {{}, 0.5, 1000, 2, 1e-8},
           {{{"alpha", std::int64_t{2}}}, 0.5, 1000, 2, 1e-8},
           {{{"alpha", 2.0}, {"tol", 1e-3}}, 2.0, 1000, 2, 1e-3},
           {{{"max_iter", std::int64_t{0}}, {"n_components", std::int64_t{6}}}, 0.5, 0, 6, 1e-8},
           {{{"max_iter", 10.0}, {"tol", std::string("1")}, {"n_components", true}}, 0.5, 1000, 2, 1e-8},
           {{{"Alpha", 3.0}, {"alpha ", 3.0}, {"random_state", std::int64_t{9}}}, 0.5, 1000, 2, 1e-8},
       }) {
    const SparsePCA got = *with_params(sparse_base, c.params);
    EXPECT_EQ(got.alpha, c.alpha);
    EXPECT_EQ(got.max_iter, c.max_iter);
    EXPECT_EQ(got.n_components, c.n_components);
    EXPECT_EQ(got.tol, c.tol);
    // The map does not set the seed: even the case that passes random_state 9 keeps the base value
    // 4.
    EXPECT_EQ(got.random_state, std::optional<std::uint64_t>{4});
    DictionaryLearning dict_base;
    dict_base.alpha = 0.5;
    dict_base.use_omp = true;
    const DictionaryLearning dict = *with_params(dict_base, c.params);
    // Both models expose the same keys with the same defaults, so one map read over equal alphas
    // must give equal parameter maps. use_omp has no key in these maps and must survive the copy.
    EXPECT_EQ(get_params(dict), get_params(got));
    EXPECT_TRUE(dict.use_omp);
  }

  // No range checks: a NaN or negative penalty is the fit's to refuse.
  EXPECT_TRUE(std::isnan(with_params(SparsePCA{}, {{"alpha", std::nan("")}})->alpha));
  EXPECT_EQ(with_params(DictionaryLearning{}, {{"alpha", -1.0}})->alpha, -1.0);

  const RBFSampler sampler = *with_params(RBFSampler{}, {{"gamma", 0.25}, {"n_components", std::int64_t{0}}});
  EXPECT_EQ(get_params(sampler), (ParamMap{{"gamma", 0.25}, {"n_components", std::int64_t{0}}}));
  // The integer 3 is not accepted for a real parameter, so gamma stays at its default of 1.0.
  EXPECT_EQ(with_params(RBFSampler{}, {{"gamma", std::int64_t{3}}})->gamma, 1.0);

  Nystroem with_gamma;
  with_gamma.gamma = 0.5;
  // A null does not clear a gamma that is set; it is passed over like any other unaccepted kind,
  // so 0.5 stays and an unset gamma stays unset.
  EXPECT_EQ(with_params(with_gamma, {{"gamma", ParamNull{}}})->gamma, std::optional<double>{0.5});
  EXPECT_EQ(with_params(Nystroem{}, {{"gamma", ParamNull{}}})->gamma, std::nullopt);
  EXPECT_EQ(get_params(*with_params(Nystroem{}, {{"gamma", 2.0}, {"n_components", std::int64_t{9}}})),
            (ParamMap{{"gamma", 2.0}, {"n_components", std::int64_t{9}}}));
}

}  // namespace
}  // namespace rudivir::ml
