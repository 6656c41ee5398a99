// The multi-layer perceptron: fully connected layers with Glorot-uniform weights,
// whole-batch forward and backward passes, plain gradient descent and Adam, and the
// two estimators trained on it by shuffled mini-batches (MLPClassifier with a
// logistic or softmax output, MLPRegressor with an identity output).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ml/core/chacha.h"
#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class MlpActivation : std::uint8_t { Relu = 0, Tanh = 1, Logistic = 2 };
enum class MlpSolver : std::uint8_t { Sgd = 0, Adam = 1 };

struct MlpLayer {
  Matrix weights;               // n_in x n_out; row i leaves input unit i
  std::vector<double> biases;   // n_out
};

struct ForwardTrace {
  std::vector<Matrix> activations;      // layers + 1: the input, then each layer's output
  std::vector<Matrix> pre_activations;  // one per layer
};

struct LayerGradients {
  std::vector<Matrix> weights;
  std::vector<std::vector<double>> biases;
};

struct AdamState {
  std::vector<Matrix> m_weights, v_weights;
  std::vector<std::vector<double>> m_biases, v_biases;

  // Zeros shaped like the layers.
  static AdamState zeros_like(std::span<const MlpLayer> layers);
};

// limit·(2u) − limit per weight in row-major order, limit = sqrt(6 / (n_in + n_out));
// zero biases.
MlpLayer mlp_init_layer(std::size_t n_in, std::size_t n_out, ChaChaRng& rng);
// Hidden layers use the activation; the last layer is logistic with the flag,
// else the identity for one column and the row-wise softmax for more.
ForwardTrace mlp_forward(std::span<const MlpLayer> layers, MatrixView x, MlpActivation activation,
                         bool logistic_output);
// delta = output − targets, propagated down; gradients are batch means, without
// the L2 term.
LayerGradients mlp_backward(std::span<const MlpLayer> layers, const ForwardTrace& trace, MatrixView targets,
                            MlpActivation activation);
void sgd_step(std::span<MlpLayer> layers, const LayerGradients& gradients, double learning_rate_init, double alpha);
// t counts updates from 1.
void adam_step(std::span<MlpLayer> layers, const LayerGradients& gradients, AdamState& state, std::uint64_t t,
               double learning_rate_init, double alpha);
Matrix select_rows(MatrixView matrix, std::span<const std::size_t> indices);

// One configuration for both estimators.
struct MlpConfig {
  std::vector<std::uint64_t> hidden_layer_sizes = {100};
  MlpActivation activation = MlpActivation::Relu;
  MlpSolver solver = MlpSolver::Adam;
  double alpha = 1e-4;
  double learning_rate_init = 0.001;
  std::uint64_t max_iter = 200;
  double tol = 1e-4;
  std::optional<std::uint64_t> batch_size;
  std::optional<std::uint64_t> random_state;
};

struct FittedMlpRegressor {
  std::vector<MlpLayer> layers;
  std::size_t n_features = 0;
  std::uint64_t epochs_run = 0;
  double best_loss = 0.0;  // +inf when no epoch ran
  MlpActivation activation = MlpActivation::Relu;

  // Another width: DimensionMismatch "{} features"; X is not checked for NaN.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct FittedMlpClassifier {
  std::vector<MlpLayer> layers;
  std::size_t n_features = 0;
  std::uint64_t epochs_run = 0;
  double best_loss = 0.0;
  MlpActivation activation = MlpActivation::Relu;
  std::vector<double> classes;  // ascending, a NaN label last

  // n x n_classes, columns in the order of classes.
  std::expected<Matrix, MlError> predict_proba(MatrixView x) const;
  // The first largest probability's class (a row of NaN gives the first class).
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

std::expected<FittedMlpRegressor, MlError> fit_mlp_regressor(const MlpConfig& config, MatrixView x, VectorView y);
// Fewer than 2 distinct labels: InvalidInput "MLPClassifier requires at least 2
// classes". NaN labels form one class, ordered after every number.
std::expected<FittedMlpClassifier, MlError> fit_mlp_classifier(const MlpConfig& config, MatrixView x, VectorView y);

}  // namespace rudivir::ml
