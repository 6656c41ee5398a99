/*
 * Drives five decomposition models through the common transformer interface and pins the parameter
 * maps that get_params reports. The first test holds each step to one contract: a fit returns the
 * transformed data together with a new fitted transformer, and the step it was called on stays
 * unfitted. The others cover the output width and errors of particular fits, then the keys and
 * value kinds of the parameters. Outputs are compared for exact equality, so the fits must be
 * repeatable.
 */
#include "ml/decomposition/decomposition_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ml/decomposition/decomposition_params.h"
#include "ml/decomposition/tests/test_data.h"

namespace rudivir::ml {
namespace {

using testing::gaussian_rows;
using testing::sparse_rows;

const std::string kSparse = "invalid input: expected dense dataset, got sparse \xE2\x80\x94 call to_dense() first";
const std::string kNotFitted = "transformer has not been fitted \xE2\x80\x94 call dyn_fit_transform first";

TEST(DecompositionStepsTest, EveryStepRefusesSparseAndUnfittedTransforms) {
  PCA pca;
  Nystroem nystroem;
  // The seeds make two fits on the same data give equal results. PCA goes without one: on 12×3
  // data min(n, d) is 3, below 51, so Auto takes the full solver.
  nystroem.random_state = 1;
  DictionaryLearning dictionary;
  dictionary.random_state = 1;
  SparsePCA sparse_pca;
  sparse_pca.random_state = 1;
  RBFSampler sampler;
  sampler.random_state = 1;
  std::vector<std::unique_ptr<DynTransformer>> steps;
  steps.push_back(make_pca_step(pca));
  steps.push_back(make_nystroem_step(nystroem));
  steps.push_back(make_dictionary_learning_step(dictionary));
  steps.push_back(make_sparse_pca_step(sparse_pca));
  steps.push_back(make_rbf_sampler_step(sampler));
  // The input has column names so that the check below can show they are dropped: output columns
  // are no longer the input features.
  const Dataset dense = Dataset::dense(gaussian_rows(12, 3, 40), std::vector<std::string>{"a", "b", "c"});
  for (const auto& step : steps) {
    EXPECT_EQ(step->dyn_fit_transform(sparse_rows(), std::nullopt).error().to_string(), kSparse);
    // This comes after the refused sparse fit, so it also shows that a failed fit leaves the step
    // unfitted.
    EXPECT_EQ(step->dyn_transform(dense).error().to_string(), kNotFitted);
    EXPECT_EQ(step->clone_box()->dyn_transform(dense).error().to_string(), kNotFitted);

    auto fitted = *step->dyn_fit_transform(dense, std::nullopt);
    EXPECT_FALSE(fitted.data.feature_names().has_value());
    EXPECT_EQ(fitted.data.n_rows(), 12u);
    // Transforming the training data again must reproduce the output of the fit exactly, so the
    // two paths may not differ even in rounding.
    EXPECT_EQ(*fitted.transformer->dyn_transform(dense), fitted.data);
    const std::vector<double> y(12, 1.0);
    // Fitting an already fitted transformer starts over from the data, and passing a target must
    // not change the result.
    auto again = *fitted.transformer->dyn_fit_transform(dense, VectorView::of(y));
    EXPECT_EQ(again.data, fitted.data);
    EXPECT_EQ(*again.transformer->dyn_transform(dense), fitted.data);
    // A clone carries the fitted state with it, just as the clone of an unfitted step above is
    // unfitted.
    EXPECT_EQ(*fitted.transformer->clone_box()->dyn_transform(dense), fitted.data);
    EXPECT_EQ(fitted.transformer->dyn_transform(sparse_rows()).error().to_string(), kSparse);
    // The width is checked against the three training columns; a matrix of four is refused, not
    // cut down.
    EXPECT_EQ(fitted.transformer->dyn_transform(Dataset::dense(Matrix(2, 4))).error().to_string(),
              "dimension mismatch: expected 3 features, got 4 features");
    // The unfitted step is unchanged by its fit.
    EXPECT_EQ(step->dyn_transform(dense).error().to_string(), kNotFitted);
  }
}

TEST(DecompositionStepsTest, WidthsAndFitErrors) {
  // The explained variance divides by n − 1, which would be zero for a single row.
  EXPECT_EQ(make_pca_step(PCA{})->dyn_fit_transform(Dataset::dense(Matrix(1, 3)), std::nullopt).error().to_string(),
            "invalid input: PCA requires at least 2 samples");
  Nystroem n;
  n.random_state = 3;
  // The default asks for 100 components, but five rows can supply at most five landmarks, hence
  // five columns.
  const auto five = *make_nystroem_step(n)->dyn_fit_transform(Dataset::dense(gaussian_rows(5, 2, 41)), std::nullopt);
  EXPECT_EQ(five.data.n_cols(), 5u);
  // A second step built from the same settings must draw the same landmarks, since the seed is
  // part of the settings.
  const auto again = *make_nystroem_step(n)->dyn_fit_transform(Dataset::dense(gaussian_rows(5, 2, 41)), std::nullopt);
  EXPECT_EQ(five.data, again.data);
}

TEST(DecompositionParamsTest, KeysAndKinds) {
  // Counts are reported as 64-bit integers and real settings as doubles. The kind matters, because
  // with_params passes over a value of the wrong one.
  EXPECT_EQ(get_params(SparsePCA{}), (ParamMap{{"alpha", 1.0},
                                               {"max_iter", std::int64_t{1000}},
                                               {"n_components", std::int64_t{2}},
                                               {"tol", 1e-8}}));
  EXPECT_EQ(get_params(TruncatedSVD{}),
            (ParamMap{{"n_components", std::int64_t{2}}, {"n_iter", std::int64_t{5}}, {"n_oversamples", std::int64_t{10}}}));
  EXPECT_EQ(get_params(IncrementalPCA{}), (ParamMap{{"n_components", std::int64_t{2}}, {"whiten", false}}));
  // An unset gamma is left out of the map; once set to 0.5 it appears as a key.
  EXPECT_EQ(get_params(Nystroem{}), (ParamMap{{"n_components", std::int64_t{100}}}));
  Nystroem with_gamma;
  with_gamma.gamma = 0.5;
  EXPECT_EQ(get_params(with_gamma), (ParamMap{{"gamma", 0.5}, {"n_components", std::int64_t{100}}}));
  EXPECT_EQ(get_params(RBFSampler{}), (ParamMap{{"gamma", 1.0}, {"n_components", std::int64_t{100}}}));
  EXPECT_EQ(get_params(KernelPCA{}), (ParamMap{{"n_components", std::int64_t{2}}}));

  // An unset n_components is likewise absent here, and is reported once it has a value.
  EXPECT_EQ(get_params(FastICA{}), (ParamMap{{"max_iter", std::int64_t{200}}, {"tol", 1e-4}}));
  FastICA three;
  three.n_components = 3;
  EXPECT_EQ(get_params(three),
            (ParamMap{{"max_iter", std::int64_t{200}}, {"n_components", std::int64_t{3}}, {"tol", 1e-4}}));
  EXPECT_EQ(get_params(NMF{}),
            (ParamMap{{"max_iter", std::int64_t{200}}, {"n_components", std::int64_t{2}}, {"tol", 1e-4}}));
  // Unset priors are reported as explicit nulls, unlike the optional settings above, so the map
  // has the same five keys whether or not they are set.
  EXPECT_EQ(get_params(LatentDirichletAllocation{}), (ParamMap{{"doc_topic_prior", ParamNull{}},
                                                                {"learning_decay", 0.7},
                                                                {"max_iter", std::int64_t{10}},
                                                                {"n_components", std::int64_t{10}},
                                                                {"topic_word_prior", ParamNull{}}}));
  LatentDirichletAllocation priors;
  priors.doc_topic_prior = 0.25;
  priors.topic_word_prior = 0.5;
  EXPECT_EQ(get_params(priors).at("doc_topic_prior"), ParamValue(0.25));
  EXPECT_EQ(get_params(priors).at("topic_word_prior"), ParamValue(0.5));
  EXPECT_EQ(get_params(FactorAnalysis{}),
            (ParamMap{{"max_iter", std::int64_t{1000}}, {"n_components", std::int64_t{2}}, {"tol", 0.01}}));
  const ParamMap tsne = get_params(TSNE{});
  EXPECT_EQ(tsne, (ParamMap{{"learning_rate", 200.0},
                            {"n_components", std::int64_t{2}},
                            {"n_iter", std::int64_t{1000}},
                            {"perplexity", 30.0},
                            {"theta", 0.5}}));
  // The map iterates in ascending key order, whatever order the entries were written in.
  EXPECT_EQ(tsne.begin()->first, "learning_rate");
  EXPECT_EQ(tsne.rbegin()->first, "theta");
}

}  // namespace
}  // namespace rudivir::ml
