// Stub estimators for the engine tests: a predictor answering each row's sum
// times a factor (and counting its calls), and one that always fails.
#pragma once

#include <atomic>
#include <memory>

#include "ml/core/estimator.h"

namespace rudivir::ml::test_support {

class SumPredictor final : public Predictor {
 public:
  explicit SumPredictor(double factor = 1.0, std::shared_ptr<std::atomic<int>> calls = nullptr)
      : factor_(factor), calls_(calls ? std::move(calls) : std::make_shared<std::atomic<int>>(0)) {}

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const override {
    calls_->fetch_add(1);
    std::vector<double> out(x.rows, 0.0);
    for (std::size_t i = 0; i < x.rows; ++i)
      for (std::size_t j = 0; j < x.cols; ++j) out[i] += x(i, j) * factor_;
    return out;
  }
  const std::shared_ptr<std::atomic<int>>& calls() const { return calls_; }

 private:
  double factor_;
  std::shared_ptr<std::atomic<int>> calls_;
};

class FailingPredictor final : public Predictor {
 public:
  std::expected<std::vector<double>, MlError> predict(MatrixView) const override {
    return std::unexpected(MlError::numerical("stub failure"));
  }
};

}  // namespace rudivir::ml::test_support
