/*
 * Runs a chain of transformers, each on the output of the one before, and feeds the last output to
 * an optional estimator. Fitting and applying share one scheme: an optional dataset holds the
 * latest output, and while it is empty the caller's input is read instead, so a chain without
 * steps copies nothing on the way. Failures end the chain at once and are returned as they came.
 */
#include "ml/pipeline/pipeline.h"

#include <utility>

namespace rudivir::ml {

namespace {

// The fitted steps applied in order to x. Returns the last output, or null when
// there are no steps (x is then the output).
std::expected<std::optional<Dataset>, MlError> run_steps(const std::vector<FittedStep>& steps, const Dataset& x) {
  // The input is read through a reference until the first step has produced something, so only
  // intermediate outputs are owned here.
  std::optional<Dataset> current;
  for (const FittedStep& step : steps) {
    auto out = step.transformer->dyn_transform(current ? *current : x);
    if (!out) return std::unexpected(out.error());
    // The step has finished reading the old output by now, so it can be replaced; at most two
    // intermediate outputs exist at a time.
    current = std::move(*out);
  }
  return current;
}

}  // namespace

std::expected<FittedPipeline, MlError> Pipeline::fit(const Dataset& x, std::optional<VectorView> y,
                                                     const FitOptions& options) const {
  FittedPipeline fitted;
  fitted.steps.reserve(steps.size());
  std::optional<Dataset> current;
  for (const PipelineStep& step : steps) {
    // The kind of a step is tested only when its turn comes, so the steps before a misplaced
    // estimator have already been fitted when the error is returned.
    const auto* transformer = std::get_if<std::unique_ptr<DynTransformer>>(&step.step);
    if (transformer == nullptr) {
      return std::unexpected(MlError::invalid_input(
          "estimator step found in transformer list \xE2\x80\x94 use final_estimator instead"));
    }
    auto done = (*transformer)->dyn_fit_transform(current ? *current : x, y);
    if (!done) return std::unexpected(done.error());
    current = std::move(done->data);
    fitted.steps.push_back({step.name, std::move(done->transformer)});
  }
  // Without an estimator the last output is dropped and may be sparse, and y may be absent.
  if (!final_estimator) return fitted;
  const Dataset& last = current ? *current : x;
  // The view reads last in place, so current must outlive the estimator's fit. Density is tested
  // before y: a sparse last output with no y reports the sparse refusal.
  auto dense = last.as_dense();
  if (!dense) return std::unexpected(dense.error());
  if (!y) return std::unexpected(MlError::invalid_input("final estimator requires target y"));
  auto predictor = final_estimator->estimator->fit(*dense, *y, options);
  if (!predictor) return std::unexpected(predictor.error());
  fitted.final_predictor = NamedPredictor{final_estimator->name, std::move(*predictor)};
  return fitted;
}

std::expected<std::vector<double>, MlError> FittedPipeline::predict(const Dataset& x) const {
  auto out = run_steps(steps, x);
  if (!out) return std::unexpected(out.error());
  // Tested after the steps have run, so a failing step is reported ahead of the missing estimator.
  if (!final_predictor) {
    return std::unexpected(MlError::invalid_input("Pipeline has no final estimator \xE2\x80\x94 cannot predict"));
  }
  auto dense = (*out ? **out : x).as_dense();
  if (!dense) return std::unexpected(dense.error());
  return final_predictor->predictor->predict(*dense);
}

namespace {

// The dense matrix of an output the caller owns, moved out when dense.
std::expected<Matrix, MlError> take_matrix(Dataset&& data) {
  if (std::optional<Matrix> m = std::move(data).take_dense()) return std::move(*m);
  auto dense = data.as_dense();  // the sparse-set refusal
  return std::unexpected(dense.error());
}

}  // namespace

std::expected<Matrix, MlError> FittedPipeline::transform(const Dataset& x) const {
  auto out = run_steps(steps, x);
  if (!out) return std::unexpected(out.error());
  // The last output belongs to this call and can give up its matrix; x belongs to the caller, so
  // without steps it is copied below.
  if (*out) return take_matrix(std::move(**out));
  auto dense = x.as_dense();
  if (!dense) return std::unexpected(dense.error());
  return Matrix::copy_of(*dense);
}

std::expected<Matrix, MlError> FittedPipeline::transform(Dataset&& x) const {
  if (steps.empty()) return take_matrix(std::move(x));
  return transform(static_cast<const Dataset&>(x));
}

}  // namespace rudivir::ml
