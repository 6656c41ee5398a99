// The estimator interfaces every family implements. An Estimator is an unfitted
// model (its configuration); fitting it yields a Predictor. Both are immutable
// after construction, so one object may serve several pool tasks at once:
// cross-validation lends one Estimator to every fold.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/core/param_value.h"

namespace rudivir::ml {

// The values are part of the interface (the registry stores them as one byte);
// no estimator reports 2.
enum class EstimatorKind : std::uint8_t {
  Classifier = 0,
  Regressor = 1,
  Clusterer = 3,
  OutlierDetector = 4,
};

struct BalancedClassWeight {
  friend bool operator==(BalancedClassWeight, BalancedClassWeight) = default;
};

// Per-call options of a fit. The default (no class weights, no sample weights) is
// what search, cross-validation and the Python fit methods pass.
struct FitOptions {
  using ClassWeight = std::variant<std::monostate, BalancedClassWeight, std::map<std::int64_t, double>>;

  ClassWeight class_weight;
  std::optional<std::vector<double>> sample_weight;
};

class Predictor {
 public:
  virtual ~Predictor() = default;
  // One value per row of x.
  virtual std::expected<std::vector<double>, MlError> predict(MatrixView x) const = 0;
};

class Estimator {
 public:
  virtual ~Estimator() = default;

  // Never changes the estimator; safe from several threads at once.
  virtual std::expected<std::unique_ptr<Predictor>, MlError> fit(MatrixView x, VectorView y,
                                                                 const FitOptions& options) const = 0;
  virtual ParamMap get_params() const = 0;
  // A new estimator with the named parameters replaced; the receiver is unchanged.
  virtual std::expected<std::unique_ptr<Estimator>, MlError> set_params(const ParamMap& params) const = 0;
  virtual std::unique_ptr<Estimator> clone_box() const = 0;
  virtual EstimatorKind kind() const = 0;

  bool is_regressor() const { return kind() == EstimatorKind::Regressor; }
  // True for estimators backed by Python code: cross-validation and search then
  // run their fits on the calling thread, in order, instead of on the pool.
  virtual bool serial_only() const { return false; }
};

using DynEstimator = Estimator;
using DynFittedModel = Predictor;

}  // namespace rudivir::ml
