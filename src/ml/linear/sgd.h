// Linear models trained by stochastic gradient descent, one row at a time: a
// classifier (one-versus-rest beyond two classes), a regressor, and the
// perceptron (a fixed classifier configuration). The only randomness is the row
// order of each epoch, drawn from the configuration's seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"
#include "ml/linear/penalty.h"

namespace rudivir::ml {

enum class ClassifierLoss : std::uint8_t { Hinge = 0, LogLoss = 1, ModifiedHuber = 2, SquaredHinge = 3, Perceptron = 4 };
enum class RegressorLoss : std::uint8_t { SquaredError = 0, Huber = 1, EpsilonInsensitive = 2 };
enum class LearningRate : std::uint8_t { Constant = 0, Optimal = 1, InverseScaling = 2, Adaptive = 3 };

// The loss words byte for byte; an unknown word gives the message that lists the
// accepted ones ("unknown loss: '{}' — use ...").
std::expected<ClassifierLoss, std::string> parse_classifier_loss(std::string_view text);
std::expected<RegressorLoss, std::string> parse_regressor_loss(std::string_view text);
// "unknown penalty: '{}' — use l1, l2, elasticnet, none".
std::expected<Penalty, std::string> parse_sgd_penalty(std::string_view text);
std::string_view loss_name(ClassifierLoss loss);
std::string_view loss_name(RegressorLoss loss);

struct SGDClassifier {
  double alpha = 1e-4;
  double l1_ratio = 0.15;
  std::uint64_t max_iter = 1000;
  double tol = 1e-3;
  double eta0 = 0.01;
  double power_t = 0.5;
  std::uint64_t seed = 42;
  double epsilon = 0.1;  // not used by the classifier
  ClassifierLoss loss = ClassifierLoss::Hinge;
  Penalty penalty = Penalty::L2;
  LearningRate learning_rate = LearningRate::Optimal;
  bool fit_intercept = true;
  bool shuffle = true;
  bool average = false;
};

struct SGDRegressor {
  double alpha = 1e-4;
  double l1_ratio = 0.15;
  std::uint64_t max_iter = 1000;
  double tol = 1e-3;
  double eta0 = 0.01;
  double power_t = 0.25;
  std::uint64_t seed = 42;
  double epsilon = 0.1;
  RegressorLoss loss = RegressorLoss::SquaredError;
  Penalty penalty = Penalty::L2;
  LearningRate learning_rate = LearningRate::InverseScaling;
  bool fit_intercept = true;
  bool shuffle = true;
};

struct Perceptron {
  std::uint64_t max_iter = 1000;
  double tol = 1e-3;
  double eta0 = 1.0;
  std::uint64_t seed = 42;
  bool fit_intercept = true;
  bool shuffle = true;
};

struct FittedSGDClassifier {
  std::optional<Matrix> averaged_coef;
  Matrix coef;  // one row per binary problem
  std::optional<std::vector<double>> averaged_intercept;
  std::vector<double> intercept;
  std::vector<double> classes;
  std::size_t n_features = 0;
  std::uint64_t n_iter = 0;  // the most epochs any problem ran
  ClassifierLoss loss = ClassifierLoss::Hinge;
  bool average = false;

  // n×P, with the averaged weights when averaging was on.
  std::expected<Matrix, MlError> decision_function(MatrixView x) const;
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct FittedSGDRegressor {
  std::vector<double> coef;
  double intercept = 0.0;
  std::size_t n_features = 0;
  std::uint64_t n_iter = 0;
  double epsilon = 0.1;
  RegressorLoss loss = RegressorLoss::SquaredError;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

// Reads class_weight and sample_weight.
std::expected<FittedSGDClassifier, MlError> fit(const SGDClassifier& config, MatrixView x, VectorView y,
                                                const FitOptions& options = {});
std::expected<FittedSGDClassifier, MlError> fit(const Perceptron& config, MatrixView x, VectorView y,
                                                const FitOptions& options = {});
// Reads sample_weight.
std::expected<FittedSGDRegressor, MlError> fit(const SGDRegressor& config, MatrixView x, VectorView y,
                                               const FitOptions& options = {});

// The classifier configuration a perceptron trains with.
SGDClassifier classifier_of(const Perceptron& config);

}  // namespace rudivir::ml
