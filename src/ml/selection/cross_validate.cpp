/*
 * Settles everything that can fail cheaply, the lengths, the scorer name and the split, before a
 * model is fitted, then runs one scoring task per fold and unpacks the outcomes into a list.
 */
#include "ml/selection/cross_validate.h"

#include <optional>

#include "ml/core/checks.h"
#include "ml/metrics/scorer.h"
#include "ml/selection/fold_scoring.h"

namespace rudivir::ml {

using selection_internal::contiguous;
using selection_internal::for_each_task;
using selection_internal::score_fold;

std::expected<std::vector<double>, MlError> cross_val_score(const Estimator& estimator, MatrixView x, VectorView y,
                                                            const CrossValidator& cv, std::string_view scoring) {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(ok.error());
  auto scorer = get_scorer(scoring);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  const std::vector<double> targets = contiguous(y);
  auto folds = cv.split(x.rows, targets);
  if (!folds) return std::unexpected(std::move(folds.error()));

  // Tasks write to separate slots, so they need no lock. The optional lets a slot exist before its
  // fold has an outcome; the loop below dereferences it unchecked, so for_each_task must return
  // only when every task is done.
  std::vector<std::optional<std::expected<double, MlError>>> slots(folds->size());
  for_each_task(folds->size(), estimator.serial_only(),
                [&](std::size_t k) { slots[k] = score_fold(estimator, x, y, (*folds)[k], *scorer); });
  std::vector<double> scores;
  scores.reserve(slots.size());
  for (auto& slot : slots) {
    if (!*slot) return std::unexpected(std::move(slot->error()));
    scores.push_back(**slot);
  }
  return scores;
}

}  // namespace rudivir::ml
