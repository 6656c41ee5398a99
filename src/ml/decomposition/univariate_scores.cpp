#include "ml/decomposition/univariate_scores.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/saturating_cast.h"
#include "ml/core/vector_loop.h"
#include "ml/decomposition/distribution_tails.h"

namespace rudivir::ml {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kColumnBlock = 8;  // columns per task
// Columns per task of the class sums on small inputs: each column's sum is a chain
// of dependent additions, so a task summing more columns side by side keeps more
// chains in flight, and fewer tasks cost less to hand out. The results are the
// same at any width: every column's sums run in sample order.
constexpr std::size_t kWideBlock = 32;

// The integer classes of y: their count and each sample's class index (classes
// ordered by ascending integer), with the class sizes, and the samples grouped by
// class: members[start[k], start[k + 1]) are class k's, ascending.
struct Classes {
  std::size_t count = 0;
  std::vector<std::uint32_t> of_sample;
  std::vector<double> size;
  std::vector<std::size_t> members;
  std::vector<std::size_t> start;
};

Classes classes_of(VectorView y) {
  std::vector<std::int64_t> labels(y.size);
  for (std::size_t i = 0; i < y.size; ++i) labels[i] = saturating_cast<std::int64_t>(y[i]);
  std::vector<std::int64_t> distinct = labels;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  Classes out;
  out.count = distinct.size();
  out.of_sample.resize(y.size);
  out.size.assign(out.count, 0.0);
  out.start.assign(out.count + 1, 0);
  for (std::size_t i = 0; i < y.size; ++i) {
    const auto k = static_cast<std::uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), labels[i]) -
                                              distinct.begin());
    out.of_sample[i] = k;
    out.size[k] += 1.0;
    ++out.start[k + 1];
  }
  for (std::size_t k = 0; k < out.count; ++k) out.start[k + 1] += out.start[k];
  out.members.resize(y.size);
  std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
  for (std::size_t i = 0; i < y.size; ++i) out.members[next[out.of_sample[i]]++] = i;
  return out;
}

// Runs body(begin, end) over blocks of `width` columns, on the pool when the work
// pays. Blocks are fixed by the column count and the width alone.
template <typename Body>
void over_column_blocks(std::size_t rows, std::size_t cols, std::size_t width, Body&& body) {
  const std::size_t blocks = (cols + width - 1) / width;
  auto run = [&](std::size_t b) { body(b * width, std::min(cols, (b + 1) * width)); };
  if (blocks <= 1 || rows * cols < (std::size_t{1} << 15)) {
    for (std::size_t b = 0; b < blocks; ++b) run(b);
  } else {
    parallel::for_each(blocks, run);
  }
}

// The task width of the class sums: wide below a million entries, where handing
// out tasks costs more than the sums; narrow above, so every thread reads its
// share of a large X.
std::size_t class_block_width(std::size_t rows, std::size_t cols) {
  return rows * cols < (std::size_t{1} << 20) ? kWideBlock : kColumnBlock;
}

// Calls f(std::integral_constant<std::size_t, W>) with W = w for the two task
// widths, so their loops are compiled for that width, and W = 0 otherwise.
template <typename F>
[[gnu::always_inline]] inline void with_width(std::size_t w, F&& f) {
  if (w == kWideBlock) {
    f(std::integral_constant<std::size_t, kWideBlock>{});
  } else if (w == kColumnBlock) {
    f(std::integral_constant<std::size_t, kColumnBlock>{});
  } else {
    f(std::integral_constant<std::size_t, 0>{});
  }
}

// Row-pointer access to X: a view whose columns are not adjacent is copied once.
class Rows {
 public:
  explicit Rows(MatrixView x) : view_(x) {
    if (x.col_stride != 1 && x.rows > 0 && x.cols > 1) {
      copy_ = Matrix::copy_of(x);
      view_ = copy_.view();
    }
  }
  const double* operator[](std::size_t i) const {
    return view_.data + static_cast<std::ptrdiff_t>(i) * view_.row_stride;
  }

 private:
  MatrixView view_;
  Matrix copy_;
};

// Sums over the rows `members` (in that order) of one block of columns, w wide: out
// = Σ row, or Σ (row - mean)² when Squared. The sums stay in registers across the
// rows; W, when not 0, is the width known when compiling.
template <std::size_t W, bool Squared>
[[gnu::always_inline]] inline void member_sums(const Rows& rows, std::size_t begin, std::size_t w,
                                               const std::size_t* members, std::size_t count,
                                               const double* __restrict mean, double* __restrict out) {
  const std::size_t width = W == 0 ? w : W;
  double acc[kWideBlock] = {};
  // The members are scattered over X: their rows are fetched some rows ahead.
  constexpr std::size_t kAhead = 16, kLine = 8;  // rows; doubles per cache line
  for (std::size_t m = 0; m < count; ++m) {
    if (m + kAhead < count) {
      const double* ahead = rows[members[m + kAhead]] + begin;
      for (std::size_t j = 0; j < width; j += kLine) __builtin_prefetch(ahead + j);
    }
    const double* row = rows[members[m]] + begin;
    if constexpr (!Squared) {
      for (std::size_t j = 0; j < width; ++j) acc[j] += row[j];
    } else {
      for (std::size_t j = 0; j < width; ++j) {
        const double d = row[j] - mean[j];
        acc[j] += d * d;
      }
    }
  }
  for (std::size_t j = 0; j < width; ++j) out[j] = acc[j];
}

// member_sums of every class of one block (at most kWideBlock columns): out[k ·
// stride + j] for class k; with means, mean[k · stride + j] is class k's.
RUDIVIR_VECTOR_LOOP void class_sums(const Rows& rows, std::size_t begin, std::size_t w, const Classes& classes,
                                    const double* means, double* out, std::size_t stride) {
  for (std::size_t k = 0; k < classes.count; ++k) {
    const std::size_t* members = classes.members.data() + classes.start[k];
    const std::size_t count = classes.start[k + 1] - classes.start[k];
    double* sum = out + k * stride;
    with_width(w, [&](auto width) {
      if (means == nullptr) {
        member_sums<width, false>(rows, begin, w, members, count, nullptr, sum);
      } else {
        member_sums<width, true>(rows, begin, w, members, count, means + k * stride, sum);
      }
    });
  }
}

// The column means and the centred sums S_x and S_xy of the columns [begin, begin +
// w) (w at most one block): two passes in row order. W, when not 0, is the width
// known when compiling, so the loops over the block stay in registers.
template <std::size_t W>
void centred_sums(const Rows& rows, std::size_t n, std::size_t begin, std::size_t w, const std::vector<double>& yc,
                  double* mean, double* s_x, double* s_xy) {
  const std::size_t width = W == 0 ? w : W;
  double m[kColumnBlock] = {}, sx[kColumnBlock] = {}, sxy[kColumnBlock] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = rows[i] + begin;
    for (std::size_t j = 0; j < width; ++j) m[j] += row[j];
  }
  for (std::size_t j = 0; j < width; ++j) m[j] /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = rows[i] + begin;
    const double c = yc[i];
    for (std::size_t j = 0; j < width; ++j) {
      const double d = row[j] - m[j];
      sx[j] += d * d;
      sxy[j] += d * c;
    }
  }
  for (std::size_t j = 0; j < width; ++j) {
    mean[j] = m[j];
    s_x[j] = sx[j];
    s_xy[j] = sxy[j];
  }
}

UnivariateScores sized(std::size_t cols) {
  UnivariateScores out;
  out.scores.assign(cols, 0.0);
  out.pvalues.assign(cols, 1.0);
  return out;
}

}  // namespace

std::expected<UnivariateScores, MlError> f_classif(MatrixView x, VectorView y) {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const Classes classes = classes_of(y);
  if (classes.count < 2) return std::unexpected(MlError::invalid_input("f_classif requires at least 2 classes"));
  const std::size_t n = x.rows, p = x.cols, c = classes.count;
  const double nd = static_cast<double>(n), cd = static_cast<double>(c);
  UnivariateScores out = sized(p);
  const Rows rows(x);
  over_column_blocks(n, p, class_block_width(n, p), [&](std::size_t begin, std::size_t end) {
    const std::size_t w = end - begin;
    // The column totals add the class sums in class order.
    double total[kWideBlock] = {};
    std::vector<double> sums(c * w), squares(c * w);
    class_sums(rows, begin, w, classes, nullptr, sums.data(), w);
    for (std::size_t k = 0; k < c; ++k) {
      for (std::size_t j = 0; j < w; ++j) {
        total[j] += sums[k * w + j];
        sums[k * w + j] /= classes.size[k];  // class means
      }
    }
    class_sums(rows, begin, w, classes, sums.data(), squares.data(), w);
    for (std::size_t j = 0; j < w; ++j) {
      const double mu = total[j] / nd;
      double within = 0.0, between = 0.0;
      for (std::size_t k = 0; k < c; ++k) {
        within += squares[k * w + j];
        const double d = sums[k * w + j] - mu;
        between += classes.size[k] * (d * d);
      }
      double& score = out.scores[begin + j];
      double& pvalue = out.pvalues[begin + j];
      if (n != c && within != 0.0) {
        score = (between / (cd - 1.0)) / (within / (nd - cd));
        pvalue = f_survival(score, cd - 1.0, nd - cd);
      } else if (between > 0.0) {
        score = kInf;
        pvalue = 0.0;
      } else {
        score = 0.0;
        pvalue = 1.0;
      }
    }
  });
  return out;
}

std::expected<UnivariateScores, MlError> f_regression(MatrixView x, VectorView y) {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows, p = x.cols;
  if (n < 3) return std::unexpected(MlError::invalid_input("f_regression requires at least 3 samples"));
  // A NaN or infinite target would make every score NaN and the choice of
  // columns arbitrary: refused as the regressors refuse it.
  if (auto ok = check_finite_target(y); !ok) return std::unexpected(std::move(ok.error()));
  const double nd = static_cast<double>(n);
  double y_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) y_sum += y[i];
  const double y_mean = y_sum / nd;
  std::vector<double> yc(n);
  double s_y = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    yc[i] = y[i] - y_mean;
    s_y += yc[i] * yc[i];
  }
  UnivariateScores out = sized(p);
  if (s_y == 0.0) return out;
  const Rows rows(x);
  over_column_blocks(n, p, kColumnBlock, [&](std::size_t begin, std::size_t end) {
    const std::size_t w = end - begin;
    double mean[kColumnBlock] = {}, s_x[kColumnBlock] = {}, s_xy[kColumnBlock] = {};
    if (w == kColumnBlock) {
      centred_sums<kColumnBlock>(rows, n, begin, w, yc, mean, s_x, s_xy);
    } else {
      centred_sums<0>(rows, n, begin, w, yc, mean, s_x, s_xy);
    }
    for (std::size_t j = 0; j < w; ++j) {
      if (s_x[j] == 0.0) continue;
      const double r = s_xy[j] / std::sqrt(s_y * s_x[j]);
      const double score = r * r / std::max(1.0 - r * r, 1e-15) * (nd - 2.0);
      out.scores[begin + j] = score;
      out.pvalues[begin + j] = f_survival(score, 1.0, nd - 2.0);
    }
  });
  return out;
}

std::expected<UnivariateScores, MlError> chi2(MatrixView x, VectorView y) {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_non_negative(x, "chi2 input"); !ok) return std::unexpected(std::move(ok.error()));
  const Classes classes = classes_of(y);
  const std::size_t n = x.rows, p = x.cols, c = classes.count;
  // Observed totals per class and column, each summed in sample order.
  std::vector<double> observed(c * p, 0.0);
  const Rows rows(x);
  over_column_blocks(n, p, class_block_width(n, p), [&](std::size_t begin, std::size_t end) {
    class_sums(rows, begin, end - begin, classes, nullptr, observed.data() + begin, p);
  });
  // A class's expected share of a column's total is its share of the samples.
  std::vector<double> class_share(c);
  for (std::size_t k = 0; k < c; ++k) class_share[k] = classes.size[k] / static_cast<double>(n);
  UnivariateScores out = sized(p);
  const double df = static_cast<double>(c) - 1.0;
  for (std::size_t j = 0; j < p; ++j) {
    double feature_total = 0.0;
    for (std::size_t k = 0; k < c; ++k) feature_total += observed[k * p + j];
    double score = 0.0;
    for (std::size_t k = 0; k < c; ++k) {
      const double e = class_share[k] * feature_total;
      if (e > 0.0) {
        const double d = observed[k * p + j] - e;
        score += d * d / e;
      }
    }
    out.scores[j] = score;
    out.pvalues[j] = chi2_survival(score, df);
  }
  return out;
}

}  // namespace rudivir::ml
