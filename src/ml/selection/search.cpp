/*
 * Searches hyperparameters by scoring candidate settings under cross-validation, ranking them and
 * optionally refitting the winner on all rows. Both searches follow one path: build the list of
 * candidates (a full grid or random draws), check that the estimator really takes each setting,
 * then hand the list to run_search. There the folds are cut once and shared by all candidates, so
 * their scores are comparable. Scoring runs one candidate at a time for estimators that ask for
 * it, and otherwise as one pool task per candidate and fold. Errors travel back as values, and one
 * failed candidate fails the search.
 */
#include "ml/selection/search.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "ml/core/checks.h"
#include "ml/metrics/scorer.h"
#include "ml/selection/fold_scoring.h"

namespace rudivir::ml {

namespace {

using selection_internal::contiguous;
using selection_internal::for_each_task;
using selection_internal::FoldData;
using selection_internal::gather_fold;
using selection_internal::score_fold;
using selection_internal::score_gathered;

// A candidate's mean and population deviation over the folds, before it has a rank.
struct Evaluated {
  double mean = 0.0;
  double std = 0.0;
};

using FoldScore = std::optional<std::expected<double, MlError>>;

// A candidate's fold scores, in fold order, folded into their mean and
// population deviation (running mean and sum of squared deviations); the first
// failed fold decides the error.
std::expected<Evaluated, MlError> summarise(std::span<FoldScore> scores) {
  // Welford's update: scores 1 and 3 take mean from 1 to 2 and spread from 0 to 2, so the
  // deviation is sqrt(2 / 2) = 1.
  double mean = 0.0;
  double spread = 0.0;
  std::size_t k = 0;
  for (FoldScore& score : scores) {
    // Dereferences the optional unchecked, so callers must have filled the slots. The error is
    // moved out, which leaves the scores unfit for a second reading.
    if (!*score) return std::unexpected(std::move(score->error()));
    ++k;
    const double d = **score - mean;
    mean += d / static_cast<double>(k);
    spread += (**score - mean) * d;
  }
  if (k == 0) return Evaluated{0.0, 0.0};
  return Evaluated{mean, std::sqrt(spread / static_cast<double>(k))};
}

// One candidate: a fresh estimator from set_params, scored fold by fold.
std::expected<Evaluated, MlError> evaluate(const Estimator& base, const ParamMap& params, MatrixView x, VectorView y,
                                           const Folds& folds, const Scorer& scorer) {
  auto estimator = base.set_params(params);
  if (!estimator) return std::unexpected(std::move(estimator.error()));
  std::vector<FoldScore> scores(folds.size());
  for (std::size_t k = 0; k < folds.size(); ++k) {
    scores[k] = score_fold(**estimator, x, y, folds[k], scorer);
    // Stopping here spares the remaining folds and means that summarise sees only filled slots.
    if (!*scores[k]) return std::unexpected(std::move(scores[k]->error()));
  }
  return summarise(scores);
}

using Slots = std::vector<std::optional<std::expected<Evaluated, MlError>>>;

// Every candidate on every fold as one task each, so that a small grid still
// fills the pool: the candidates are configured first, in order, and each task
// writes its own score; the summaries then read the scores in fold order, as
// the candidate-by-candidate walk does. Tasks go fold by fold: a fold's rows
// are gathered once, by the first of its tasks to run, shared by every
// candidate and released after the last, so few folds are held at once.
Slots evaluate_spread(const Estimator& base, const std::vector<ParamMap>& candidates, MatrixView x, VectorView y,
                      const Folds& folds, const Scorer& scorer) {
  std::vector<std::expected<std::unique_ptr<Estimator>, MlError>> configured;
  configured.reserve(candidates.size());
  // A failed configuration is kept in place rather than returned, so indices still match
  // candidates and the error surfaces in candidate order.
  for (const ParamMap& params : candidates) configured.push_back(base.set_params(params));
  const std::size_t per = folds.size();
  const std::size_t count = candidates.size();
  // once_flag and atomic can be neither copied nor moved, so the vector of these must be built at
  // its final size and not grown.
  struct SharedFold {
    std::once_flag gathered;
    std::unique_ptr<FoldData> data;
    std::atomic<std::size_t> left{0};
  };
  std::vector<SharedFold> shared(per);
  // Counts all candidates, including those that failed to configure, because their tasks count
  // down too. Relaxed order is enough before any task has started.
  for (SharedFold& fold : shared) fold.left.store(count, std::memory_order_relaxed);
  std::vector<FoldScore> scores(count * per);
  for_each_task(scores.size(), false, [&](std::size_t t) {
    // Tasks run fold by fold but scores are stored candidate by candidate: with 3 candidates and 2
    // folds, task 4 is fold 1, candidate 1, and writes slot 1 * 2 + 1 = 3. With no candidates
    // there are no tasks, so count is not a zero divisor here.
    const std::size_t k = t / count;
    const std::size_t i = t % count;
    SharedFold& fold = shared[k];
    if (configured[i]) {
      // Tasks arriving during the gathering wait in call_once, so data is complete when any of
      // them reads it.
      std::call_once(fold.gathered, [&] { fold.data = std::make_unique<FoldData>(gather_fold(x, y, folds[k])); });
      scores[i * per + k] = score_gathered(**configured[i], *fold.data, scorer);
    }
    // This must run even for a candidate that was not configured, or the count would not reach
    // zero and the fold's rows would stay in memory until the end. The acquire-release order makes
    // the other tasks' reads finish before the last one frees the data.
    if (fold.left.fetch_sub(1, std::memory_order_acq_rel) == 1) fold.data.reset();
  });
  Slots slots(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!configured[i]) {
      slots[i] = std::unexpected(std::move(configured[i].error()));
    } else {
      // Summarised only when configured, since the tasks of a failed candidate leave their scores
      // unset.
      slots[i] = summarise(std::span<FoldScore>(scores).subspan(i * per, per));
    }
  }
  return slots;
}

// Needs at least one candidate, as the best one is taken from the front of the ranking. It
// consumes the list: each candidate's parameters are moved into its result.
std::expected<SearchResult, MlError> run_search(const Estimator& estimator, const CrossValidator& cv,
                                                const Scorer& scorer, std::vector<ParamMap> candidates,
                                                MatrixView x, VectorView y, bool refit) {
  const std::vector<double> targets = contiguous(y);
  auto folds = cv.split(x.rows, targets);
  if (!folds) return std::unexpected(std::move(folds.error()));

  Slots slots(candidates.size());
  if (estimator.serial_only()) {
    // Clones may share one configurable object: one candidate at a time.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      slots[i] = evaluate(estimator, candidates[i], x, y, *folds, scorer);
    }
  } else {
    slots = evaluate_spread(estimator, candidates, x, y, *folds, scorer);
  }

  SearchResult result;
  result.cv_results.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The error reported is that of the earliest failed candidate in the list, not of whichever
    // task failed first in time.
    if (!*slots[i]) return std::unexpected(std::move(slots[i]->error()));
    result.cv_results.push_back({std::move(candidates[i]), (*slots[i])->mean, (*slots[i])->std, 0});
  }
  std::vector<std::size_t> order(result.cv_results.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Highest mean first, with NaN after all numbers; a plain > would break the strict ordering the
  // sort requires once a NaN appears. Stability gives ties to the earlier candidate, and ranks
  // stay distinct: means 0.8, NaN, 0.9, 0.8 get ranks 2, 4, 1, 3.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double x_mean = result.cv_results[a].mean_test_score;
    const double y_mean = result.cv_results[b].mean_test_score;
    return x_mean > y_mean || (y_mean != y_mean && x_mean == x_mean);
  });
  for (std::size_t p = 0; p < order.size(); ++p) result.cv_results[order[p]].rank = p + 1;
  result.best_index = order.front();
  const CandidateResult& best = result.cv_results[result.best_index];
  result.best_params = best.params;
  result.best_score = best.mean_test_score;

  if (refit) {
    // The fold models are gone by now, so the winner is configured again and fitted on the full x
    // and y. A failure here discards the whole result, scores included.
    auto configured = estimator.set_params(result.best_params);
    if (!configured) return std::unexpected(std::move(configured.error()));
    auto fitted = (*configured)->fit(x, y, FitOptions{});
    if (!fitted) return std::unexpected(std::move(fitted.error()));
    result.best_estimator = std::move(*fitted);
  }
  return result;
}

// A uniform draw in [0, 1): the top 53 bits of one 64-bit output.
double draw(ChaChaRng& rng) { return uniform01(rng); }

// Maps u in [0, 1) to an index: u 0.5 with len 3 gives floor(1.5) = 1. len must not be zero
// because of the modulo, so callers rule out empty lists first.
std::size_t pick(double u, std::size_t len) {
  return static_cast<std::size_t>(std::floor(u * static_cast<double>(len))) % len;
}

// A value as Python writes it: True, 3, 3.0, 'rbf', None.
std::string value_text(const ParamValue& value) {
  struct Text {
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      if (d != d) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      char buffer[32];
      // Without a format, to_chars writes the shortest text that reads back as the same double,
      // which fits well within 32 characters.
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
      std::string text(buffer, end);
      // Marks whole floats as floats, so 3 becomes 3.0, while 0.5 and 1e+20 stay as they are.
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return text;
    }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(ParamNull) const { return "None"; }
  };
  return std::visit(Text{}, value);
}

// Equal values, a NaN float reading back as NaN.
bool reads_back(const ParamValue& set, const ParamValue& got) {
  // Different alternatives do not match, so integer 3 and float 3.0 count as different;
  // make_settable widens integers before it compares. The check also makes the std::get below
  // unable to throw.
  if (set.index() != got.index()) return false;
  if (const auto* d = std::get_if<double>(&set)) {
    const double g = std::get<double>(got);
    return *d == g || (*d != *d && g != g);
  }
  return set == got;
}

std::string key_list(const ParamMap& params) {
  if (params.empty()) return "no parameters";
  std::string keys;
  for (const auto& [key, value] : params) {
    if (!keys.empty()) keys += ", ";
    keys += key;
  }
  return keys;
}

}  // namespace

// Tries each candidate on a configured copy and reads the parameters back, so a setting that is
// dropped or altered is refused before any fold is scored. Candidates are changed in place, and an
// error can leave the earlier ones already converted.
std::expected<void, MlError> make_settable(const Estimator& estimator, std::string_view class_name,
                                           std::vector<ParamMap>& candidates) {
  const ParamMap reported = estimator.get_params();
  const std::string name(class_name);
  auto refuse = [&](const std::string& key, const ParamValue& value, const std::string& reason) {
    return std::unexpected(MlError::invalid_parameter(
        key, "cannot search " + key + "=" + value_text(value) + " on " + name + ": " + reason + "; " + name +
                 " takes " + key_list(reported)));
  };
  for (ParamMap& candidate : candidates) {
    for (auto& [key, value] : candidate) {
      const auto known = reported.find(key);
      // An integer given for a parameter that the estimator reports as a float is stored as one: 1
      // becomes 1.0. Otherwise the comparison below would refuse it for its type alone.
      if (known != reported.end() && std::holds_alternative<double>(known->second)) {
        if (const auto* i = std::get_if<std::int64_t>(&value)) value = static_cast<double>(*i);
      }
    }
    auto configured = estimator.set_params(candidate);
    if (!configured) return std::unexpected(std::move(configured.error()));
    const ParamMap applied = (*configured)->get_params();
    for (const auto& [key, value] : candidate) {
      const auto got = applied.find(key);
      // Catches a name that set_params let through but get_params does not report.
      if (got == applied.end()) return refuse(key, value, name + " has no parameter '" + key + "'");
      if (!reads_back(value, got->second)) {
        return refuse(key, value, "get_params() reads " + key + " back as " + value_text(got->second));
      }
    }
  }
  return {};
}

// Builds the Cartesian product one name at a time, the last name varying fastest: a in {1, 2} and
// b in {3, 4} give (1, 3), (1, 4), (2, 3), (2, 4). The single empty map at the start is the seed
// of the product; starting from no maps would yield none.
std::vector<ParamMap> expand_grid(const ParamGrid& grid) {
  std::vector<ParamMap> candidates(1);
  for (const auto& [name, values] : grid) {
    std::vector<ParamMap> next;
    next.reserve(candidates.size() * values.size());
    for (const ParamMap& candidate : candidates) {
      for (const ParamValue& value : values) {
        ParamMap extended = candidate;
        extended[name] = value;
        next.push_back(std::move(extended));
      }
    }
    candidates = std::move(next);
  }
  return candidates;
}

std::expected<std::vector<ParamMap>, MlError> GridSearchCV::candidates() const {
  std::vector<ParamMap> all = expand_grid(param_grid);
  // A grid without names still yields one candidate with no settings, so this is reached when some
  // name has an empty list of values.
  if (all.empty()) return std::unexpected(MlError::invalid_input("param_grid is empty"));
  return all;
}

// Can be called with a ready list, so it repeats the length and scorer checks of fit. It does not
// run make_settable, so integers are not widened and settings are not read back here.
std::expected<SearchResult, MlError> GridSearchCV::fit_candidates(MatrixView x, VectorView y,
                                                                  std::vector<ParamMap> candidates) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(ok.error());
  auto scorer = get_scorer(scoring);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  return run_search(*estimator, *cv, *scorer, std::move(candidates), x, y, refit);
}

std::expected<SearchResult, MlError> GridSearchCV::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(ok.error());
  // The scorer is looked up only to fail early, before candidates are built and tried on the
  // estimator; fit_candidates looks it up again for use.
  if (auto ok = get_scorer(scoring); !ok) return std::unexpected(std::move(ok.error()));
  auto all = candidates();
  if (!all) return std::unexpected(std::move(all.error()));
  if (auto ok = make_settable(*estimator, estimator_class, *all); !ok) return std::unexpected(std::move(ok.error()));
  return fit_candidates(x, y, std::move(*all));
}

// Each kind spends exactly one draw per value and none when its bounds are refused, which keeps a
// seeded sequence reproducible.
std::expected<ParamValue, MlError> ParamDistribution::sample(ChaChaRng& rng) const {
  struct Sampler {
    ChaChaRng& rng;
    std::expected<ParamValue, MlError> operator()(const Uniform& d) const {
      // Written as a negated comparison so that a NaN bound is refused too; high <= low would let
      // it pass.
      if (!(d.high > d.low)) return std::unexpected(MlError::invalid_parameter("Uniform", "low must be < high"));
      return ParamValue(d.low + (d.high - d.low) * draw(rng));
    }
    std::expected<ParamValue, MlError> operator()(const LogUniform& d) const {
      if (!(d.low > 0 && d.high > 0)) {
        return std::unexpected(MlError::invalid_parameter("LogUniform", "low and high must be positive"));
      }
      if (!(d.high > d.low)) return std::unexpected(MlError::invalid_parameter("LogUniform", "low must be < high"));
      const double lo = std::log(d.low);
      // Uniform in the logarithm, so equal ratios are equally likely: low 1, high 100 and a draw
      // of 0.5 give 10.
      return ParamValue(std::exp(lo + (std::log(d.high) - lo) * draw(rng)));
    }
    std::expected<ParamValue, MlError> operator()(const IntUniform& d) const {
      if (!(d.high >= d.low)) return std::unexpected(MlError::invalid_parameter("IntUniform", "low must be <= high"));
      // The span in floating point, as the draw is; the sum in 128 bits so
      // that a range wider than int64 cannot overflow before the clamp.
      const double span = static_cast<double>(d.high) - static_cast<double>(d.low) + 1.0;
      const double offset = std::floor(draw(rng) * span);
      const __int128 value = static_cast<__int128>(d.low) + static_cast<__int128>(offset);
      // For wide ranges the rounded span can carry the sum past high; the clamp brings it back,
      // and the result then fits int64.
      return ParamValue(static_cast<std::int64_t>(std::min<__int128>(d.high, value)));
    }
    std::expected<ParamValue, MlError> operator()(const Categorical& d) const {
      if (d.choices.empty()) {
        return std::unexpected(MlError::invalid_parameter("Categorical", "choices must not be empty"));
      }
      return d.choices[pick(draw(rng), d.choices.size())];
    }
  };
  // The sampler holds a reference to the caller's generator, so successive samples continue one
  // stream.
  return std::visit(Sampler{rng}, kind);
}

// Draws are made candidate by candidate and, within one, in the iteration order of the names, so
// adding a name shifts the later draws of the same seed. Candidates are drawn independently and
// may repeat.
std::expected<std::vector<ParamMap>, MlError> draw_candidates(const SearchSpace& space, std::size_t n_iter,
                                                              ChaChaRng& rng) {
  std::vector<ParamMap> candidates;
  candidates.reserve(n_iter);
  for (std::size_t i = 0; i < n_iter; ++i) {
    ParamMap candidate;
    if (const auto* lists = std::get_if<ParamGrid>(&space)) {
      for (const auto& [name, values] : *lists) {
        // A name without values is left out of the candidate and uses no draw; it also keeps a
        // zero length away from pick.
        if (values.empty()) continue;
        candidate[name] = values[pick(draw(rng), values.size())];
      }
    } else {
      for (const auto& [name, distribution] : std::get<0>(space)) {
        auto value = distribution.sample(rng);
        if (!value) return std::unexpected(std::move(value.error()));
        candidate[name] = std::move(*value);
      }
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

std::expected<std::vector<ParamMap>, MlError> RandomizedSearchCV::candidates() const {
  // The generator is made anew on each call, so with a seed repeated calls return the same list.
  ChaChaRng rng = seeded_rng(random_state, kSplitterRounds);
  auto drawn = draw_candidates(space, n_iter, rng);
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  // Reached when n_iter is 0, since each iteration adds a candidate even if it has no settings.
  if (drawn->empty()) return std::unexpected(MlError::invalid_input("param_distributions produced no samples"));
  return drawn;
}

std::expected<SearchResult, MlError> RandomizedSearchCV::fit_candidates(MatrixView x, VectorView y,
                                                                        std::vector<ParamMap> candidates) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(ok.error());
  auto scorer = get_scorer(scoring);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  return run_search(*estimator, *cv, *scorer, std::move(candidates), x, y, refit);
}

std::expected<SearchResult, MlError> RandomizedSearchCV::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(ok.error());
  if (auto ok = get_scorer(scoring); !ok) return std::unexpected(std::move(ok.error()));
  auto drawn = candidates();
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  // Must come before fit_candidates, because it may rewrite drawn integers as floats in the very
  // list that is then scored.
  if (auto ok = make_settable(*estimator, estimator_class, *drawn); !ok) return std::unexpected(std::move(ok.error()));
  return fit_candidates(x, y, std::move(*drawn));
}

}  // namespace rudivir::ml
