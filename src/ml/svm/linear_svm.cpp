#include "ml/svm/linear_svm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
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

using Floats = float __attribute__((vector_size(32)));
using FloatMask = int __attribute__((vector_size(32)));
constexpr std::size_t kFloatLanes = 8;

// Whether a row lies inside the margin, t·(w·x + b) < 1 with w·x summed in
// feature order, is all a pass needs of its margin. Each is first judged from
// a float sum in any order, which costs a fraction of the exact one, with a
// bound on how far that sum can be from the exact one; only a row whose float
// margin lies within the bound of 1 takes the exact sum. Rows and weights
// beyond the ranges below (where the float sum could overflow or lose its
// relative precision to underflow) take it every time.
constexpr double kMostWeight = 0x1p40, kMostL1 = 0x1p40, kMostBias = 0x1p60;
constexpr std::size_t kMostFeatures = std::size_t{1} << 20;

// X as the passes read it, made once for all machines: as given (for the
// exact margins); by columns as floats, the rows padded to whole vectors of
// floats, so that a vector holds eight rows' margins; and by rows with each
// entry divided by n, the rows padded to whole vectors with zeros (and zero
// past n): a target is ±1, so t·(x/n) is t·x/n to the bit, and the
// subgradient's sums take neither a division nor a multiplication.
struct HingeData {
  std::size_t n = 0, d = 0, rows = 0, dpad = 0;
  std::vector<double> x;       // n × d
  std::vector<float> cols;     // d × rows
  std::vector<double> scaled;  // rows × dpad
  std::vector<float> l1;       // rows: Σ_k |x_ik| rounded up, 0 past n
  bool in_range = true;
};

HingeData hinge_data(MatrixView x) {
  HingeData h;
  h.n = x.rows;
  h.d = x.cols;
  h.rows = (x.rows + kFloatLanes - 1) / kFloatLanes * kFloatLanes;
  h.dpad = (x.cols + kLaneCount - 1) / kLaneCount * kLaneCount;
  h.x.resize(h.n * h.d);
  h.cols.assign(h.d * h.rows, 0.0f);
  h.scaled.assign(h.rows * h.dpad, 0.0);
  h.l1.assign(h.rows, 0.0f);
  const double nd = static_cast<double>(h.n);
  h.in_range = h.d >= 1 && h.d <= kMostFeatures;  // no columns: the margins are b, exactly
  for (std::size_t i = 0; i < h.n; ++i) {
    double l = 0.0;
    for (std::size_t k = 0; k < h.d; ++k) {
      const double v = x(i, k);
      h.x[i * h.d + k] = v;
      h.cols[k * h.rows + i] = static_cast<float>(v);
      h.scaled[i * h.dpad + k] = v / nd;
      l += std::abs(v);
    }
    if (!(l <= kMostL1)) h.in_range = false;
    h.l1[i] = static_cast<float>(l * (1.0 + 0x1p-20));
  }
  return h;
}

// One machine's targets (0 past n): as t_i/n, the intercept's entries, whose
// sign bits also flip the rows' entries, and as floats.
struct Targets {
  std::vector<double> c;
  std::vector<float> t;
};

Targets targets_of(const HingeData& h, const std::vector<double>& t) {
  Targets s;
  s.c.assign(h.rows, 0.0);
  s.t.assign(h.rows, 0.0f);
  const double nd = static_cast<double>(h.n);
  for (std::size_t i = 0; i < h.n; ++i) {
    s.c[i] = t[i] * (1.0 / nd);
    s.t[i] = static_cast<float>(t[i]);
  }
  return s;
}

inline void load(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }
inline void store(double* p, const Lanes& v) { std::memcpy(p, &v, sizeof v); }
inline void load(Floats& v, const float* p) { std::memcpy(&v, p, sizeof v); }

[[gnu::noinline]] bool inside_exact(const HingeData& h, const double* w, double b, double t, std::size_t i) {
  const double* x = h.x.data() + i * h.d;
  double s = 0.0;
  for (std::size_t k = 0; k < h.d; ++k) s += w[k] * x[k];
  return t * (s + b) < 1.0;
}

// The weights as one pass reads them: exact, as floats, and the float test's
// terms. The float margin m = t·(Σ w_k x_k + b) is at most
// (d + 4)·2^-24·max|w|·Σ|x| + 2^-24·(|b| + |m|) + 2^-90 from the exact one
// (the conversions to float, d products and sums, the intercept's addition, the
// exact sum's own rounding), within the ranges; the test takes 16 times that.
struct PassWeights {
  const double* w;
  const float* wf;
  double b;
  float spread;  // per unit of Σ|x|
  float fixed;   // for |b| and the underflows
  bool exact;    // outside the ranges
};

PassWeights pass_weights(const HingeData& h, const std::vector<double>& w, double b, std::vector<float>& wf) {
  double most = 0.0;
  for (std::size_t k = 0; k < h.d; ++k) {
    most = std::max(most, std::abs(w[k]));
    wf[k] = static_cast<float>(w[k]);
  }
  const bool exact = !h.in_range || !(most <= kMostWeight) || !(std::abs(b) <= kMostBias);
  return {w.data(),
          wf.data(),
          b,
          static_cast<float>(0x1p-20 * static_cast<double>(h.d + 6) * most),
          static_cast<float>(0x1p-20 * std::abs(b) + 0x1p-60),
          exact};
}

// f.operator()<k>() for a count k from 1 to Most, as a constant.
template <std::size_t Most, std::size_t K = 1, typename F>
[[gnu::always_inline]] inline void with_count(std::size_t k, F& f) {
  if constexpr (K == Most) {
    f.template operator()<K>();
  } else if (k == K) {
    f.template operator()<K>();
  } else {
    with_count<Most, K + 1>(k, f);
  }
}

// Rows whose margins are tested before their subtractions: their rows stay in
// the cache between the two.
constexpr std::size_t kBlockRows = 64;
constexpr std::size_t kBlockVectors = kBlockRows / kFloatLanes;

// mask[r] = -1 where row i + r lies inside the margin, else 0, for count rows (a
// multiple of eight, at most kBlockRows).
[[gnu::always_inline]] inline void block_masks(const HingeData& h, const Targets& s, const double* t,
                                               const PassWeights& p, std::size_t i, std::size_t count, int* mask) {
  if (p.exact) {
    for (std::size_t r = 0; r < count; ++r)
      mask[r] = i + r < h.n && inside_exact(h, p.w, p.b, t[i + r], i + r) ? -1 : 0;
    return;
  }
  Floats acc[kBlockVectors];
  const auto sums = [&]<std::size_t U>() __attribute__((always_inline)) {
    const float* c = h.cols.data() + i;
    const float w0 = p.wf[0];
    for (std::size_t u = 0; u < U; ++u) {
      Floats v;
      load(v, c + u * kFloatLanes);
      acc[u] = w0 * v;
    }
    for (std::size_t k = 1; k < h.d; ++k) {
      c += h.rows;
      const float wk = p.wf[k];
      for (std::size_t u = 0; u < U; ++u) {
        Floats v;
        load(v, c + u * kFloatLanes);
        acc[u] += wk * v;
      }
    }
  };
  const std::size_t vectors = count / kFloatLanes;
  with_count<kBlockVectors>(vectors, sums);
  const float bf = static_cast<float>(p.b);
  for (std::size_t u = 0; u < vectors; ++u) {
    const std::size_t first = i + u * kFloatLanes;
    Floats sign, l1;
    load(sign, s.t.data() + first);
    load(l1, h.l1.data() + first);
    const Floats m = sign * (acc[u] + bf);
    const Floats magnitude = reinterpret_cast<Floats>(reinterpret_cast<FloatMask>(m) & 0x7fffffff);
    const Floats bound = (p.spread * l1 + 0x1p-20f * magnitude) + p.fixed;
    const Floats off = m - 1.0f;
    FloatMask inside = off < -bound;
    const LaneMask open = ~reinterpret_cast<LaneMask>(inside | (off >= bound));
    if ((open[0] | open[1] | open[2] | open[3]) != 0) [[unlikely]] {
      const FloatMask undecided = reinterpret_cast<FloatMask>(open);
      for (std::size_t l = 0; l < kFloatLanes; ++l) {
        const std::size_t r = first + l;
        if (undecided[l]) inside[l] = r < h.n && inside_exact(h, p.w, p.b, t[r], r) ? -1 : 0;
      }
    }
    std::memcpy(mask + u * kFloatLanes, &inside, sizeof inside);
  }
}

// g[0 … 4·V) less the masked rows' entries, their signs flipped where c is
// negative, row by row in order, each vector its own chain of subtractions,
// and with kIntercept, gb less the rows' c alongside (a chain of its own, which
// the vectors' chains hide). A row outside the margin takes +0, which changes
// no sum.
constexpr LaneMask kSignBits = {std::numeric_limits<long long>::min(), std::numeric_limits<long long>::min(),
                                 std::numeric_limits<long long>::min(), std::numeric_limits<long long>::min()};

template <std::size_t V, bool kIntercept>
[[gnu::always_inline]] inline void block_subtract(const double* x, std::size_t width, std::size_t count,
                                                  const int* mask, double* g, const double* c, double& gb) {
  using Half = double __attribute__((vector_size(16)));
  using HalfMask = long long __attribute__((vector_size(16)));
  Lanes sum[V > 0 ? V : 1];
  for (std::size_t v = 0; v < V; ++v) load(sum[v], g + v * kLaneCount);
  double intercept = gb;
  for (std::size_t r = 0; r < count; ++r, x += width) {
    float f;
    std::memcpy(&f, mask + r, sizeof f);
    const LaneMask a = reinterpret_cast<LaneMask>(Floats{f, f, f, f, f, f, f, f});
    const double cr = c[r];
    const LaneMask flip = reinterpret_cast<LaneMask>(Lanes{cr, cr, cr, cr}) & a & kSignBits;
    for (std::size_t v = 0; v < V; ++v) {
      Lanes xv;
      load(xv, x + v * kLaneCount);
      sum[v] -= reinterpret_cast<Lanes>((reinterpret_cast<LaneMask>(xv) & a) ^ flip);
    }
    if constexpr (kIntercept) {
      const Half cv = {cr, 0.0};
      intercept -= reinterpret_cast<Half>(reinterpret_cast<HalfMask>(cv) & HalfMask{a[0], a[1]})[0];
    }
  }
  for (std::size_t v = 0; v < V; ++v) store(g + v * kLaneCount, sum[v]);
  gb = intercept;
}

// Vectors of g held in registers through a block's rows.
constexpr std::size_t kHeldVectors = 6;

// The subgradient of one pass at (w, b): g[0 … d) = w/C less t_i·x_i/n, and gb
// = 0 less t_i/n, for every row inside the margin, added row by row in order.
RUDIVIR_VECTOR_LOOP void hinge_subgradient(const HingeData& h, const Targets& s, const double* t,
                                           const PassWeights& p, double C, double* g, double& gb_out) {
  for (std::size_t k = 0; k < h.d; ++k) g[k] = p.w[k] / C;
  for (std::size_t k = h.d; k < h.dpad; ++k) g[k] = 0.0;
  double gb = 0.0;
  int mask[kBlockRows];
  const std::size_t vectors = h.dpad / kLaneCount;
  for (std::size_t i = 0; i < h.rows; i += kBlockRows) {
    const std::size_t count = std::min(kBlockRows, h.rows - i);
    block_masks(h, s, t, p, i, count, mask);
    if (vectors == 0) {
      double unused = 0.0;
      block_subtract<0, true>(nullptr, 0, count, mask, &unused, s.c.data() + i, gb);
    }
    for (std::size_t v = 0; v < vectors; v += kHeldVectors) {
      const double* x = h.scaled.data() + i * h.dpad + v * kLaneCount;
      double* at = g + v * kLaneCount;
      const double* c = s.c.data() + i;
      const auto chunk = [&]<std::size_t V>() __attribute__((always_inline)) {
        if (v == 0) {
          block_subtract<V, true>(x, h.dpad, count, mask, at, c, gb);
        } else {
          block_subtract<V, false>(x, h.dpad, count, mask, at, c, gb);
        }
      };
      with_count<kHeldVectors>(std::min(kHeldVectors, vectors - v), chunk);
    }
  }
  gb_out = gb;
}

// Hinge passes with targets ±1 (h.rows of them, 0 past n) and step 1/(C·n + 1).
Line hinge_passes(const LinearSVC& config, const HingeData& h, const std::vector<double>& t) {
  const std::size_t n = h.n, d = h.d;
  const double nd = static_cast<double>(n);
  const double eta = 1.0 / (config.C * nd + 1.0);
  Line line{std::vector<double>(d, 0.0), 0.0};
  std::vector<double> g(h.dpad);
  std::vector<float> wf(d);
  const Targets s = targets_of(h, t);
  for (std::uint64_t it = 0; it < config.max_iter; ++it) {
    double gb;
    hinge_subgradient(h, s, t.data(), pass_weights(h, line.w, line.b, wf), config.C, g.data(), gb);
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
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(ok.error());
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
  if (auto ok = check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  return linear_internal::linear_scores(x, coef, intercept);
}

std::expected<std::vector<double>, MlError> LinearSvcModel::predict(MatrixView x) const {
  if (auto ok = check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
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
  if (auto ok = check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<double> out(x.rows);
  linear_internal::binary_scores(x, coef, intercept, out.data(), [](std::size_t, std::size_t) {});
  return out;
}

}  // namespace rudivir::ml
