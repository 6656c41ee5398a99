/*
 * Builds the fixed lists of estimators and parameter grids that the automatic search works
 * through, and counts the combinations in a grid. Small helpers produce grid values of the right
 * kind and grids shared between the classification and regression lists. The count feeds the
 * search's trial budget, so changing a grid also changes where a limited search stops.
 */
#include <cstdint>
#include <limits>
#include <utility>

#include "ml/automl/automl.h"
#include "ml/automl/internal/adapters.h"
#include "ml/linear/adapters.h"
#include "ml/misc/misc_estimators.h"
#include "ml/neighbors/neighbor_estimators.h"
#include "ml/tree/tree_estimators.h"

namespace rudivir::ml {

namespace {

// Floating-point and integer values have separate helpers because the kind matters: a forest
// ignores a max_depth given as 5.0.
std::vector<ParamValue> floats(std::initializer_list<double> values) { return {values.begin(), values.end()}; }

std::vector<ParamValue> ints(std::initializer_list<std::int64_t> values) { return {values.begin(), values.end()}; }

// Without a grid argument the candidate is tried once, with its default settings.
AutoMlCandidate candidate(std::string name, std::unique_ptr<Estimator> estimator, ParamGrid grid = {}) {
  return {std::move(name), std::move(estimator), std::move(grid)};
}

// Two depths times two tree counts make 4 combinations.
ParamGrid forest_grid() { return {{"max_depth", ints({5, 10})}, {"n_estimators", ints({50, 100})}}; }
ParamGrid depth_grid() { return {{"max_depth", ints({3, 5, 10, 20})}}; }
ParamGrid neighbour_grid() { return {{"n_neighbors", ints({3, 5, 7})}}; }

}  // namespace

// The order matters, since max_estimators and the budgets cut the list from its end. The grids add
// up to 4 + 4 + 4 + 3 + 1 = 16 combinations.
std::vector<AutoMlCandidate> classification_candidates() {
  using automl_internal::make_search_adapter;
  // Filled by push_back because a candidate owns its estimator and cannot be copied out of an
  // initializer list.
  std::vector<AutoMlCandidate> list;
  list.push_back(candidate("LogisticRegression", make_estimator(LogisticRegression{}),
                           {{"C", floats({0.01, 0.1, 1.0, 10.0})}}));
  list.push_back(candidate("DecisionTreeClassifier", make_estimator(DecisionTreeClassifier{}), depth_grid()));
  list.push_back(candidate("RandomForestClassifier", make_search_adapter(RandomForestClassifier{}), forest_grid()));
  list.push_back(candidate("KNeighborsClassifier", make_estimator(KNeighborsClassifier{}), neighbour_grid()));
  list.push_back(candidate("GaussianNB", make_estimator(GaussianNB{})));
  return list;
}

// The grids add up to 1 + 4 + 9 + 4 + 4 + 3 = 25 combinations, the 9 being ElasticNet's three
// alphas times three ratios.
std::vector<AutoMlCandidate> regression_candidates() {
  using automl_internal::make_search_adapter;
  std::vector<AutoMlCandidate> list;
  list.push_back(candidate("LinearRegression", make_estimator(LinearRegression{})));
  list.push_back(candidate("Ridge", make_estimator(Ridge{}), {{"alpha", floats({0.01, 0.1, 1.0, 10.0})}}));
  list.push_back(candidate("ElasticNet", make_estimator(ElasticNet{}),
                           {{"alpha", floats({0.01, 0.1, 1.0})}, {"l1_ratio", floats({0.1, 0.5, 0.9})}}));
  list.push_back(candidate("DecisionTreeRegressor", make_estimator(DecisionTreeRegressor{}), depth_grid()));
  list.push_back(candidate("RandomForestRegressor", make_search_adapter(RandomForestRegressor{}), forest_grid()));
  list.push_back(candidate("KNeighborsRegressor", make_estimator(KNeighborsRegressor{}), neighbour_grid()));
  return list;
}

std::uint64_t combination_count(const ParamGrid& grid) {
  std::uint64_t count = 1;
  for (const auto& [name, values] : grid) {
    // Counting an empty value list as 1 also keeps the division below from dividing by zero.
    const std::uint64_t n = values.size() <= 1 ? 1 : values.size();
    // Dividing the maximum by n detects an overflow before the multiplication could wrap.
    count = count > std::numeric_limits<std::uint64_t>::max() / n ? std::numeric_limits<std::uint64_t>::max()
                                                                  : count * n;
  }
  return count;
}

}  // namespace rudivir::ml
