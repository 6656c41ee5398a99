#include "ml/misc/naive_bayes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/saturating_cast.h"
#include "ml/core/vector_loop.h"
#include "ml/misc/internal/rows.h"

// A version with fused multiply-adds picked at load, as RUDIVIR_VECTOR_LOOP does
// for plain vectors (sanitized builds keep one version).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define RUDIVIR_FMA_LOOP
#else
#define RUDIVIR_FMA_LOOP [[gnu::target_clones("fma", "default")]]
#endif

namespace rudivir::ml {

namespace {

constexpr double kLn2Pi = 1.8378770664093453;

// The classes (truncated labels, ascending), each row's position among them and
// the rows per class.
struct RowClasses {
  std::vector<std::int64_t> labels;
  std::vector<std::size_t> index;
  std::vector<std::uint64_t> counts;
};

RowClasses classes_of_rows(VectorView y) {
  // Runs of one label are common: the map is consulted only when the label changes.
  std::vector<std::int64_t> keys(y.size);
  std::map<std::int64_t, std::size_t> rank;
  for (std::size_t i = 0; i < y.size; ++i) {
    keys[i] = saturating_cast<std::int64_t>(y[i]);
    if (i == 0 || keys[i] != keys[i - 1]) rank.emplace(keys[i], 0);
  }
  RowClasses out;
  for (auto& [label, r] : rank) {
    r = out.labels.size();
    out.labels.push_back(label);
  }
  out.counts.assign(out.labels.size(), 0);
  out.index.resize(y.size);
  std::size_t last = 0;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (i == 0 || keys[i] != keys[i - 1]) last = rank.find(keys[i])->second;
    out.index[i] = last;
    ++out.counts[last];
  }
  return out;
}

// sums[f] += row[f·step] for f < p.
RUDIVIR_VECTOR_LOOP void add_row(const double* row, std::ptrdiff_t step, std::size_t p, double* sums) {
  if (step == 1)
    for (std::size_t f = 0; f < p; ++f) sums[f] += row[f];
  else
    for (std::size_t f = 0; f < p; ++f) sums[f] += row[static_cast<std::ptrdiff_t>(f) * step];
}

// One Welford step of the class's k-th row: the running means move by d / k and
// the squared deviations gain d·(v − new mean) in one rounding. The vector
// version has fused multiply-adds, which std::fma rounds the same way.
RUDIVIR_FMA_LOOP void welford_row(const double* row, std::ptrdiff_t step,
                                                                    std::size_t p, double k, double* running,
                                                                    double* squares) {
  if (step == 1) {
    for (std::size_t f = 0; f < p; ++f) {
      const double v = row[f];
      const double d = v - running[f];
      running[f] += d / k;
      squares[f] = std::fma(d, v - running[f], squares[f]);
    }
  } else {
    for (std::size_t f = 0; f < p; ++f) {
      const double v = row[static_cast<std::ptrdiff_t>(f) * step];
      const double d = v - running[f];
      running[f] += d / k;
      squares[f] = std::fma(d, v - running[f], squares[f]);
    }
  }
}

// The first class of the strictly greatest score; 0 when none exceeds −inf.
double first_arg_max(const double* scores, const std::vector<std::int64_t>& classes) {
  double best = -std::numeric_limits<double>::infinity();
  double label = 0.0;
  for (std::size_t c = 0; c < classes.size(); ++c)
    if (scores[c] > best) {
      best = scores[c];
      label = static_cast<double>(classes[c]);
    }
  return label;
}

// Rows summed side by side: eight, two vectors of four lanes.
constexpr std::size_t kSideBySide = 2 * kLaneCount;

// Sums of eight rows side by side, one lane per row: row g's entry of feature f is
// rows[g][f·step]. Per class c, scores[g·k + c] = start[c] plus the terms of the
// features in feature order, each lane with the scalar operations alone, so a
// row's sum never depends on the rows that share its vector. Four classes go at
// once, which keeps eight independent sums in flight.
//   linear:    term = v·a(c, f)
//   quadratic: term = −½·((v − a(c, f))²·b(c, f))
template <bool Quadratic>
[[gnu::always_inline]] inline void class_sums_impl(const double* const* rows, std::ptrdiff_t step, std::size_t p,
                                                   const double* a, const double* b, const double* start,
                                                   std::size_t k, double* scores) {
  constexpr std::size_t kBlock = 4;
  for (std::size_t c0 = 0; c0 < k; c0 += kBlock) {
    const std::size_t block = std::min(kBlock, k - c0);
    Lanes low[kBlock], high[kBlock];
    const double* ra[kBlock];
    const double* rb[kBlock];
    for (std::size_t j = 0; j < kBlock; ++j) {
      // Classes past the end repeat the block's last one; their sums are dropped.
      const std::size_t c = c0 + std::min(j, block - 1);
      const double s = start[c];
      low[j] = Lanes{s, s, s, s};
      high[j] = low[j];
      ra[j] = a + c * p;
      rb[j] = Quadratic ? b + c * p : nullptr;
    }
    for (std::size_t f = 0; f < p; ++f) {
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(f) * step;
      const Lanes v0{rows[0][at], rows[1][at], rows[2][at], rows[3][at]};
      const Lanes v1{rows[4][at], rows[5][at], rows[6][at], rows[7][at]};
      for (std::size_t j = 0; j < kBlock; ++j) {
        if constexpr (Quadratic) {
          const Lanes d0 = v0 - ra[j][f], d1 = v1 - ra[j][f];
          low[j] += -0.5 * (d0 * d0 * rb[j][f]);
          high[j] += -0.5 * (d1 * d1 * rb[j][f]);
        } else {
          low[j] += v0 * ra[j][f];
          high[j] += v1 * ra[j][f];
        }
      }
    }
    for (std::size_t j = 0; j < block; ++j) {
      double lanes[kSideBySide];
      std::memcpy(lanes, &low[j], sizeof low[j]);
      std::memcpy(lanes + kLaneCount, &high[j], sizeof high[j]);
      for (std::size_t g = 0; g < kSideBySide; ++g) scores[g * k + c0 + j] = lanes[g];
    }
  }
}

RUDIVIR_VECTOR_LOOP void linear_sums(const double* const* rows, std::ptrdiff_t step, std::size_t p, const double* weights, const double* start,
                                     std::size_t k, double* scores) {
  class_sums_impl<false>(rows, step, p, weights, nullptr, start, k, scores);
}

RUDIVIR_VECTOR_LOOP void quadratic_sums(const double* const* rows, std::ptrdiff_t step, std::size_t p, const double* centres,
                                        const double* scales, const double* start, std::size_t k, double* scores) {
  class_sums_impl<true>(rows, step, p, centres, scales, start, k, scores);
}

// The label of every row of X from sums(rows, step, scores), which fills the class
// scores of eight rows. The rows are X's own, or their entries binarised at
// `threshold` (> threshold is 1, else 0) when one is given. A group of fewer than
// eight rows repeats its first row in the spare lanes. Rows go in chunks of a
// fixed size on the pool (a single chunk runs on the caller). Every row's sums
// are its own, so the labels depend on neither the thread count nor the batch.
template <typename Sums>
std::vector<double> label_rows(MatrixView x, const std::vector<std::int64_t>& classes, std::optional<double> threshold,
                               const Sums& sums) {
  constexpr std::size_t kChunk = 2048;
  const std::size_t k = classes.size(), p = x.cols;
  std::vector<double> out(x.rows);
  parallel::for_each_chunk(x.rows, kChunk, [&](std::size_t begin, std::size_t end) {
    std::vector<double> scores(kSideBySide * k);
    std::vector<double> binary(threshold ? kSideBySide * p : 0);
    const double* rows[kSideBySide];
    for (std::size_t i = begin; i < end; i += kSideBySide) {
      const std::size_t group = std::min(kSideBySide, end - i);
      std::ptrdiff_t step = x.col_stride;
      for (std::size_t g = 0; g < kSideBySide; ++g)
        rows[g] = x.data + static_cast<std::ptrdiff_t>(i + (g < group ? g : 0)) * x.row_stride;
      if (threshold) {
        for (std::size_t g = 0; g < kSideBySide; ++g) {
          double* row = binary.data() + g * p;
          for (std::size_t f = 0; f < p; ++f)
            row[f] = rows[g][static_cast<std::ptrdiff_t>(f) * step] > *threshold ? 1.0 : 0.0;
          rows[g] = row;
        }
        step = 1;
      }
      sums(rows, step, scores.data());
      for (std::size_t g = 0; g < group; ++g) out[i + g] = first_arg_max(scores.data() + g * k, classes);
    }
  });
  return out;
}

struct Counts {
  std::vector<double> log_priors;
  std::vector<std::int64_t> classes;
  std::vector<std::uint64_t> class_counts;
  Matrix feature_counts;
};

// Per-class sums of the (optionally binarised) rows and the class priors; rows
// in sample order, each added to its class.
Counts count_features(MatrixView x, VectorView y, std::optional<double> threshold, bool learn_class_prior) {
  RowClasses rows = classes_of_rows(y);
  const std::size_t k = rows.labels.size(), p = x.cols;
  Counts out;
  out.feature_counts = Matrix(k, p);
  std::vector<double> binary(threshold ? p : 0);
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    std::ptrdiff_t step = x.col_stride;
    if (threshold) {
      for (std::size_t f = 0; f < p; ++f) binary[f] = row[static_cast<std::ptrdiff_t>(f) * step] > *threshold ? 1.0 : 0.0;
      row = binary.data();
      step = 1;
    }
    add_row(row, step, p, out.feature_counts.data.data() + rows.index[i] * p);
  }
  const double uniform = -std::log(static_cast<double>(k));
  for (std::size_t c = 0; c < k; ++c)
    out.log_priors.push_back(learn_class_prior
                                 ? std::log(static_cast<double>(rows.counts[c]) / static_cast<double>(x.rows))
                                 : uniform);
  out.classes = std::move(rows.labels);
  out.class_counts = std::move(rows.counts);
  return out;
}

// Moves the counts into a count model and sets its smoothed log probabilities
// ln((alpha + count) / denominator(counts, class)).
template <typename Model, typename Denominator>
void fill_count_model(Model& out, Counts counts, Denominator&& denominator, double alpha) {
  const std::size_t p = counts.feature_counts.cols;
  out.feature_log_probs = Matrix(counts.classes.size(), p);
  for (std::size_t c = 0; c < counts.classes.size(); ++c) {
    const double d = denominator(counts, c);
    for (std::size_t f = 0; f < p; ++f)
      out.feature_log_probs(c, f) = std::log((alpha + counts.feature_counts(c, f)) / d);
  }
  out.log_priors = std::move(counts.log_priors);
  out.classes = std::move(counts.classes);
  out.class_counts = std::move(counts.class_counts);
  out.feature_counts = std::move(counts.feature_counts);
  out.n_features = p;
}

}  // namespace

std::expected<FittedGaussianNB, MlError> GaussianNB::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (!(var_smoothing >= 0.0)) return std::unexpected(MlError::invalid_parameter("var_smoothing", "must be >= 0"));
  const std::size_t p = x.cols;
  FittedGaussianNB out;
  const RowClasses rows = classes_of_rows(y);
  const std::size_t k = rows.labels.size();
  out.classes = rows.labels;
  out.means = Matrix(k, p);
  out.variances = Matrix(k, p);
  // Both passes walk the rows in sample order and update the accumulators of
  // each row's class: every class sees its own rows in sample order, one read of X.
  std::vector<double> running(k * p, 0.0);
  std::vector<std::uint64_t> seen(k, 0);
  const std::ptrdiff_t step = x.col_stride;
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    add_row(row, step, p, out.means.data.data() + rows.index[i] * p);
  }
  for (std::size_t c = 0; c < k; ++c) {
    const double nc = static_cast<double>(rows.counts[c]);
    for (std::size_t f = 0; f < p; ++f) out.means(c, f) /= nc;
  }
  for (std::size_t i = 0; i < x.rows; ++i) {
    const std::size_t c = rows.index[i];
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    welford_row(row, step, p, static_cast<double>(++seen[c]), running.data() + c * p, out.variances.data.data() + c * p);
  }
  for (std::size_t c = 0; c < k; ++c) {
    const double nc = static_cast<double>(rows.counts[c]);
    for (std::size_t f = 0; f < p; ++f) out.variances(c, f) /= nc;
    out.log_priors.push_back(std::log(nc / static_cast<double>(x.rows)));
  }
  double v_max = 0.0;
  for (double v : out.variances.data)
    if (v > v_max) v_max = v;
  const double floor = var_smoothing * std::max(v_max, 1e-300);
  for (double& v : out.variances.data) v += floor;
  out.n_features = p;
  return out;
}

std::expected<std::vector<double>, MlError> FittedGaussianNB::predict(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(misc_internal::width_mismatch(n_features, x.cols));
  // ln prior − ½·Σ_f (ln v + ln 2π) per class and 1/v per class and feature, once;
  // a row then adds −½·d²/v per feature.
  const std::size_t k = classes.size();
  std::vector<double> start(k);
  Matrix inverse(variances.rows, variances.cols);
  for (std::size_t c = 0; c < k; ++c) {
    double constant = 0.0;
    for (std::size_t f = 0; f < n_features; ++f) {
      constant += std::log(variances(c, f)) + kLn2Pi;
      inverse(c, f) = 1.0 / variances(c, f);
    }
    start[c] = log_priors[c] - 0.5 * constant;
  }
  return label_rows(x, classes, std::nullopt, [&](const double* const* rows, std::ptrdiff_t step, double* scores) {
    quadratic_sums(rows, step, n_features, means.data.data(), inverse.data.data(), start.data(), k, scores);
  });
}

std::expected<FittedMultinomialNB, MlError> MultinomialNB::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (!(alpha >= 0.0)) return std::unexpected(MlError::invalid_parameter("alpha", "must be >= 0"));
  FittedMultinomialNB out;
  fill_count_model(out, count_features(x, y, std::nullopt, learn_class_prior), [&](const Counts& counts, std::size_t c) {
    double total = 0.0;
    for (std::size_t f = 0; f < x.cols; ++f) total += counts.feature_counts(c, f);
    return alpha * static_cast<double>(x.cols) + total;
  }, alpha);
  return out;
}

std::expected<std::vector<double>, MlError> FittedMultinomialNB::predict(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(misc_internal::width_mismatch(n_features, x.cols));
  return label_rows(x, classes, std::nullopt, [&](const double* const* rows, std::ptrdiff_t step, double* scores) {
    linear_sums(rows, step, n_features, feature_log_probs.data.data(), log_priors.data(), classes.size(), scores);
  });
}

std::expected<FittedBernoulliNB, MlError> BernoulliNB::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (!(alpha >= 0.0)) return std::unexpected(MlError::invalid_parameter("alpha", "must be >= 0"));
  FittedBernoulliNB out;
  fill_count_model(out, count_features(x, y, binarize, learn_class_prior), [&](const Counts& counts, std::size_t c) {
    return static_cast<double>(counts.class_counts[c]) + 2.0 * alpha;
  }, alpha);
  out.binarize = binarize;
  out.alpha = alpha;
  return out;
}

std::expected<std::vector<double>, MlError> FittedBernoulliNB::predict(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(misc_internal::width_mismatch(n_features, x.cols));
  // ln(max(1 − e^lp, 1e-300)) per class and feature, once.
  Matrix absent(feature_log_probs.rows, feature_log_probs.cols);
  for (std::size_t e = 0; e < absent.data.size(); ++e) {
    const double q = 1.0 - std::exp(feature_log_probs.data[e]);
    absent.data[e] = std::log(q >= 1e-300 ? q : 1e-300);
  }
  // Σ_f r·lp + (1 − r)·absent = Σ_f absent + Σ_f r·(lp − absent): the first sum
  // once per class.
  const std::size_t k = classes.size();
  std::vector<double> start(k);
  Matrix present(absent.rows, absent.cols);
  for (std::size_t c = 0; c < k; ++c) {
    double sum = 0.0;
    for (std::size_t f = 0; f < n_features; ++f) {
      sum += absent(c, f);
      present(c, f) = feature_log_probs(c, f) - absent(c, f);
    }
    start[c] = log_priors[c] + sum;
  }
  const std::optional<double> threshold = binarize;
  return label_rows(x, classes, threshold, [&](const double* const* rows, std::ptrdiff_t step, double* scores) {
        linear_sums(rows, step, n_features, present.data.data(), start.data(), k, scores);
      });
}

}  // namespace rudivir::ml
