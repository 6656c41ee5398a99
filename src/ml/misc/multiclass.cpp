/*
 * Trains one binary model per class or per pair of classes, then turns the models' numeric outputs
 * into class labels. Both fit methods validate the input and derive the sorted class list first,
 * then hand a per-model task to a shared runner that also settles which error is reported.
 * Prediction collects one vector of values per model and decides row by row, by largest score for
 * one-vs-rest and by vote count for one-vs-one. The position of a model in its vector is what ties
 * it to a class or pair, so that order must survive every step.
 */
#include "ml/misc/multiclass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "ml/core/parallel.h"

namespace rudivir::ml {

namespace {

// The distance is absolute and not scaled to the label's size: 1.0 and 1.00000000005 differ by
// 5e-11 and match.
constexpr double kTolerance = 1e-10;

// With a NaN on either side the comparison is false, so a NaN label belongs to no class, not even
// the NaN class.
bool belongs(double value, double cls) { return std::abs(value - cls) < kTolerance; }

// The distinct labels ascending, NaN last (and once).
std::vector<double> classes_of(VectorView y) {
  std::vector<double> classes(y.size);
  for (std::size_t i = 0; i < y.size; ++i) classes[i] = y[i];
  // NaN must leave the range before the sort, because it breaks the strict ordering std::sort
  // requires, and std::unique would keep every copy since NaN != NaN. For example {2, NaN, 1, 2,
  // NaN} becomes {1, 2, NaN}.
  const auto numbers_end = std::partition(classes.begin(), classes.end(), [](double v) { return !std::isnan(v); });
  const bool has_nan = numbers_end != classes.end();
  classes.erase(numbers_end, classes.end());
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  if (has_nan) classes.push_back(std::numeric_limits<double>::quiet_NaN());
  return classes;
}

// The length check comes first because the fit tasks use positions in y as row numbers of x. An
// empty y yields no classes and is refused by the second check, while one number plus NaN counts
// as two classes.
std::expected<std::vector<double>, MlError> checked_classes(MatrixView x, VectorView y) {
  if (x.rows != y.size) {
    return std::unexpected(
        MlError::dimension_mismatch(std::to_string(x.rows) + " samples", std::to_string(y.size) + " labels"));
  }
  std::vector<double> classes = classes_of(y);
  if (classes.size() < 2) {
    return std::unexpected(MlError::invalid_input("need at least 2 classes for multi-class classification"));
  }
  return classes;
}

using FitResult = std::expected<std::unique_ptr<Predictor>, MlError>;

// task(i) for every i: in parallel for engine estimators, in order on this thread
// for serial-only ones; the first error in index order wins.
template <typename Task>
std::expected<std::vector<std::unique_ptr<Predictor>>, MlError> fit_all(std::size_t n, bool serial, Task&& task) {
  std::vector<FitResult> results;
  if (serial) {
    results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      results.push_back(task(i));
      // Serial work stops here, so tasks after the failing one are never started.
      if (!results.back()) return std::unexpected(std::move(results.back().error()));
    }
  } else {
    results = parallel::map<FitResult>(n, task);
  }
  std::vector<std::unique_ptr<Predictor>> models;
  models.reserve(n);
  for (FitResult& r : results) {
    // Tasks may finish in any order in the parallel case; scanning by index makes the reported
    // error the lowest-numbered one, whichever failed first in time.
    if (!r) return std::unexpected(std::move(r.error()));
    models.push_back(std::move(*r));
  }
  return models;
}

using PredictResult = std::expected<std::vector<double>, MlError>;

// Each model's predictions of all of x, in model order; the first error wins.
template <typename Model>
std::expected<std::vector<std::vector<double>>, MlError> predict_all(std::size_t n, bool serial, MatrixView x,
                                                                     Model&& model) {
  std::vector<PredictResult> results;
  if (serial) {
    for (std::size_t k = 0; k < n; ++k) {
      results.push_back(model(k).predict(x));
      if (!results.back()) return std::unexpected(std::move(results.back().error()));
    }
  } else {
    // The callback is invoked from several threads, so it may only read shared state.
    results = parallel::map<PredictResult>(n, [&](std::size_t k) { return model(k).predict(x); });
  }
  std::vector<std::vector<double>> out;
  out.reserve(n);
  for (PredictResult& r : results) {
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

Matrix rows_of(MatrixView x, const std::vector<std::size_t>& rows) {
  Matrix out(rows.size(), x.cols);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t j = 0; j < x.cols; ++j) out(r, j) = x(rows[r], j);
  return out;
}

// Returns the position of the lowest class within tolerance, or classes.size() as a marker that
// callers must have room for.
std::size_t first_class_near(const std::vector<double>& classes, double value) {
  for (std::size_t c = 0; c < classes.size(); ++c)
    if (belongs(value, classes[c])) return c;
  return classes.size();  // only a NaN class: no vote lands
}

}  // namespace

double multiclass_accuracy(const std::vector<double>& predictions, VectorView y) {
  const std::size_t n = std::min(predictions.size(), y.size);
  std::size_t hits = 0;
  for (std::size_t i = 0; i < n; ++i) hits += belongs(predictions[i], y[i]) ? 1 : 0;
  // The divisor is the full label count, so absent predictions count as misses: 3 correct
  // predictions against 4 labels give 0.75.
  return static_cast<double>(hits) / static_cast<double>(y.size);
}

std::expected<FittedOneVsRest, MlError> OneVsRestClassifier::fit(MatrixView x, VectorView y) const {
  auto classes = checked_classes(x, y);
  if (!classes) return std::unexpected(std::move(classes.error()));
  const bool serial = estimator->serial_only();
  // The tasks read the class list by reference, so it can be moved into the result only after
  // fit_all has returned.
  auto models = fit_all(classes->size(), serial, [&](std::size_t k) -> FitResult {
    std::vector<double> target(y.size);
    for (std::size_t i = 0; i < y.size; ++i) target[i] = belongs(y[i], (*classes)[k]) ? 1.0 : 0.0;
    // Each task fits its own clone, which leaves the shared estimator untouched and keeps parallel
    // tasks independent.
    return estimator->clone_box()->fit(x, VectorView::of(target), {});
  });
  if (!models) return std::unexpected(std::move(models.error()));
  return FittedOneVsRest{std::move(*models), std::move(*classes), serial};
}

std::expected<std::vector<double>, MlError> FittedOneVsRest::predict(MatrixView x) const {
  auto scores = predict_all(estimators.size(), serial, x, [&](std::size_t k) -> const Predictor& {
    return *estimators[k];
  });
  if (!scores) return std::unexpected(std::move(scores.error()));
  std::vector<double> out(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    std::size_t best = 0;
    double best_score = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < estimators.size(); ++k) {
      const std::vector<double>& s = (*scores)[k];
      // A model that returned too few values is read as NaN for the remaining rows, which cannot
      // win the comparison below.
      const double v = i < s.size() ? s[i] : std::numeric_limits<double>::quiet_NaN();
      // The strict comparison keeps the earlier class on a tie: scores {0.2, 0.7, 0.7} choose
      // position 1.
      if (v > best_score) {
        best_score = v;
        best = k;
      }
    }
    out[i] = classes[best];
  }
  return out;
}

std::expected<FittedOneVsOne, MlError> OneVsOneClassifier::fit(MatrixView x, VectorView y) const {
  auto classes = checked_classes(x, y);
  if (!classes) return std::unexpected(std::move(classes.error()));
  const std::size_t n = classes->size();
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // Gives n(n - 1)/2 pairs with the lower class first; three classes produce (0,1), (0,2), (1,2).
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b) pairs.emplace_back(a, b);
  const bool serial = estimator->serial_only();
  auto models = fit_all(pairs.size(), serial, [&](std::size_t p) -> FitResult {
    const double ca = (*classes)[pairs[p].first], cb = (*classes)[pairs[p].second];
    std::vector<std::size_t> rows;
    std::vector<double> target;
    for (std::size_t i = 0; i < y.size; ++i) {
      // Rows and targets grow together so they stay aligned; samples of other classes are left out
      // of this pair's problem.
      if (belongs(y[i], ca)) {
        rows.push_back(i);
        target.push_back(1.0);
      } else if (belongs(y[i], cb)) {
        rows.push_back(i);
        target.push_back(0.0);
      }
    }
    // The chosen rows are generally not evenly spaced in x, so no strided view can describe them
    // and they are copied.
    const Matrix subset = rows_of(x, rows);
    return estimator->clone_box()->fit(subset.view(), VectorView::of(target), {});
  });
  if (!models) return std::unexpected(std::move(models.error()));
  // The class list moves here, so the loop below must read fitted.classes and no longer the local
  // one.
  FittedOneVsOne fitted{{}, std::move(*classes), serial};
  fitted.estimators.reserve(pairs.size());
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    fitted.estimators.push_back(
        {fitted.classes[pairs[p].first], fitted.classes[pairs[p].second], std::move((*models)[p])});
  }
  return fitted;
}

std::expected<std::vector<double>, MlError> FittedOneVsOne::predict(MatrixView x) const {
  const std::size_t n_classes = classes.size();
  // The class each pair's two votes land on.
  std::vector<std::pair<std::size_t, std::size_t>> targets;
  // Class positions are resolved once per pair, so voting needs no label comparisons per row.
  targets.reserve(estimators.size());
  for (const OneVsOnePair& pair : estimators)
    targets.emplace_back(first_class_near(classes, pair.class_a), first_class_near(classes, pair.class_b));

  std::vector<std::vector<double>> values;
  if (serial) {
    // One call per row and pair, on a one-row matrix.
    values.assign(estimators.size(), std::vector<double>(x.rows));
    // Rows form the outer loop, so the error returned is that of the earliest failing row, then of
    // the earliest pair within it.
    for (std::size_t i = 0; i < x.rows; ++i) {
      const Matrix row = Matrix::copy_of({x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride, 1, x.cols,
                                          x.row_stride, x.col_stride});
      for (std::size_t p = 0; p < estimators.size(); ++p) {
        auto v = estimators[p].model->predict(row.view());
        if (!v) return std::unexpected(std::move(v.error()));
        values[p][i] = v->empty() ? std::numeric_limits<double>::quiet_NaN() : v->front();
      }
    }
  } else {
    auto all = predict_all(estimators.size(), false, x, [&](std::size_t p) -> const Predictor& {
      return *estimators[p].model;
    });
    if (!all) return std::unexpected(std::move(all.error()));
    values = std::move(*all);
  }

  std::vector<double> out(x.rows);
  // The extra last slot absorbs votes for a pair member that matched no class; without it the
  // increment below would write past the end. The winner search stops before it, so those votes
  // never count.
  std::vector<std::size_t> votes(n_classes + 1);
  for (std::size_t i = 0; i < x.rows; ++i) {
    std::fill(votes.begin(), votes.end(), 0);
    for (std::size_t p = 0; p < estimators.size(); ++p) {
      const double v = i < values[p].size() ? values[p][i] : std::numeric_limits<double>::quiet_NaN();
      ++votes[v >= 0.5 ? targets[p].first : targets[p].second];
    }
    // Starting at 0 and replacing only on strictly more votes settles ties: votes {1, 1, 1} choose
    // class 0, and {0, 2, 1} choose class 1.
    std::size_t best = 0;
    for (std::size_t c = 1; c < n_classes; ++c)
      if (votes[c] > votes[best]) best = c;
    out[i] = classes[best];
  }
  return out;
}

}  // namespace rudivir::ml
