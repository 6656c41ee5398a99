/*
 * Fits a list of transformers on the same input and joins their outputs side by side, then repeats
 * that join with the fitted transformers. Fit outcomes are kept by position, so the failure
 * reported does not depend on which thread ended first, while transforming runs in turn and stops
 * at the first failure. Both paths gather dense views of the outputs and pass them to
 * hstack_outputs.
 */
#include "ml/pipeline/feature_union.h"

#include "ml/pipeline/internal/dense_parts.h"
#include "ml/pipeline/internal/entry_fits.h"
#include "ml/pipeline/stacking.h"

namespace rudivir::ml {

std::expected<FeatureUnion::Fitted, MlError> FeatureUnion::fit_transform(const Dataset& x,
                                                                          std::optional<VectorView> y) const {
  bool any_serial = false;
  for (const UnionEntry& entry : transformers) any_serial = any_serial || entry.transformer->serial_only();
  const bool on_pool = pipeline_internal::fits_on_pool(parallelism, any_serial);
  std::vector<pipeline_internal::FitOutcome> outcomes = pipeline_internal::fit_all(
      transformers.size(), on_pool, [&](std::size_t i) { return transformers[i].transformer->dyn_fit_transform(x, y); });
  if (const MlError* failure = pipeline_internal::first_failure(outcomes)) return std::unexpected(*failure);

  FittedFeatureUnion fitted;
  fitted.entries.reserve(transformers.size());
  // The views point into outcomes, which has to stay alive until the stacking is done; the loop
  // moves only the transformers out of it.
  pipeline_internal::DenseParts parts;
  for (std::size_t i = 0; i < transformers.size(); ++i) {
    parts.add(outcomes[i]->data);
    fitted.entries.push_back({transformers[i].name, std::move(outcomes[i]->transformer)});
  }
  auto stacked = hstack_outputs(parts.views());
  if (!stacked) return std::unexpected(stacked.error());
  return Fitted{std::move(fitted), Dataset::dense(std::move(*stacked))};
}

std::expected<Dataset, MlError> FittedFeatureUnion::transform(const Dataset& x) const {
  std::vector<Dataset> outputs;
  outputs.reserve(entries.size());
  for (const UnionEntry& entry : entries) {
    auto out = entry.transformer->dyn_transform(x);
    if (!out) return std::unexpected(out.error());
    outputs.push_back(std::move(*out));
  }
  // outputs must not change from here on, because the views read its dense matrices in place.
  pipeline_internal::DenseParts parts;
  for (const Dataset& out : outputs) parts.add(out);
  auto stacked = hstack_outputs(parts.views());
  if (!stacked) return std::unexpected(stacked.error());
  return Dataset::dense(std::move(*stacked));
}

}  // namespace rudivir::ml
