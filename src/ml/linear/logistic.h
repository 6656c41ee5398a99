// Logistic regression: the multinomial form (all classes at once) or binary
// problems (two classes, or one-versus-rest), with a weighted, L2-regularised
// mean cross-entropy minimised by L-BFGS; SAGA serves the binary problems with
// any penalty when the configuration asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"
#include "ml/linear/penalty.h"

namespace rudivir::ml {

enum class MulticlassForm : std::uint8_t { Multinomial = 0, OneVsRest = 1 };
enum class LogisticSolver : std::uint8_t { Lbfgs = 0, Saga = 1 };

struct LogisticRegression {
  double C = 1.0;
  std::uint64_t max_iter = 100;
  double tol = 1e-4;
  double l1_ratio = 0.5;
  Penalty penalty = Penalty::L2;
  MulticlassForm multiclass_form = MulticlassForm::Multinomial;
  LogisticSolver solver = LogisticSolver::Lbfgs;
  bool fit_intercept = true;
};

struct LogisticRegressionModel {
  enum class Form : std::uint8_t { OneVsRest = 0, Multinomial = 1 };

  std::vector<std::uint64_t> n_iter;  // one entry (multinomial) or one per binary problem
  Matrix coef;                        // rows × n_features
  std::vector<double> intercept;
  std::vector<double> classes;
  std::size_t n_features = 0;
  Form form = Form::OneVsRest;

  std::expected<Matrix, MlError> decision_scores(MatrixView x) const;
  std::expected<Matrix, MlError> class_probabilities(MatrixView x) const;
  // The most probable class; on equal probabilities the later class.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

// Reads class_weight and sample_weight (one weight per sample). The
// configuration is checked before the data.
std::expected<LogisticRegressionModel, MlError> fit(const LogisticRegression& config, MatrixView x, VectorView y,
                                                    const FitOptions& options = {});

}  // namespace rudivir::ml
