// Hyper-parameter search: GridSearchCV tries every combination of a grid,
// RandomizedSearchCV a fixed number of drawn candidates. Every candidate is
// scored by cross-validation on folds made once, ranked by its mean fold score
// (stable, NaN last) and the best refitted on all data when asked. Every
// (candidate, fold) pair runs as one task on the ML pool (candidate after
// candidate on the caller for an estimator that must stay on one thread); the
// outcome never depends on scheduling, and the first failed candidate in
// candidate order decides the error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ml/core/estimator.h"
#include "ml/core/error.h"
#include "ml/core/param_value.h"
#include "ml/selection/kfold.h"
#include "ml/core/random.h"

namespace rudivir::ml {

// Names iterate in ascending byte order.
using ParamGrid = std::map<std::string, std::vector<ParamValue>>;

struct CandidateResult {
  ParamMap params;
  double mean_test_score = 0.0;
  double std_test_score = 0.0;
  std::size_t rank = 0;  // 1 = best
};

struct SearchResult {
  std::vector<CandidateResult> cv_results;  // candidate order
  ParamMap best_params;
  double best_score = 0.0;
  std::size_t best_index = 0;
  std::unique_ptr<Predictor> best_estimator;  // present when refit
};

// Makes every candidate one the estimator applies, before any runs: an int
// becomes a float where the estimator's get_params reports a float, and a
// candidate is refused (InvalidParameter, naming the key, `class_name` and the
// keys the estimator reports) when a key does not read back from the
// configured copy's get_params with the value set: a key the class does not
// have, or a value set_params skips or changes.
std::expected<void, MlError> make_settable(const Estimator& estimator, std::string_view class_name,
                                           std::vector<ParamMap>& candidates);

struct GridSearchCV {
  std::string scoring = "r2";
  std::unique_ptr<Estimator> estimator;
  std::unique_ptr<CrossValidator> cv;
  ParamGrid param_grid;
  bool refit = true;
  std::string estimator_class = "the estimator";  // the name a refused candidate's message gives

  // candidates(), make_settable, then fit_candidates.
  std::expected<SearchResult, MlError> fit(MatrixView x, VectorView y) const;
  // Every combination of the grid.
  std::expected<std::vector<ParamMap>, MlError> candidates() const;
  // Scores the given candidates (already made settable).
  std::expected<SearchResult, MlError> fit_candidates(MatrixView x, VectorView y,
                                                      std::vector<ParamMap> candidates) const;
};

// Every combination: the first name varies slowest, the last fastest. An
// empty grid is one empty candidate; a name with no values empties the grid.
std::vector<ParamMap> expand_grid(const ParamGrid& grid);

struct Uniform {
  double low;
  double high;
};
struct LogUniform {
  double low;
  double high;
};
struct IntUniform {
  std::int64_t low;
  std::int64_t high;
};
struct Categorical {
  std::vector<ParamValue> choices;
};

// One draw consumes exactly one 64-bit output; a refused draw consumes none.
struct ParamDistribution {
  std::variant<Uniform, LogUniform, IntUniform, Categorical> kind;

  std::expected<ParamValue, MlError> sample(ChaChaRng& rng) const;
};

// Either named distributions in the order given, or lists of values by name.
using SearchSpace = std::variant<std::vector<std::pair<std::string, ParamDistribution>>, ParamGrid>;

struct RandomizedSearchCV {
  std::optional<std::uint64_t> random_state;
  std::string scoring = "r2";
  std::unique_ptr<Estimator> estimator;
  std::unique_ptr<CrossValidator> cv;
  SearchSpace space;
  std::size_t n_iter = 10;
  bool refit = true;
  std::string estimator_class = "the estimator";

  // candidates(), make_settable, then fit_candidates.
  std::expected<SearchResult, MlError> fit(MatrixView x, VectorView y) const;
  // The n_iter candidates drawn with random_state (a fresh draw each call when it is unset).
  std::expected<std::vector<ParamMap>, MlError> candidates() const;
  std::expected<SearchResult, MlError> fit_candidates(MatrixView x, VectorView y,
                                                      std::vector<ParamMap> candidates) const;
};

// The n_iter candidates RandomizedSearchCV draws with `rng`.
std::expected<std::vector<ParamMap>, MlError> draw_candidates(const SearchSpace& space, std::size_t n_iter,
                                                              ChaChaRng& rng);

}  // namespace rudivir::ml
