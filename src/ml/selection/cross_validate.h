// Cross-validated scoring: one estimator configuration fitted on the training
// part of every fold and scored on its test part with a named scorer. Scores
// are oriented so that larger is better. Folds run in parallel on the ML pool
// (in order on the caller for an estimator that must stay on one thread);
// results are stored by fold position, so the outcome never depends on
// scheduling, and the first failed fold in fold order decides the error.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "ml/core/estimator.h"
#include "ml/core/error.h"
#include "ml/selection/kfold.h"

namespace rudivir::ml {

std::expected<std::vector<double>, MlError> cross_val_score(const Estimator& estimator, MatrixView x, VectorView y,
                                                            const CrossValidator& cv, std::string_view scoring);

}  // namespace rudivir::ml
