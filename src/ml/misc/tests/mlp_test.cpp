/*
 * Checks the multilayer perceptron from its parts up to the fitted models. Small hand-worked
 * networks pin the forward pass, the gradients and both update rules. A reference training loop
 * made of the same functions must then reach the very weights that fit_mlp_regressor reaches,
 * which needs both to draw random numbers in the same order from the same seed. The remaining
 * tests cover epochs and stopping, class handling, predictions under different thread counts, and
 * error texts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/misc/mlp.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using misc_testing::error_text;
using misc_testing::normal_matrix;
using misc_testing::view_of;

// Weights have one row per input and one column per output. Biases are zero, so a pre-activation
// in the hand-worked cases is just input times weight.
MlpLayer layer_of(std::size_t n_in, std::size_t n_out, MatrixStorage weights) {
  return {Matrix(n_in, n_out, std::move(weights)), std::vector<double>(n_out, 0.0)};
}

TEST(MlpNetworkTest, ForwardOutputsAndActivationDerivatives) {
  // A one-column output without the logistic flag is the identity.
  const std::vector<MlpLayer> linear = {layer_of(1, 1, {1.0}), layer_of(1, 1, {-3.0})};
  const Matrix x(3, 1, MatrixStorage{2.0, -1.0, 0.0});
  // The hidden layer yields tanh(x) and the output multiplies it by -3, so x = 2 gives about
  // -2.892. Two layers leave two pre-activations but three activations, the last being the output.
  const ForwardTrace trace = mlp_forward(linear, x.view(), MlpActivation::Tanh, false);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(trace.activations[2](i, 0), -3.0 * std::tanh(x(i, 0)));
  ASSERT_EQ(trace.activations.size(), 3u);
  ASSERT_EQ(trace.pre_activations.size(), 2u);

  // Softmax rows are shifted by their maximum: huge pre-activations stay finite.
  const std::vector<MlpLayer> wide = {layer_of(1, 1, {1.0}), layer_of(1, 3, {1000.0, 999.0, -5.0})};
  const Matrix big(1, 1, MatrixStorage{1.0});
  const ForwardTrace wide_trace = mlp_forward(wide, big.view(), MlpActivation::Relu, false);
  const Matrix& soft = wide_trace.activations[2];
  // exp(1000) overflows a double. With the maximum subtracted the exponents are 0, -1 and -1005;
  // the last term vanishes, which leaves 1 / (1 + e^-1), about 0.731, for the first column.
  EXPECT_NEAR(soft(0, 0) + soft(0, 1) + soft(0, 2), 1.0, 1e-15);
  EXPECT_NEAR(soft(0, 0), 1.0 / (1.0 + std::exp(-1.0)), 1e-12);

  // relu'(0) = 0: with a hidden pre-activation of exactly 0 no gradient reaches layer 0.
  const std::vector<MlpLayer> relu = {layer_of(1, 1, {1.0}), layer_of(1, 1, {1.0})};
  const Matrix zero(1, 1, MatrixStorage{0.0});
  const ForwardTrace at_zero = mlp_forward(relu, zero.view(), MlpActivation::Relu, false);
  const Matrix target(1, 1, MatrixStorage{5.0});
  // The output is 0 and the target 5, so the output bias gradient is 0 - 5 = -5, with no factor 2.
  // The hidden bias is the telling check: with relu'(0) = 1 it would be -5, whereas the hidden
  // weight gradient is 0 in any case because the input is 0.
  const LayerGradients g = mlp_backward(relu, at_zero, target.view(), MlpActivation::Relu);
  EXPECT_EQ(g.weights[0](0, 0), 0.0);
  EXPECT_EQ(g.biases[0][0], 0.0);
  EXPECT_EQ(g.biases[1][0], -5.0);
}

TEST(MlpNetworkTest, UpdateRules) {
  // sgd with a zero gradient: weights shrink by lr·alpha·w, biases stay.
  std::vector<MlpLayer> layers = {{Matrix(1, 2, MatrixStorage{2.0, -4.0}), {1.0, 1.0}}};
  LayerGradients zero{{Matrix(1, 2)}, {{0.0, 0.0}}};
  // With lr 0.1 and alpha 0.5 each weight is scaled by 1 - 0.05: 2 becomes 1.9 and -4 becomes
  // -3.8.
  sgd_step(layers, zero, 0.1, 0.5);
  EXPECT_DOUBLE_EQ(layers[0].weights(0, 0), 2.0 - 0.1 * 0.5 * 2.0);
  EXPECT_DOUBLE_EQ(layers[0].weights(0, 1), -4.0 - 0.1 * 0.5 * -4.0);
  EXPECT_EQ(layers[0].biases, (std::vector<double>{1.0, 1.0}));
  // Adam's first step moves each entry by about lr against its penalised gradient.
  std::vector<MlpLayer> adam_layers = {{Matrix(1, 2, MatrixStorage{1.0, 1.0}), {0.0, 0.0}}};
  AdamState state = AdamState::zeros_like(adam_layers);
  LayerGradients g{{Matrix(1, 2, MatrixStorage{3.0, -2.0})}, {{-0.5, 0.25}}};
  // On step 1 the bias-corrected moments are g and g², so the move is about lr·g/|g|: gradients 3
  // and -2 both shift a weight by 0.01, in opposite directions. Steps count from 1, since at 0 the
  // correction would divide by zero. Alpha is 0, so no penalty is added.
  adam_step(adam_layers, g, state, 1, 0.01, 0.0);
  EXPECT_NEAR(adam_layers[0].weights(0, 0), 1.0 - 0.01, 1e-8);
  EXPECT_NEAR(adam_layers[0].weights(0, 1), 1.0 + 0.01, 1e-8);
  EXPECT_NEAR(adam_layers[0].biases[0], 0.01, 1e-8);
  EXPECT_NEAR(adam_layers[0].biases[1], -0.01, 1e-8);
}

// The training loop rebuilt from the network pieces: shuffled batches of min(n, 200)
// rows and one Adam step per batch, numbered across epochs.
std::vector<MlpLayer> reference_regressor(const MlpConfig& c, const Matrix& x, const std::vector<double>& y,
                                          std::vector<std::uint64_t>& steps) {
  // One generator feeds the initial weights and then each epoch's shuffle, so an extra or missing
  // draw would change everything after it.
  ChaChaRng rng = seeded_rng(c.random_state);
  // A braced list is evaluated left to right, so layer 0 draws before layer 1. The loop handles
  // one hidden layer and has no stopping rule, so the config passed in must match that.
  std::vector<MlpLayer> layers = {mlp_init_layer(x.cols, c.hidden_layer_sizes[0], rng),
                                  mlp_init_layer(c.hidden_layer_sizes[0], 1, rng)};
  AdamState state = AdamState::zeros_like(layers);
  const Matrix t(y.size(), 1, MatrixStorage(y.begin(), y.end()));
  const std::size_t bs = std::min<std::size_t>(x.rows, 200);
  std::uint64_t step = 0;
  for (std::uint64_t e = 0; e < c.max_iter; ++e) {
    const std::vector<std::size_t> perm = shuffled_indices(x.rows, rng);
    for (std::size_t begin = 0; begin < x.rows; begin += bs) {
      // The last batch may be short: with 250 rows the second one starts at 200 and holds min(400,
      // 250) - 200 = 50.
      const std::span<const std::size_t> rows(perm.data() + begin, std::min(begin + bs, x.rows) - begin);
      const Matrix xb = select_rows(x.view(), rows), tb = select_rows(t.view(), rows);
      const ForwardTrace trace = mlp_forward(layers, xb.view(), c.activation, false);
      // The gradients are computed before adam_step is entered, so they belong to the weights the
      // forward pass used.
      adam_step(layers, mlp_backward(layers, trace, tb.view(), c.activation), state, ++step, c.learning_rate_init,
                c.alpha);
      steps.push_back(step);
    }
  }
  return layers;
}

TEST(MlpEstimatorTest, BatchesAndAdamStepsFollowTheEpochs) {
  // 150 rows make one batch per epoch, 250 make two, so two epochs take 2 and 4 steps.
  for (std::size_t n : {150u, 250u}) {
    const Matrix x = normal_matrix(n, 3, 21);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = x(i, 0) - 2 * x(i, 2);
    MlpConfig c;
    c.hidden_layer_sizes = {6};
    c.max_iter = 2;
    c.tol = 0.0;  // never stops early
    c.random_state = 5;
    std::vector<std::uint64_t> steps;
    const std::vector<MlpLayer> expected = reference_regressor(c, x, y, steps);
    auto fitted = fit_mlp_regressor(c, x.view(), view_of(y));
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->epochs_run, 2u);
    for (std::size_t j = 0; j < 2; ++j) {
      // Compared exactly, with no tolerance. This also ties the fit to the reference step numbers,
      // because Adam's correction depends on them.
      EXPECT_EQ(fitted->layers[j].weights, expected[j].weights) << "n " << n << ", layer " << j;
      EXPECT_EQ(fitted->layers[j].biases, expected[j].biases);
    }
    const std::vector<std::uint64_t> expected_steps =
        n == 150 ? std::vector<std::uint64_t>{1, 2} : std::vector<std::uint64_t>{1, 2, 3, 4};
    EXPECT_EQ(steps, expected_steps);
  }
}

TEST(MlpEstimatorTest, EpochLossAndStoppingRule) {
  const Matrix x = normal_matrix(60, 2, 22);
  std::vector<double> y(60);
  for (std::size_t i = 0; i < 60; ++i) y[i] = x(i, 0) * x(i, 1);
  MlpConfig c;
  c.hidden_layer_sizes = {4};
  c.random_state = 1;
  c.max_iter = 0;
  auto none = fit_mlp_regressor(c, x.view(), view_of(y));
  // Without an epoch there is no loss to record, and best_loss is infinite.
  EXPECT_EQ(none->epochs_run, 0u);
  EXPECT_TRUE(std::isinf(none->best_loss));
  c.max_iter = 1;
  auto one = fit_mlp_regressor(c, x.view(), view_of(y));
  EXPECT_EQ(one->epochs_run, 1u);
  EXPECT_TRUE(std::isfinite(one->best_loss));
  // A huge tolerance stops after the second epoch and keeps the first loss.
  c.max_iter = 50;
  c.tol = 1e9;
  auto two = fit_mlp_regressor(c, x.view(), view_of(y));
  EXPECT_EQ(two->epochs_run, 2u);
  // The two runs differ in tol and max_iter, but the shared seed gives them the same first epoch,
  // so the kept loss must match exactly.
  EXPECT_EQ(two->best_loss, one->best_loss);
  // The same seed gives the same network.
  auto again = fit_mlp_regressor(c, x.view(), view_of(y));
  EXPECT_EQ(again->layers[0].weights, two->layers[0].weights);
}

TEST(MlpEstimatorTest, ClassifierOutputsAndLabels) {
  const misc_testing::Blobs three = misc_testing::blobs(90, 2, 3, 23, 0.3);
  std::vector<double> labels(90);
  // The shift makes each class value differ from its column number, so predict must return the
  // class and not the column.
  for (std::size_t i = 0; i < 90; ++i) labels[i] = three.y[i] + 1.0;  // 1, 2, 3
  MlpConfig c;
  c.hidden_layer_sizes = {8};
  c.random_state = 3;
  // 90 rows fit in one batch, which means one Adam step per epoch; the exact label check below
  // needs the blobs fully separated within the default 200 epochs.
  c.learning_rate_init = 0.05;
  auto multi = fit_mlp_classifier(c, three.x.view(), view_of(labels));
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->classes, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(multi->layers.back().weights.cols, 3u);
  const Matrix proba = *multi->predict_proba(three.x.view());
  for (std::size_t i = 0; i < 90; ++i) EXPECT_NEAR(proba(i, 0) + proba(i, 1) + proba(i, 2), 1.0, 1e-12);
  EXPECT_EQ(*multi->predict(three.x.view()), labels);

  const std::vector<double> binary = {0, 1, 0, 1, 1, 0};
  const Matrix x6 = normal_matrix(6, 2, 24);
  auto two = fit_mlp_classifier(c, x6.view(), view_of(binary));
  ASSERT_TRUE(two);
  // Two classes share one output column, yet predict_proba returns two, the first being the
  // complement of the second.
  EXPECT_EQ(two->layers.back().weights.cols, 1u);
  const Matrix p2 = *two->predict_proba(x6.view());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(p2(i, 0), 1.0 - p2(i, 1));

  // NaN labels form one class after the numbers.
  const std::vector<double> with_nan = {2, NAN, 1, NAN, 2, 1};
  auto nan_fit = fit_mlp_classifier(c, x6.view(), view_of(with_nan));
  ASSERT_TRUE(nan_fit);
  // NaN is unequal to itself, so grouping by plain comparison would give four classes here instead
  // of three.
  ASSERT_EQ(nan_fit->classes.size(), 3u);
  EXPECT_EQ(nan_fit->classes[0], 1.0);
  EXPECT_EQ(nan_fit->classes[1], 2.0);
  EXPECT_TRUE(std::isnan(nan_fit->classes[2]));
}

TEST(MlpEstimatorTest, PredictionsAreTheNetworkOutputInAnyBatch) {
  const misc_testing::Blobs b = misc_testing::blobs(600, 3, 3, 25, 0.5);
  std::vector<double> target(600), two_classes(600);
  for (std::size_t i = 0; i < 600; ++i) {
    target[i] = b.x(i, 0) - 2.0 * b.x(i, 2);
    two_classes[i] = b.y[i] > 0 ? 1.0 : 0.0;
  }
  const Matrix x = normal_matrix(517, 3, 26);  // two full blocks and a tail
  const struct {
    MlpActivation activation;
    std::vector<std::uint64_t> hidden;
  } cases[] = {{MlpActivation::Relu, {7, 5}}, {MlpActivation::Tanh, {4}}, {MlpActivation::Logistic, {6}}};
  for (const auto& c : cases) {
    MlpConfig config;
    config.hidden_layer_sizes = c.hidden;
    config.activation = c.activation;
    config.max_iter = 5;
    config.random_state = 4;
    const auto regressor = fit_mlp_regressor(config, b.x.view(), view_of(target));
    const auto multi = fit_mlp_classifier(config, b.x.view(), view_of(b.y));
    const auto binary = fit_mlp_classifier(config, b.x.view(), view_of(two_classes));
    ASSERT_TRUE(regressor && multi && binary) << error_text(regressor) << error_text(multi) << error_text(binary);
    const Matrix reg_out = mlp_forward(regressor->layers, x.view(), c.activation, false).activations.back();
    const Matrix multi_out = mlp_forward(multi->layers, x.view(), c.activation, false).activations.back();
    // The final true asks for the logistic output; without it a single column comes out as the
    // identity and would not be a probability.
    const Matrix binary_out = mlp_forward(binary->layers, x.view(), c.activation, true).activations.back();
    std::vector<double> reg_one, reg_eight;
    Matrix multi_one, multi_eight, binary_one;
    parallel::run_with_threads(1, [&] {
      reg_one = *regressor->predict(x.view());
      multi_one = *multi->predict_proba(x.view());
      binary_one = *binary->predict_proba(x.view());
    });
    parallel::run_with_threads(8, [&] {
      reg_eight = *regressor->predict(x.view());
      multi_eight = *multi->predict_proba(x.view());
    });
    // How rows are shared among threads must not show in the result. Given this equality,
    // comparing the one-thread values with the forward pass below covers the eight-thread ones
    // too.
    EXPECT_EQ(reg_one, reg_eight);
    EXPECT_EQ(multi_one, multi_eight);
    // Prediction and training share one layer kernel: the same bits.
    for (std::size_t i = 0; i < x.rows; ++i) {
      EXPECT_EQ(reg_one[i], reg_out(i, 0));
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(multi_one(i, k), multi_out(i, k));
      EXPECT_EQ(binary_one(i, 1), binary_out(i, 0));
    }
  }
}

// The layer sizes in the last check multiply to 2^80, which wraps to 0 in 64-bit arithmetic, so a
// plain product would look like a tiny request.
TEST(MlpEstimatorTest, FitAndPredictErrors) {
  const Matrix x = normal_matrix(5, 4, 25);
  const std::vector<double> y = {0, 1, 0, 1, 0};
  Matrix nan_x = x;
  nan_x(1, 1) = NAN;
  // Holds a pointer to the matrix, so x and nan_x must outlive the table.
  struct Case {
    MlpConfig config;
    const Matrix* x;
    std::vector<double> y;
    const char* text;
  };
  // Starts from a small valid network and applies one change, so that a row's error has a single
  // cause.
  const auto with = [](auto change) {
    MlpConfig c;
    c.hidden_layer_sizes = {3};
    change(c);
    return c;
  };
  // NaN fails every ordered comparison, so a test for alpha < 0 would let it through; the rule has
  // to be that alpha >= 0 holds. Layers in the messages count from 0: in {10, 0, 5} the empty one
  // is layer 1.
  const Case cases[] = {
      {with([](MlpConfig&) {}), &x, {0, 1}, "dimension mismatch: expected X has 5 samples, got y has 2 samples"},
      {with([](MlpConfig&) {}), &nan_x, y, "invalid input: input contains NaN — preprocess with imputation or removal"},
      {with([](MlpConfig& c) { c.hidden_layer_sizes = {}; }), &x, y,
       "invalid parameter `hidden_layer_sizes`: must have at least one hidden layer"},
      {with([](MlpConfig& c) { c.hidden_layer_sizes = {10, 0, 5}; }), &x, y,
       "invalid parameter `hidden_layer_sizes`: layer 1 has size 0"},
      {with([](MlpConfig& c) { c.alpha = -1; }), &x, y, "invalid parameter `alpha`: must be >= 0"},
      {with([](MlpConfig& c) { c.alpha = NAN; }), &x, y, "invalid parameter `alpha`: must be >= 0"},
      {with([](MlpConfig& c) { c.learning_rate_init = 0; }), &x, y,
       "invalid parameter `learning_rate_init`: must be > 0"},
      {with([](MlpConfig& c) { c.learning_rate_init = NAN; }), &x, y,
       "invalid parameter `learning_rate_init`: must be > 0"},
      {with([](MlpConfig&) {}), &x, std::vector<double>(5, 2.0),
       "invalid input: MLPClassifier requires at least 2 classes"},
  };
  // A fit that wrongly succeeds yields "(no error)", which fails the comparison with a readable
  // text.
  for (const Case& c : cases) EXPECT_EQ(error_text(fit_mlp_classifier(c.config, c.x->view(), view_of(c.y))), c.text);
  // The regressor trains on a constant target.
  EXPECT_TRUE(fit_mlp_regressor(with([](MlpConfig&) {}), x.view(), view_of(std::vector<double>(5, 2.0))));
  // Trained on 4 features, so the 3-column matrix below must be refused by predict.
  auto fitted = fit_mlp_classifier(with([](MlpConfig&) {}), x.view(), view_of(y));
  EXPECT_EQ(error_text(fitted->predict(normal_matrix(2, 3, 1).view())),
            "dimension mismatch: expected 4 features, got 3 features");
  // Layer sizes whose product cannot be allocated are refused before any allocation.
  EXPECT_THROW((void)fit_mlp_regressor(with([](MlpConfig& c) { c.hidden_layer_sizes = {1ull << 40, 1ull << 40}; }),
                                       x.view(), view_of(y)),
               std::bad_alloc);
}

}  // namespace
}  // namespace rudivir::ml
