// Pipeline: a chain of transformer steps and an optional final estimator fitted
// on the last step's output. Fitting leaves the configuration unchanged and
// returns a FittedPipeline, which transforms and (with a final estimator)
// predicts, from several threads at once if need be. The steps run in order on
// the calling thread; between steps a sparse output is passed on unchanged.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ml/core/dataset.h"
#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"
#include "ml/core/transformer.h"

namespace rudivir::ml {

// Only transformer steps are valid among the steps; an estimator step is refused
// by fit (the final estimator has a field of its own).
struct PipelineStep {
  std::string name;
  std::variant<std::unique_ptr<DynTransformer>, std::unique_ptr<Estimator>> step;
};

struct NamedEstimator {
  std::string name;
  std::unique_ptr<Estimator> estimator;
};

struct NamedPredictor {
  std::string name;
  std::unique_ptr<Predictor> predictor;
};

struct FittedStep {
  std::string name;
  std::unique_ptr<DynTransformer> transformer;  // fitted
};

class FittedPipeline {
 public:
  std::vector<FittedStep> steps;
  std::optional<NamedPredictor> final_predictor;

  // The fitted steps in order, then the predictor. Without one: InvalidInput
  // "Pipeline has no final estimator — cannot predict" (after the transforms).
  std::expected<std::vector<double>, MlError> predict(const Dataset& x) const;
  // The fitted steps in order; the dense matrix of the last output.
  std::expected<Matrix, MlError> transform(const Dataset& x) const;
  // The same on an owned input, whose matrix is handed back as it is when there
  // are no steps.
  std::expected<Matrix, MlError> transform(Dataset&& x) const;
};

struct Pipeline {
  std::vector<PipelineStep> steps;
  std::optional<NamedEstimator> final_estimator;

  // Every step's dyn_fit_transform in order, each on the output before it, y passed
  // along; then the final estimator on the dense last output, which needs y.
  std::expected<FittedPipeline, MlError> fit(const Dataset& x, std::optional<VectorView> y,
                                             const FitOptions& options) const;
};

}  // namespace rudivir::ml
