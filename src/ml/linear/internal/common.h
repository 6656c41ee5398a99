// What the linear models share: the input checks in their fixed order, the
// sample-weight length rule, class extraction, per-row class weights, centring
// and the linear predict.
#pragma once

#include <Eigen/Core>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ml/core/checks.h"
#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"

namespace rudivir::ml::linear_internal {

using ColMatrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// check_consistent_length on X and y, then check_finite on X.
std::expected<void, MlError> check_xy(MatrixView x, VectorView y);

// "sample_weight has {} entries, expected {}" unless the count is n (or 1 when
// allow_single, which then weighs every row alike).
std::expected<void, MlError> check_sample_weight(const FitOptions& options, std::size_t n, bool allow_single);

// What every linear predict checks of x: "{} features" on both sides when x is
// not n_features wide, then a non-finite value, which the fits refuse too
// (check_predict_input, naming the row).
std::expected<void, MlError> check_width(MatrixView x, std::size_t n_features);

// A regressor fit whose coefficients or intercept overflowed or turned NaN
// (extreme but finite X or y) would predict nothing useful, so it fails:
// "numerical error: coefficients are not finite — {remedy}". One pass over
// the coefficients after the fit.
inline constexpr std::string_view kScaleRemedy = "scale the features or the target";
template <typename Model>
std::expected<Model, MlError> with_finite_coefficients(std::expected<Model, MlError> fitted, std::string_view remedy) {
  if (!fitted) return fitted;
  bool finite = !is_non_finite(fitted->intercept);
  for (const double c : fitted->coef) finite &= !is_non_finite(c);
  if (finite) return fitted;
  std::string message = "coefficients are not finite \xE2\x80\x94 ";
  message.append(remedy);
  return std::unexpected(MlError::numerical(std::move(message)));
}

// A total order for sorting values that may hold NaN: numbers ascending, then
// every NaN (a bare < would make the sort's behaviour undefined).
inline bool nan_last_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The distinct values of y ascending, NaN last and all NaNs one class (bit-equal
// values are one class; -0 and 0 are one).
std::vector<double> distinct_classes(VectorView y);

// Per-row weights from the class weights and sample weights of the options,
// or nothing when neither is given. Table keys are labels truncated toward zero.
std::optional<std::vector<double>> row_weights(const FitOptions& options, VectorView y);

// X as a column-major Eigen matrix and y as a vector (owned copies).
ColMatrix to_columns(MatrixView x);
Vector to_vector(VectorView y);

// X itself when its rows or its columns are contiguous (what the passes over
// rows read in place), else a column-major copy of it in `copy`.
MatrixView readable(MatrixView x, ColMatrix& copy);

// Centres X and y in place when fit_intercept: plain column means and the mean
// of y. A column whose entries were all equal becomes exactly zero, so rounding
// in its mean leaves no residue for a solver to divide by.
struct Centring {
  Vector x_mean;
  double y_mean = 0.0;
};
Centring centre(ColMatrix& x, Vector& y, bool fit_intercept);

// The centring prepare_rows applies to an unweighted x: row ↦ (row − mean)·keep,
// keep_j being 0 for a column whose entries are all equal (it becomes exactly 0)
// and 1 otherwise.
struct ColumnShift {
  std::vector<double> mean, keep;
};
ColumnShift column_shift(MatrixView x);

// The same on a row-major copy (what the linear-algebra routines read fastest),
// after scaling each row of X and y_i by sqrt(w_i) when weights are given (one
// weight scales all rows).
struct PreparedRows {
  Matrix x;
  std::vector<double> y;
  std::vector<double> x_mean;
  double y_mean = 0.0;

  MatrixView view() const { return x.view(); }
  VectorView target() const { return VectorView::of(y); }
  // x_mean·coef.
  double mean_dot(std::span<const double> coef) const;
};
PreparedRows prepare_rows(MatrixView x, VectorView y, const std::optional<std::vector<double>>& weights,
                          bool fit_intercept);
// Replaces the target of rows prepared with the same weights and fit_intercept by
// y, prepared as prepare_rows prepares it (several targets over one X).
void prepare_target(PreparedRows& prep, VectorView y, const std::optional<std::vector<double>>& weights,
                    bool fit_intercept);

// x·coef + intercept after the width check.
std::expected<std::vector<double>, MlError> linear_predict(MatrixView x, std::span<const double> coef,
                                                           double intercept);
// The same into out (x.rows values), x being coef.size() wide.
void linear_predict_into(MatrixView x, std::span<const double> coef, double intercept, double* out);
// x·Wᵀ + b for a k×d coefficient matrix (row-major); n×k row-major scores.
Matrix linear_scores(MatrixView x, const Matrix& coef, std::span<const double> intercepts);
// out[i] = x_i·coef + intercept with the bits of linear_scores, in bands of rows
// (on the pool for large x), each band then handed to label(begin, end) while
// its values are in cache, to be turned into labels in place.
void binary_scores(MatrixView x, std::span<const double> coef, double intercept, double* out,
                   const std::function<void(std::size_t, std::size_t)>& label);
// The labels of a linear classifier with the given classes: with one
// coefficient row classes[1] where the score is >= 0 and classes[0] elsewhere
// (NaN included), with several the class of the largest score, the later one on
// ties.
std::vector<double> linear_labels(MatrixView x, const Matrix& coef, std::span<const double> intercepts,
                                  std::span<const double> classes);

// One pass over x in fixed blocks of rows (on the pool for large x): eta =
// x·coef for the block's rows (each row's sum in feature order), then
// rows(begin, end), which reads eta there and fills r there, then the block's
// sums xᵀr (in row order); the blocks' sums are added in block order into xtr,
// so every value is the same at any thread count. x has contiguous rows
// (col_stride 1) or contiguous columns (row_stride 1); both give the same bits.
void columns_round_trip(MatrixView x, const double* coef, Vector& eta, Vector& r,
                        const std::function<void(std::size_t, std::size_t)>& rows, double* xtr);

// Runs task(begin, end) over all rows: at once when the pass touches fewer
// values than a thread's worth, else in bands of rows on the pool. Only for
// passes whose rows are independent, so the result is the same either way.
void for_row_bands(std::size_t rows, std::size_t values, const std::function<void(std::size_t, std::size_t)>& task);

// The index of the largest entry of row i, the later index on ties.
std::size_t argmax_later(std::span<const double> row);

// Stable sigmoid: no exponential of a large positive number is formed.
inline double sigmoid(double z) {
  if (z >= 0) return 1.0 / (1.0 + std::exp(-z));
  const double e = std::exp(z);
  return e / (1.0 + e);
}

inline std::vector<double> to_std(const Vector& v) { return {v.data(), v.data() + v.size()}; }

}  // namespace rudivir::ml::linear_internal
