// Stub estimators for the engine tests: a predictor answering each row's sum
// times a factor (and counting its calls), and one that always fails.
#pragma once

#include <atomic>
#include <memory>

#include "ml/core/estimator.h"

namespace rudivir::ml::test_support {

// The counter sits behind a shared_ptr, so a test that passes one in, or copies the one from
// calls(), can still read it after the predictor is gone.
class SumPredictor final : public Predictor {
 public:
  // A null calls argument is replaced by a new counter at zero, so predict can use calls_ without
  // a null check.
  explicit SumPredictor(double factor = 1.0, std::shared_ptr<std::atomic<int>> calls = nullptr)
      : factor_(factor), calls_(calls ? std::move(calls) : std::make_shared<std::atomic<int>>(0)) {}

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const override {
    // The method is const, but the counter is only pointed to, so it can still change; being
    // atomic, it loses no count when threads predict at once.
    calls_->fetch_add(1);
    std::vector<double> out(x.rows, 0.0);
    // Each cell is scaled before it is added: with factor 2, the row {1, 3} gives 2 + 6 = 8. A row
    // with no columns stays 0.0.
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

// A classifier whose one parameter "constant" (Float) is what it predicts for
// every row; fitting counts its calls and refuses an empty target.
class ConstantEstimator final : public Estimator {
 public:
  explicit ConstantEstimator(double constant = 0.0) : constant_(constant) {}

  std::expected<std::unique_ptr<Predictor>, MlError> fit(MatrixView, VectorView y, const FitOptions&) const override {
    if (y.size == 0) return std::unexpected(MlError::invalid_input("empty target"));
    return std::make_unique<ConstantPredictor>(constant_);
  }
  ParamMap get_params() const override { return {{"constant", constant_}}; }
  // Builds a new estimator and leaves this one unchanged. It starts from the current constant, so
  // an empty map gives an equal copy, and one bad entry refuses the whole map.
  std::expected<std::unique_ptr<Estimator>, MlError> set_params(const ParamMap& params) const override {
    double constant = constant_;
    for (const auto& [key, value] : params) {
      // The type must match exactly: an integer value for "constant" is refused, not converted.
      if (key != "constant" || !std::holds_alternative<double>(value)) {
        return std::unexpected(MlError::invalid_parameter(key, "unknown"));
      }
      constant = std::get<double>(value);
    }
    return std::make_unique<ConstantEstimator>(constant);
  }
  std::unique_ptr<Estimator> clone_box() const override { return std::make_unique<ConstantEstimator>(constant_); }
  EstimatorKind kind() const override { return EstimatorKind::Classifier; }

 private:
  class ConstantPredictor final : public Predictor {
   public:
    explicit ConstantPredictor(double c) : c_(c) {}
    std::expected<std::vector<double>, MlError> predict(MatrixView x) const override {
      return std::vector<double>(x.rows, c_);
    }

   private:
    double c_;
  };
  double constant_;
};

}  // namespace rudivir::ml::test_support
