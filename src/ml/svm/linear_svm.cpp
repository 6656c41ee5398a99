#include "ml/svm/linear_svm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"
#include "ml/linear/internal/common.h"
#include "ml/svm/internal/common.h"
#include "ml/svm/kernel.h"

namespace rudivir::ml {

using namespace svm_internal;

namespace {

double dot(const double* w, std::span<const double> row) {
  double s = 0.0;
  for (std::size_t k = 0; k < row.size(); ++k) s += w[k] * row[k];
  return s;
}

struct Line {
  std::vector<double> w;
  double b = 0.0;
};

// X as the hinge passes read it, made once for all machines. By columns, with
// the rows padded to whole vectors: the margins of four rows at once, each row's
// sum in its own lane in feature order, so its bits are the scalar sum's. By
// rows, each entry divided by n and a last column of 1/n (the intercept's), the
// rows padded to whole vectors with zeros: a target is ±1, so t·(x/n) is t·x/n
// to the bit, and the subgradient's sums take no division.
struct HingeData {
  std::size_t n = 0, d = 0, rows = 0, width = 0;
  std::vector<double> by_column;  // d × rows
  std::vector<double> scaled;     // n × width
};

HingeData hinge_data(MatrixView x) {
  HingeData h;
  h.n = x.rows;
  h.d = x.cols;
  h.rows = (x.rows + kLaneCount - 1) / kLaneCount * kLaneCount;
  h.width = (x.cols + 1 + kLaneCount - 1) / kLaneCount * kLaneCount;
  h.by_column.assign(h.d * h.rows, 0.0);
  h.scaled.assign(h.n * h.width, 0.0);
  const double nd = static_cast<double>(h.n);
  for (std::size_t i = 0; i < h.n; ++i) {
    double* row = h.scaled.data() + i * h.width;
    for (std::size_t k = 0; k < h.d; ++k) {
      const double v = x(i, k);
      h.by_column[k * h.rows + i] = v;
      row[k] = v / nd;
    }
    row[h.d] = 1.0 / nd;
  }
  return h;
}

inline void load(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }
inline void store(double* p, const Lanes& v) { std::memcpy(p, &v, sizeof v); }

// sum[0 … V) less t_r·x_r/n (4·V columns from `from`) for row r, each vector
// its own chain of subtractions.
template <std::size_t V>
[[gnu::always_inline]] inline void subtract_row(const HingeData& h, const double* t, std::size_t r, std::size_t from,
                                                Lanes* sum) {
  const double* x = h.scaled.data() + r * h.width + from;
  const double sign = t[r];
  for (std::size_t u = 0; u < V; ++u) {
    Lanes xv;
    load(xv, x + u * kLaneCount);
    sum[u] -= sign * xv;
  }
}

// The sums w·x of the 4·V rows from `first`, each in its own lane in feature
// order, handed to mark(row, sums) a vector at a time.
template <std::size_t V, typename Mark>
[[gnu::always_inline]] inline void margins(const HingeData& h, const double* w, std::size_t first, Mark&& mark) {
  Lanes sum[V];
  for (std::size_t u = 0; u < V; ++u) sum[u] = Lanes{};
  for (std::size_t k = 0; k < h.d; ++k) {
    const double* c = h.by_column.data() + k * h.rows + first;
    const double wk = w[k];
    for (std::size_t u = 0; u < V; ++u) {
      Lanes v;
      load(v, c + u * kLaneCount);
      sum[u] += wk * v;
    }
  }
  for (std::size_t u = 0; u < V; ++u) mark(first + u * kLaneCount, sum[u]);
}

// Appends the rows of a vector of sums that lie inside the margin, t·(s + b) < 1,
// to list[count …) without a branch on the outcome.
struct MarginTest {
  const double* t;
  Lanes bias;
  std::size_t* list;
  std::size_t count = 0;

  [[gnu::always_inline]] void operator()(std::size_t first, const Lanes& sum) {
    const Lanes one = {1.0, 1.0, 1.0, 1.0};
    Lanes sign;
    load(sign, t + first);
    const LaneMask inside = sign * (sum + bias) < one;
    for (std::size_t lane = 0; lane < kLaneCount; ++lane) {
      list[count] = first + lane;
      count += static_cast<std::size_t>(inside[lane] & 1);
    }
  }
};

// Rows whose margins are taken at once before their subtractions.
constexpr std::size_t kMarginBlock = 4 * kLaneCount;

// A pass over rows of at most eight vectors (g in registers throughout): each
// block's margins, then its rows inside the margin subtracted in order, so the
// next block's margins overlap this block's chains of subtractions.
template <std::size_t V>
[[gnu::always_inline]] inline void held_pass(const HingeData& h, const double* w, MarginTest& test, double* g) {
  Lanes sum[V];
  for (std::size_t u = 0; u < V; ++u) load(sum[u], g + u * kLaneCount);
  for (std::size_t i = 0; i < h.rows;) {
    test.count = 0;
    if (h.rows - i >= kMarginBlock) {
      margins<kMarginBlock / kLaneCount>(h, w, i, test);
      i += kMarginBlock;
    } else {
      margins<1>(h, w, i, test);
      i += kLaneCount;
    }
    for (std::size_t a = 0; a < test.count; ++a) {
      const std::size_t r = test.list[a];
      if (r >= h.n) break;  // the padding rows (target 0) come last
      subtract_row<V>(h, test.t, r, 0, sum);
    }
  }
  for (std::size_t u = 0; u < V; ++u) store(g + u * kLaneCount, sum[u]);
}

// A pass over wider rows: every margin first, then the rows inside subtracted
// eight vectors of features at a time.
template <std::size_t V>
[[gnu::always_inline]] inline void subtract_listed(const HingeData& h, const double* t, const std::size_t* list,
                                                   std::size_t count, std::size_t from, double* g) {
  Lanes sum[V];
  for (std::size_t u = 0; u < V; ++u) load(sum[u], g + u * kLaneCount);
  for (std::size_t a = 0; a < count; ++a) subtract_row<V>(h, t, list[a], from, sum);
  for (std::size_t u = 0; u < V; ++u) store(g + u * kLaneCount, sum[u]);
}

void wide_pass(const HingeData& h, const double* w, MarginTest& test, double* g) {
  std::size_t i = 0;
  for (; i + kMarginBlock <= h.rows; i += kMarginBlock) margins<kMarginBlock / kLaneCount>(h, w, i, test);
  for (; i < h.rows; i += kLaneCount) margins<1>(h, w, i, test);
  std::size_t count = test.count;
  while (count > 0 && test.list[count - 1] >= h.n) --count;  // the padding rows come last
  for (std::size_t v = 0; v < h.width; v += 8 * kLaneCount) {
    switch (std::min<std::size_t>(8, (h.width - v) / kLaneCount)) {
      case 1: subtract_listed<1>(h, test.t, test.list, count, v, g + v); break;
      case 2: subtract_listed<2>(h, test.t, test.list, count, v, g + v); break;
      case 3: subtract_listed<3>(h, test.t, test.list, count, v, g + v); break;
      case 4: subtract_listed<4>(h, test.t, test.list, count, v, g + v); break;
      case 5: subtract_listed<5>(h, test.t, test.list, count, v, g + v); break;
      case 6: subtract_listed<6>(h, test.t, test.list, count, v, g + v); break;
      case 7: subtract_listed<7>(h, test.t, test.list, count, v, g + v); break;
      default: subtract_listed<8>(h, test.t, test.list, count, v, g + v); break;
    }
  }
}

// The subgradient of one pass at (w, b) into g (h.width entries, the
// intercept's at d): w/C, less t_i·x_i/n and t_i/n for every row inside the
// margin, added row by row in order. t holds h.rows targets (0 past n);
// `list` has room for h.rows indices.
RUDIVIR_VECTOR_LOOP void hinge_subgradient(const HingeData& h, const double* w, double b, double C, const double* t,
                                           double* g, std::size_t* list) {
  for (std::size_t k = 0; k < h.d; ++k) g[k] = w[k] / C;
  for (std::size_t k = h.d; k < h.width; ++k) g[k] = 0.0;
  MarginTest test{t, Lanes{b, b, b, b}, list};
  switch (h.width / kLaneCount) {
    case 1: return held_pass<1>(h, w, test, g);
    case 2: return held_pass<2>(h, w, test, g);
    case 3: return held_pass<3>(h, w, test, g);
    case 4: return held_pass<4>(h, w, test, g);
    case 5: return held_pass<5>(h, w, test, g);
    case 6: return held_pass<6>(h, w, test, g);
    case 7: return held_pass<7>(h, w, test, g);
    case 8: return held_pass<8>(h, w, test, g);
    default: return wide_pass(h, w, test, g);
  }
}

// Hinge passes with targets ±1 and step 1/(C·n + 1).
Line hinge_passes(const LinearSVC& config, const HingeData& h, const std::vector<double>& t) {
  const std::size_t n = h.n, d = h.d;
  const double nd = static_cast<double>(n);
  const double eta = 1.0 / (config.C * nd + 1.0);
  Line line{std::vector<double>(d, 0.0), 0.0};
  std::vector<double> g(h.width);
  std::vector<std::size_t> active(h.rows);
  for (std::uint64_t it = 0; it < config.max_iter; ++it) {
    hinge_subgradient(h, line.w.data(), line.b, config.C, t.data(), g.data(), active.data());
    const double gb = g[d];
    double norm = gb * gb;
    for (std::size_t k = 0; k < d; ++k) {
      line.w[k] -= eta * g[k];
      norm += g[k] * g[k];
    }
    line.b -= eta * gb;
    if (std::sqrt(norm) < config.tol) break;
  }
  return line;
}

}  // namespace

std::expected<LinearSvcModel, MlError> fit(const LinearSVC& config, MatrixView x, VectorView y) {
  if (auto ok = check_data(x, y); !ok) return std::unexpected(ok.error());
  if (!(config.C > 0)) return std::unexpected(MlError::invalid_parameter("C", "must be > 0"));
  std::vector<double> classes = distinct_labels(y);
  if (classes.size() < 2) return std::unexpected(MlError::invalid_input("LinearSVC requires at least 2 classes"));
  const HingeData data = hinge_data(x);
  const std::vector<double> labels = copy_of(y);
  // Two classes: one machine for the last class; more: one per class.
  const std::size_t machines = classes.size() == 2 ? 1 : classes.size();
  std::vector<Line> lines = parallel::map<Line>(machines, [&](std::size_t m) {
    const double positive = machines == 1 ? classes[1] : classes[m];
    std::vector<double> t(data.rows, 0.0);
    for (std::size_t i = 0; i < labels.size(); ++i) t[i] = std::abs(labels[i] - positive) < 1e-10 ? 1.0 : -1.0;
    return hinge_passes(config, data, t);
  });
  LinearSvcModel model;
  model.coef = Matrix(machines, data.d);
  for (std::size_t m = 0; m < machines; ++m) {
    std::copy(lines[m].w.begin(), lines[m].w.end(), model.coef.data.begin() + static_cast<std::ptrdiff_t>(m * data.d));
    model.intercept.push_back(lines[m].b);
  }
  model.classes = std::move(classes);
  model.n_features = data.d;
  return model;
}

std::expected<LinearSvrModel, MlError> fit(const LinearSVR& config, MatrixView x, VectorView y) {
  if (auto ok = check_data(x, y); !ok) return std::unexpected(ok.error());
  if (!(config.C > 0)) return std::unexpected(MlError::invalid_parameter("C", "must be > 0"));
  if (!(config.epsilon >= 0)) return std::unexpected(MlError::invalid_parameter("epsilon", "must be >= 0"));
  const Matrix data = Matrix::copy_of(x);
  const std::vector<double> targets = copy_of(y);
  const std::size_t n = data.rows, d = data.cols;
  const double nd = static_cast<double>(n);
  const double eta = 1.0 / (1.0 / config.C + nd);
  std::vector<double> w(d, 0.0), g(d);
  double b = 0.0;
  for (std::uint64_t it = 0; it < config.max_iter; ++it) {
    for (std::size_t k = 0; k < d; ++k) g[k] = w[k] / config.C;
    double gb = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const auto row = data.row(j);
      const double r = targets[j] - dot(w.data(), row) - b;
      if (r > config.epsilon) {
        for (std::size_t k = 0; k < d; ++k) g[k] -= row[k] / nd;
        gb -= 1.0 / nd;
      } else if (r < -config.epsilon) {
        for (std::size_t k = 0; k < d; ++k) g[k] += row[k] / nd;
        gb += 1.0 / nd;
      }
    }
    double norm = gb * gb;
    for (std::size_t k = 0; k < d; ++k) {
      w[k] -= eta * g[k];
      norm += g[k] * g[k];
    }
    b -= eta * gb;
    if (std::sqrt(norm) < config.tol) break;
  }
  return LinearSvrModel{std::move(w), b, d};
}

std::expected<Matrix, MlError> LinearSvcModel::decision_function(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(dimension_mismatch(n_features, x.cols));
  return linear_internal::linear_scores(x, coef, intercept);
}

std::expected<std::vector<double>, MlError> LinearSvcModel::predict(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(dimension_mismatch(n_features, x.cols));
  std::vector<double> out(x.rows);
  if (coef.rows == 1) {
    // The label is picked by index: the signs of a batch follow no pattern.
    const double pick[2] = {classes.front(), classes.back()};
    linear_internal::binary_scores(x, coef.row(0), intercept[0], out.data(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) out[r] = pick[out[r] >= 0 ? 1 : 0];
    });
    return out;
  }
  const Matrix scores = linear_internal::linear_scores(x, coef, intercept);
  for (std::size_t r = 0; r < x.rows; ++r) {
    std::size_t best = 0;
    for (std::size_t m = 1; m < coef.rows; ++m)
      if (scores(r, m) >= scores(r, best)) best = m;
    out[r] = classes[best];
  }
  return out;
}

std::expected<std::vector<double>, MlError> LinearSvrModel::predict(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(dimension_mismatch(n_features, x.cols));
  std::vector<double> out(x.rows);
  linear_internal::binary_scores(x, coef, intercept, out.data(), [](std::size_t, std::size_t) {});
  return out;
}

}  // namespace rudivir::ml
