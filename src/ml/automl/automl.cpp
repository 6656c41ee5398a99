/*
 * Tries candidate estimators one after another with a cross-validated grid search and returns them
 * ranked, with the winner's fitted model. The two task entry points check the data, choose a
 * default metric and trim their list, then hand over to the common search loop. That loop checks
 * the budgets before each candidate, logs and skips one that fails, and collects the successes for
 * ranking. An error comes back only when the input is refused or no candidate completes.
 */
#include "ml/automl/automl.h"

#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "ml/core/checks.h"
#include "ml/selection/kfold.h"

namespace rudivir::ml {

namespace {

constexpr std::string_view kTarget = "rudivir_ml::engine::automl";

// Pairs a finished search with its candidate's name until ranking is done. The result owns the
// fitted model, so entries are moved and not copied.
struct Completed {
  std::string name;
  SearchResult result;
};

// The steady clock is unaffected by changes to the system time, and the result is never below
// zero.
double seconds_since(std::chrono::steady_clock::time_point start) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return elapsed > 0.0 ? elapsed : 0.0;
}

// Each result moves ahead only while its score is strictly greater, so equal
// scores keep their order and a NaN neither moves nor is passed.
void rank_in_place(std::vector<Completed>& done) {
  // Insertion by adjacent swaps stays well defined with NaN scores, which would break the ordering
  // std::sort requires. Scores 0.5, 0.9, 0.9 become 0.9, 0.9, 0.5 with the two equal ones in their
  // first order.
  for (std::size_t i = 1; i < done.size(); ++i) {
    for (std::size_t j = i; j > 0 && done[j].result.best_score > done[j - 1].result.best_score; --j) {
      std::swap(done[j], done[j - 1]);
    }
  }
}

std::expected<AutoMlResult, MlError> run(std::vector<AutoMlCandidate> candidates, MatrixView x, VectorView y,
                                         const AutoMlConfig& config, std::string_view default_scoring) {
  // Checked before the list is trimmed, so mismatched data is reported even when max_estimators is
  // 0.
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::string scoring = config.scoring.value_or(std::string(default_scoring));
  // The comparison makes resize only ever shrink the list; growing it would append candidates with
  // a null estimator, which the search dereferences. A limit of 0 leaves an empty list, which the
  // search refuses.
  if (config.max_estimators && *config.max_estimators < candidates.size()) {
    candidates.resize(static_cast<std::size_t>(*config.max_estimators));
  }
  return AutoMl::search(candidates, x, y, config, scoring);
}

}  // namespace

std::expected<AutoMlResult, MlError> AutoMl::classify(MatrixView x, VectorView y, const AutoMlConfig& config) {
  return run(classification_candidates(), x, y, config, "accuracy");
}

std::expected<AutoMlResult, MlError> AutoMl::regress(MatrixView x, VectorView y, const AutoMlConfig& config) {
  // Refused once here rather than by every candidate's fit.
  if (auto ok = check_continuous_target(x, y); !ok) return std::unexpected(std::move(ok.error()));
  return run(regression_candidates(), x, y, config, "r2");
}

std::expected<AutoMlResult, MlError> AutoMl::search(const std::vector<AutoMlCandidate>& candidates, MatrixView x,
                                                    VectorView y, const AutoMlConfig& config,
                                                    const std::string& scoring) {
  if (candidates.empty()) {
    return std::unexpected(
        MlError::invalid_input("no candidate estimators available \u2014 enable the required features"));
  }
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t trials = 0;
  bool early_stop = false;
  std::vector<Completed> done;
  for (const AutoMlCandidate& candidate : candidates) {
    if (config.time_budget_secs) {
      const double elapsed = seconds_since(start);
      // Reaching the budget exactly counts as exceeding it, so a budget of 0 stops before the
      // first candidate.
      if (elapsed >= *config.time_budget_secs) {
        RUDIVIR_LOG(core::LogLevel::Info, kTarget, "AutoML: time budget exceeded, stopping",
                    {"elapsed_secs", elapsed}, {"budget_secs", *config.time_budget_secs});
        early_stop = true;
        break;
      }
    }
    const std::uint64_t combinations = combination_count(candidate.param_grid);
    if (config.max_trials && trials >= *config.max_trials) {
      RUDIVIR_LOG(core::LogLevel::Info, kTarget, "AutoML: trial limit reached, stopping", {"total_trials", trials},
                  {"max_trials", *config.max_trials});
      early_stop = true;
      break;
    }
    // The whole grid is charged before it runs, so a candidate that fails still uses up trials.
    // With a limit of 5 and grids of 4, the second candidate starts at 4 and the third is stopped
    // at 8. The sum sticks at the maximum instead of wrapping back under the limit.
    trials = trials > UINT64_MAX - combinations ? UINT64_MAX : trials + combinations;

    GridSearchCV grid;
    grid.scoring = scoring;
    // The grid search owns its estimator, while the candidate list is const and stays usable by
    // the caller.
    grid.estimator = candidate.estimator->clone_box();
    // With random_state set, the candidates are scored on the same shuffled folds, which makes
    // their scores comparable.
    grid.cv = std::make_unique<KFold>(static_cast<std::size_t>(config.cv_folds), true, config.random_state);
    grid.param_grid = candidate.param_grid;
    grid.refit = true;
    auto searched = grid.fit(x, y);
    if (!searched) {
      const std::string error = searched.error().to_string();
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "AutoML: estimator failed, skipping", {"estimator", candidate.name},
                  {"error", error});
      continue;
    }
    done.push_back({candidate.name, std::move(*searched)});
  }
  const double elapsed = seconds_since(start);
  // Also reached when a budget stopped the loop before any candidate ran.
  if (done.empty()) {
    return std::unexpected(
        MlError::invalid_input("all candidate estimators failed \u2014 check data quality and scoring metric"));
  }
  rank_in_place(done);

  AutoMlResult out;
  out.rankings.reserve(done.size());
  for (std::size_t i = 0; i < done.size(); ++i) {
    // Only the parameters are moved out here; the fitted model of the first entry stays in place
    // until it is taken below.
    out.rankings.push_back({done[i].name, std::move(done[i].result.best_params), done[i].result.best_score, i + 1});
  }
  out.best_estimator_name = out.rankings.front().estimator_name;
  out.best_score = out.rankings.front().best_score;
  out.best_model = std::move(done.front().result.best_estimator);
  out.scoring = scoring;
  out.elapsed_secs = elapsed;
  out.early_stop = early_stop;
  return out;
}

}  // namespace rudivir::ml
