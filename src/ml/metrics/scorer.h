// The scorer table: the scoring names that cross-validated scoring and search
// accept, each with its metric and direction. The table holds the positive
// metric; callers negate a score whose greater_is_better is false. Built once
// on first use (safe against concurrent first calls), read-only afterwards.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

using ScoreFn = std::expected<double, MlError> (*)(VectorView y_true, VectorView y_pred);

struct Scorer {
  ScoreFn metric = nullptr;
  std::string name;
  bool greater_is_better = true;

  // The metric, negated when smaller is better.
  std::expected<double, MlError> oriented(VectorView y_true, VectorView y_pred) const {
    auto value = metric(y_true, y_pred);
    if (value && !greater_is_better) return -*value;
    return value;
  }
};

// A copy of the named scorer, or InvalidInput "unknown scorer: '<name>'"
// (names match exactly, case-sensitively).
std::expected<Scorer, MlError> get_scorer(std::string_view name);

// Every scoring name, in table order.
std::vector<std::string> scorer_names();

}  // namespace rudivir::ml
