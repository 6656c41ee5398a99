/*
 * Resolves a scoring name to a metric function and its direction. A constant array holds the
 * entries in order; a hash map built from it on the first lookup serves get_scorer, while
 * scorer_names walks the array itself. Metrics that return a plain double are wrapped to fit
 * ScoreFn.
 */
#include "ml/metrics/scorer.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include "ml/metrics/classification.h"
#include "ml/metrics/ranking.h"
#include "ml/metrics/regression.h"

namespace rudivir::ml {

namespace {

// Wraps a metric that has no error result, so these entries never report a length mismatch. F is a
// template argument because ScoreFn is a bare pointer and can carry no state.
template <double (*F)(VectorView, VectorView) noexcept>
std::expected<double, MlError> never_fails(VectorView t, VectorView p) {
  return F(t, p);
}

// Inside this namespace it hides the regression.h function of the same name, so kTable points
// here.
std::expected<double, MlError> root_mean_squared_error(VectorView t, VectorView p) {
  auto mse = mean_squared_error(t, p);
  if (!mse) return mse;
  return std::sqrt(*mse);
}

struct Entry {
  const char* name;
  ScoreFn metric;
  bool greater_is_better;
};

constexpr Entry kTable[] = {
    {"accuracy", &accuracy_score, true},
    {"precision", &never_fails<&precision_at_half>, true},
    {"recall", &never_fails<&recall_at_half>, true},
    {"f1", &never_fails<&f1_score>, true},
    {"roc_auc", &roc_auc_score, true},
    {"average_precision", &average_precision_score, true},
    {"r2", &r2_score, true},
    {"neg_mean_squared_error", &mean_squared_error, false},
    {"neg_mean_absolute_error", &mean_absolute_error, false},
    {"neg_root_mean_squared_error", &root_mean_squared_error, false},
    {"neg_log_loss", &log_loss, false},
    {"explained_variance", &explained_variance_score, true},
};

// Keys view the name literals and values point into kTable; both have static storage, so neither
// can dangle.
const std::unordered_map<std::string_view, const Entry*>& table() {
  // A function-local static: its first construction is thread-safe.
  static const std::unordered_map<std::string_view, const Entry*> by_name = [] {
    std::unordered_map<std::string_view, const Entry*> map;
    for (const Entry& e : kTable) map.emplace(e.name, &e);
    return map;
  }();
  return by_name;
}

}  // namespace

std::expected<Scorer, MlError> get_scorer(std::string_view name) {
  const auto& by_name = table();
  const auto found = by_name.find(name);
  if (found == by_name.end()) {
    return std::unexpected(MlError::invalid_input("unknown scorer: '" + std::string(name) + "'"));
  }
  const Entry& e = *found->second;
  return Scorer{e.metric, e.name, e.greater_is_better};
}

std::vector<std::string> scorer_names() {
  std::vector<std::string> names;
  for (const Entry& e : kTable) names.emplace_back(e.name);
  return names;
}

}  // namespace rudivir::ml
