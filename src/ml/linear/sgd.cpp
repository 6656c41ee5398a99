#include "ml/linear/sgd.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>

#include "ml/core/checks.h"
#include "ml/core/chacha.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/team.h"
#include "ml/core/uninitialized_allocator.h"
#include "ml/core/vector_loop.h"
#include "ml/linear/internal/common.h"

// The training loops also get a version for AVX-512 hardware, whose 32 vector
// registers hold what spills on AVX2 (still four lanes a vector). That version
// could fuse multiplies and adds, so this file compiles with -ffp-contract=off.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define RUDIVIR_SGD_LOOP RUDIVIR_VECTOR_LOOP
#else
#define RUDIVIR_SGD_LOOP [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
#endif

namespace rudivir::ml {

using namespace linear_internal;

std::expected<ClassifierLoss, std::string> parse_classifier_loss(std::string_view text) {
  if (text == "hinge") return ClassifierLoss::Hinge;
  if (text == "log_loss") return ClassifierLoss::LogLoss;
  if (text == "modified_huber") return ClassifierLoss::ModifiedHuber;
  if (text == "squared_hinge") return ClassifierLoss::SquaredHinge;
  if (text == "perceptron") return ClassifierLoss::Perceptron;
  return std::unexpected("unknown loss: '" + std::string(text) +
                         "' \u2014 use hinge, log_loss, modified_huber, squared_hinge, perceptron");
}

std::expected<RegressorLoss, std::string> parse_regressor_loss(std::string_view text) {
  if (text == "squared_error") return RegressorLoss::SquaredError;
  if (text == "huber") return RegressorLoss::Huber;
  if (text == "epsilon_insensitive") return RegressorLoss::EpsilonInsensitive;
  return std::unexpected("unknown loss: '" + std::string(text) + "' \u2014 use squared_error, huber, epsilon_insensitive");
}

std::expected<Penalty, std::string> parse_sgd_penalty(std::string_view text) {
  if (auto p = parse_penalty(text)) return *p;
  return std::unexpected("unknown penalty: '" + std::string(text) + "' \u2014 use l1, l2, elasticnet, none");
}

std::string_view loss_name(ClassifierLoss loss) {
  switch (loss) {
    case ClassifierLoss::Hinge: return "hinge";
    case ClassifierLoss::LogLoss: return "log_loss";
    case ClassifierLoss::ModifiedHuber: return "modified_huber";
    case ClassifierLoss::SquaredHinge: return "squared_hinge";
    case ClassifierLoss::Perceptron: break;
  }
  return "perceptron";
}

std::string_view loss_name(RegressorLoss loss) {
  switch (loss) {
    case RegressorLoss::SquaredError: return "squared_error";
    case RegressorLoss::Huber: return "huber";
    case RegressorLoss::EpsilonInsensitive: break;
  }
  return "epsilon_insensitive";
}

namespace {

// Gradient and loss of one row at its prediction.
struct GradLoss {
  double g;
  double loss;
};

// A classifier loss with a smooth or piecewise gradient at the margin z for the
// sign s (hinge and perceptron are in ClassifierTerm). The choices are selects
// on the margin, not branches: which side of a kink a row falls on is as good
// as random, and a mispredicted branch would cost more than the update itself.
// Without kLoss the loss is left out (0), with the calls that only it needs.
template <ClassifierLoss L, bool kLoss = true>
[[gnu::always_inline]] inline GradLoss classifier_term(double z, double s) {
  if constexpr (L == ClassifierLoss::LogLoss) {
    // exp(-z) serves the loss and the sigmoid alike where z >= 0 (most rows of a
    // fit under way): one exponential there instead of two.
    if (z >= 0) {
      const double e = std::exp(-z);
      if constexpr (!kLoss) return {-s * (1.0 - 1.0 / (1.0 + e)), 0.0};
      return {-s * (1.0 - 1.0 / (1.0 + e)), z > 18 ? e : std::log(1.0 + e)};
    }
    const double l = !kLoss ? 0.0 : (z < -18 ? -z : std::log(1.0 + std::exp(-z)));
    const double e = std::exp(z);
    return {-s * (1.0 - e / (1.0 + e)), l};
  } else if constexpr (L == ClassifierLoss::ModifiedHuber) {
    const double inner_g = z >= -1 ? -2.0 * s * (1.0 - z) : -4.0 * s;
    const double inner_l = z >= -1 ? (1.0 - z) * (1.0 - z) : -4.0 * z;
    return {z >= 1 ? 0.0 : inner_g, z >= 1 ? 0.0 : inner_l};
  } else {
    static_assert(L == ClassifierLoss::SquaredHinge);
    return {z < 1 ? -2.0 * s * (1.0 - z) : 0.0, z < 1 ? (1.0 - z) * (1.0 - z) : 0.0};
  }
}

double sign_of(double d) { return d > 0 ? 1.0 : (d < 0 ? -1.0 : (std::isnan(d) ? d : 0.0)); }

template <RegressorLoss L>
[[gnu::always_inline]] inline GradLoss regressor_term(double p, double y, double epsilon) {
  const double d = p - y, r = y - p;
  if constexpr (L == RegressorLoss::SquaredError) {
    return {d, r * r / 2.0};
  } else if constexpr (L == RegressorLoss::Huber) {
    return {std::abs(d) <= epsilon ? d : (std::isnan(d) ? d : epsilon * sign_of(d)),
            std::abs(r) <= epsilon ? r * r / 2.0 : epsilon * (std::abs(r) - epsilon / 2.0)};
  } else {
    return {std::abs(d) <= epsilon ? 0.0 : sign_of(d), std::max(std::abs(r) - epsilon, 0.0)};
  }
}

// Row i's step u = scale·g (scale = row weight × rate) and its loss: the
// classifier's from its sign, the regressor's from its target. Where the
// gradient is the sign or zero, both products are formed before the margin is
// known and the margin only picks one, which keeps a multiplication off the
// chain from one row's product to the next row's.
struct Step {
  double u;
  double loss;
};

template <ClassifierLoss L>
struct ClassifierTerm {
  // The step is −scale·s or scale·0 by the side of the margin a row falls on
  // (steps() and moves()).
  static constexpr bool kSignStep = L == ClassifierLoss::Hinge || L == ClassifierLoss::Perceptron;
  const double* signs;
  // Per row, the sign bit of −s (−0 or +0), where the sign-step loops have
  // them: −rate·s of a positive rate is then the rate with that bit flipped,
  // and the margin flipped by it is −z.
  const double* negations = nullptr;
  static bool signed_loss() { return false; }
  void prefetch(std::size_t i) const { __builtin_prefetch(signs + i); }
  template <bool kLoss = true>
  [[gnu::always_inline]] Step operator()(std::size_t i, double p, double scale) const {
    // z = s·p with s = ±1 as a flip of p's sign bit, a cheaper step on that
    // chain; the two differ only in the sign of a NaN margin, which no choice
    // below reads.
    if constexpr (kSignStep) {
      // A blend of the two steps on vector registers: a scalar choice on the
      // margin may become a branch, mispredicted about as often as not.
      const std::array<double, 2> two = steps(i, scale);
      double loss;
      LaneMask first;
      moves(i, Lanes{p, p, p, p}, first, loss);
      const Lanes moved = {two[0], two[0], two[0], two[0]}, still = {two[1], two[1], two[1], two[1]};
      const Lanes u = first ? moved : still;
      return {u[0], loss};
    } else {
      const double s = signs[i];
      const double z = std::bit_cast<double>(std::bit_cast<std::uint64_t>(p) ^
                                             (std::bit_cast<std::uint64_t>(s) & 0x8000000000000000ULL));
      const GradLoss gl = classifier_term<L, kLoss>(z, s);
      return {scale * gl.g, gl.loss};
    }
  }
  // The two steps, known before the margin.
  [[gnu::always_inline]] std::array<double, 2> steps(std::size_t i, double scale) const {
    return {scale * -signs[i], scale * 0.0};
  }
  // `first` set in every lane where the row takes the first step, from p in
  // every lane; and the row's loss. The same sign flip and comparisons as
  // operator().
  [[gnu::always_inline]] void moves(std::size_t i, const Lanes& p, LaneMask& first, double& loss) const {
    const long long flip = std::bit_cast<long long>(signs[i]) & std::numeric_limits<long long>::min();
    const Lanes z = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(p) ^ LaneMask{flip, flip, flip, flip});
    if constexpr (L == ClassifierLoss::Hinge) {
      loss = std::max(1.0 - z[0], 0.0);
      first = z < Lanes{1.0, 1.0, 1.0, 1.0};
    } else {
      loss = std::max(-z[0], 0.0);
      first = z <= Lanes{0.0, 0.0, 0.0, 0.0};
    }
  }
};

template <RegressorLoss L>
struct RegressorTerm {
  static constexpr bool kSignStep = false;
  const double* y;
  double epsilon;
  void prefetch(std::size_t i) const { __builtin_prefetch(y + i); }
  // Whether a row's loss can be negative (Huber's, under a negative epsilon).
  bool signed_loss() const { return L == RegressorLoss::Huber && !(epsilon >= 0.0); }
  template <bool kLoss = true>
  [[gnu::always_inline]] Step operator()(std::size_t i, double p, double scale) const {
    const GradLoss gl = regressor_term<L>(p, y[i], epsilon);
    return {scale * gl.g, gl.loss};
  }
};

// The settings one problem trains with, whatever the estimator.
struct Schedule {
  double alpha, l1_ratio, eta0, power_t, tol;
  std::uint64_t max_iter, seed;
  Penalty penalty;
  LearningRate learning_rate;
  bool fit_intercept, shuffle, average;
};

// One problem's state between runs of epochs.
struct Trained {
  std::vector<double> w, w_avg;
  double b = 0.0, b_avg = 0.0;
  double t = 0.0;  // updates made
  double adaptive = 0.0;
  double previous = std::numeric_limits<double>::infinity();  // the last epoch's mean loss
  std::uint64_t epochs = 0;
  bool stopped = false;
  // Per row, a two-bit count of its recent steps (up by one when it steps, down
  // by one when not, within 0 … 3): where a loop branches on a row's step, it
  // branches first on whether the count is 2 or more, which is known early, so
  // that the late branch on the margin is mostly predicted (rows near or across
  // the margin tend to stay there from one epoch to the next, and a row that
  // crosses it once and back costs one misprediction rather than two).
  std::vector<unsigned char> hints;
  std::vector<double> negations;  // ClassifierTerm::negations
  // Per row, where it lies, for the loops that read a row's place rather than
  // work it out.
  std::vector<const double*> places;
};

// Rows whose features are contiguous (any distance between rows).
struct Rows {
  const double* data;
  std::size_t n, d;
  std::ptrdiff_t stride;
};

double soft_threshold(double w, double lambda) {
  const double v = std::abs(w) - lambda;
  if (v <= 0) return 0.0;
  const double out = w > 0 ? v : -v;
  return std::abs(out) < 1e-15 ? 0.0 : out;
}

// Four lanes of soft_threshold, selects in place of its branches.
inline void soft_threshold_lanes(Lanes& w, double lambda) {
  constexpr LaneMask kMagnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                                   0x7fffffffffffffffLL};
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  const Lanes v = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(w) & kMagnitude) - lambda;
  const Lanes out = w > zero ? v : -v;
  const Lanes magnitude = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(out) & kMagnitude);
  w = (v <= zero) | (magnitude < 1e-15) ? zero : out;
}

inline void load(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }
inline void store(double* p, const Lanes& v) { std::memcpy(p, &v, sizeof v); }

// w·x of one row: blocks of four features go alternately to two vector sums
// (block 0, 2, 4, … and block 1, 3, …, each in order), the two are added, then
// their lanes pairwise, then the features past the last full block in order. The
// two sums halve the chain of dependent additions that every update waits on.
// head > 0: the sum of the two vector sums.
[[gnu::always_inline]] inline void block_sums(const double* __restrict w, const double* __restrict row,
                                              std::size_t head, Lanes& both) {
  Lanes even, odd, wv, xv;
  load(wv, w);
  load(xv, row);
  even = wv * xv;
  odd = Lanes{0.0, 0.0, 0.0, 0.0};
  std::size_t j = kLaneCount;
  if (head >= 2 * kLaneCount) {
    load(wv, w + j);
    load(xv, row + j);
    odd = wv * xv;
    j += kLaneCount;
  }
  for (; j + 2 * kLaneCount <= head; j += 2 * kLaneCount) {
    load(wv, w + j);
    load(xv, row + j);
    even += wv * xv;
    load(wv, w + j + kLaneCount);
    load(xv, row + j + kLaneCount);
    odd += wv * xv;
  }
  if (j < head) {
    load(wv, w + j);
    load(xv, row + j);
    even += wv * xv;
  }
  both = even + odd;
}

[[gnu::always_inline]] inline double product(const double* __restrict w, const double* __restrict row, std::size_t head,
                                             std::size_t d) {
  double s = 0.0;
  if (head > 0) {
    Lanes both;
    block_sums(w, row, head, both);
    s = (both[0] + both[1]) + (both[2] + both[3]);
  }
  for (std::size_t j = head; j < d; ++j) s += w[j] * row[j];
  return s;
}

// The same sum in every lane: lanes 0 and 2 add (0 + 1) and (2 + 3) in either
// order, which rounds alike, so no lane waits for a broadcast of the total.
[[gnu::always_inline]] inline void product_lanes(const double* __restrict w, const double* __restrict row,
                                                 std::size_t head, std::size_t d, Lanes& sum) {
  if (head == d && head > 0) {
    Lanes both;
    block_sums(w, row, head, both);
    const Lanes pairs = both + __builtin_shuffle(both, LaneMask{1, 0, 3, 2});
    sum = pairs + __builtin_shuffle(pairs, LaneMask{2, 3, 0, 1});
    return;
  }
  const double s = product(w, row, head, d);
  sum = Lanes{s, s, s, s};
}

// Rows ahead of the current one whose cache lines (and those of their label and
// weight) are requested early: the shuffled order visits rows at random, and
// waiting for memory would otherwise dominate an epoch on data larger than the
// cache. An update takes a few tens of nanoseconds, so the requests go out some
// hundreds of nanoseconds, a memory round trip or more, before their use.
constexpr std::size_t kPrefetchAhead = 16;
constexpr std::size_t kPrefetchLines = 8;
// Rows that fit a core's own cache with room to spare stay there from one epoch
// to the next: up to this many bytes of rows, labels and row weights.
constexpr std::size_t kCachedBytes = std::size_t{256} << 10;

inline bool fits_cache(std::size_t n, std::size_t d) { return n * (d + 2) * sizeof(double) <= kCachedBytes; }

inline void prefetch_row(const double* row, std::size_t d) {
  const std::size_t lines = std::min(kPrefetchLines, (d * sizeof(double) + 63) / 64);
  const char* base = reinterpret_cast<const char*>(row);
  for (std::size_t l = 0; l < lines; ++l) __builtin_prefetch(base + 64 * l);
}

// v^power_t, through square roots for the common powers 1/2 and 1/4 (within an
// ulp of pow, at a fraction of its cost on every update).
inline double inverse_scaling_root(double v, double power_t) {
  if (power_t == 0.5) return std::sqrt(v);
  if (power_t == 0.25) return std::sqrt(std::sqrt(v));
  return std::pow(v, power_t);
}

// The learning rate of update t (t0 is the optimal schedule's offset).
[[gnu::always_inline]] inline double step_rate(LearningRate rate, double eta0, double alpha, double t0, double t,
                                               double power_t, double adaptive) {
  switch (rate) {
    case LearningRate::Constant: break;
    case LearningRate::Optimal: return 1.0 / (alpha * (t0 + t));
    case LearningRate::InverseScaling: return eta0 / inverse_scaling_root(t + 1.0, power_t);
    case LearningRate::Adaptive: return adaptive;
  }
  return eta0;
}

// The learning rates of the next rows of an epoch and their L2 shrink factors
// 1 − rate·alpha, computed ahead of the rows that use them: the row loop then
// only loads them, and where the schedule divides, four rows' divides go at once
// (each rounds as the scalar one does). Update t counts on from row to row as
// the row loop would count it, one addition at a time, so every rate is
// step_rate's for its row, bit for bit; where t is a whole number well below
// 2^53, t + k is that sum exactly, and the lanes take it without waiting for one
// another's additions.
constexpr std::size_t kRowsAhead = 64;
struct RatesAhead {
  double eta[kRowsAhead + kLaneCount];  // four-wide reads from any row's on
  double shrink[kRowsAhead + kLaneCount];  // four-wide reads from any row's on
  bool positive;  // every rate drawn up is positive and finite
};

// The rates of `count` (at most kRowsAhead) rows from update t on into eta[0 …]
// and shrink[0 …] (up to the next multiple of four), with whether every one is
// positive and finite; returns t after them.
[[gnu::always_inline]] inline double rates_ahead(double* eta_out, double* shrink_out, bool& positive_out,
                                                 std::size_t count, LearningRate rate, double eta0, double alpha,
                                                 double t0, double t, double power_t, double adaptive) {
  LaneMask positive = {-1, -1, -1, -1};
  const auto fill = [&](std::size_t k, const Lanes& tv) __attribute__((always_inline)) {
    Lanes eta = {eta0, eta0, eta0, eta0};
    switch (rate) {
      case LearningRate::Optimal: eta = 1.0 / (alpha * (t0 + tv)); break;
      case LearningRate::InverseScaling: {
        const Lanes v = tv + 1.0;
        const Lanes root = {inverse_scaling_root(v[0], power_t), inverse_scaling_root(v[1], power_t),
                            inverse_scaling_root(v[2], power_t), inverse_scaling_root(v[3], power_t)};
        eta = eta0 / root;
        break;
      }
      case LearningRate::Adaptive: eta = Lanes{adaptive, adaptive, adaptive, adaptive}; break;
      case LearningRate::Constant: break;
    }
    store(eta_out + k, eta);
    store(shrink_out + k, 1.0 - eta * alpha);
    // Lanes past the rows count here too: they can only make it false.
    positive &= (eta > 0.0) & (eta < std::numeric_limits<double>::infinity());
  };
  const auto done = [&](double after) __attribute__((always_inline)) {
    positive_out = (positive[0] & positive[1] & positive[2] & positive[3]) != 0;
    return after;
  };
  // Past the last row the lanes count on; their rates are never read.
  if (t >= 0.0 && t + static_cast<double>(count + kLaneCount) < 0x1p53 && std::trunc(t) == t) {
    // Whole numbers below 2^53 throughout, so the lanes count on by four exactly.
    Lanes tv = t + Lanes{0.0, 1.0, 2.0, 3.0};
    for (std::size_t k = 0; k < count; k += kLaneCount, tv += 4.0) fill(k, tv);
    return done(t + static_cast<double>(count));
  }
  Lanes tv{};
  for (std::size_t k = 0; k < count; k += kLaneCount) {
    const double t1 = t + 1.0, t2 = t1 + 1.0, t3 = t2 + 1.0;
    tv = Lanes{t, t1, t2, t3};
    t = t3 + 1.0;
    fill(k, tv);
  }
  // Where the last four lanes run past the rows, the first lane past them holds
  // t after the last row.
  return done(count % kLaneCount != 0 ? tv[count % kLaneCount] : t);
}

// rates_ahead in a function of its own, with the schedule chosen once: inlined
// into a row loop, its constants would be read back from the stack per row.
RUDIVIR_SGD_LOOP [[gnu::noinline]] double drawn_rates(double* eta_out, double* shrink_out, bool& positive_out,
                                                       std::size_t count, LearningRate rate, double eta0,
                                                       double alpha, double t0, double t, double power_t,
                                                       double adaptive) {
  switch (rate) {
    case LearningRate::Optimal:
      return rates_ahead(eta_out, shrink_out, positive_out, count, LearningRate::Optimal, eta0, alpha, t0, t,
                         power_t, adaptive);
    case LearningRate::InverseScaling:
      return rates_ahead(eta_out, shrink_out, positive_out, count, LearningRate::InverseScaling, eta0, alpha, t0, t,
                         power_t, adaptive);
    case LearningRate::Constant:
    case LearningRate::Adaptive: break;
  }
  return rates_ahead(eta_out, shrink_out, positive_out, count, rate, eta0, alpha, t0, t, power_t, adaptive);
}

// The row orders of a run of epochs: epoch k visits first[k·step …], n rows
// (step 0 when every epoch keeps one order).
struct EpochOrders {
  const std::size_t* first;
  std::size_t count, step;
};

// Rows of at most this many four-wide blocks keep their weights in vector
// registers through an epoch (with the features past the last full block in
// memory).
constexpr std::size_t kRegisterBlocks = 6;
// Sign steps under L2 branch on the margin in that loop from this many blocks.
constexpr std::size_t kBranchBlocks = 3;

// Weights l0 … l5 held in registers (B blocks of them) read from and written
// back to w.
template <std::size_t B>
[[gnu::always_inline]] inline void held_load(Lanes& l0, Lanes& l1, Lanes& l2, Lanes& l3, Lanes& l4, Lanes& l5,
                                             const double* w) {
  load(l0, w);
  if constexpr (B > 1) load(l1, w + 4);
  if constexpr (B > 2) load(l2, w + 8);
  if constexpr (B > 3) load(l3, w + 12);
  if constexpr (B > 4) load(l4, w + 16);
  if constexpr (B > 5) load(l5, w + 20);
}

template <std::size_t B>
[[gnu::always_inline]] inline void held_store(double* w, const Lanes& l0, const Lanes& l1, const Lanes& l2,
                                              const Lanes& l3, const Lanes& l4, const Lanes& l5) {
  store(w, l0);
  if constexpr (B > 1) store(w + 4, l1);
  if constexpr (B > 2) store(w + 8, l2);
  if constexpr (B > 3) store(w + 12, l3);
  if constexpr (B > 4) store(w + 16, l4);
  if constexpr (B > 5) store(w + 20, l5);
}

// A row's step on held weights, block by block: l - u·x, then times f where
// kShrink (the element-wise loops' order).
template <std::size_t B, bool kShrink>
[[gnu::always_inline]] inline void held_step(Lanes& l0, Lanes& l1, Lanes& l2, Lanes& l3, Lanes& l4, Lanes& l5,
                                             const double* __restrict row, const Lanes& uv,
                                             const Lanes& fv = Lanes{}) {
  const auto step = [&](Lanes& l, const double* x) __attribute__((always_inline)) {
    Lanes xv;
    load(xv, x);
    if constexpr (kShrink) {
      l = (l - uv * xv) * fv;
    } else {
      l = l - uv * xv;
    }
  };
  step(l0, row);
  if constexpr (B > 1) step(l1, row + 4);
  if constexpr (B > 2) step(l2, row + 8);
  if constexpr (B > 3) step(l3, row + 12);
  if constexpr (B > 4) step(l4, row + 16);
  if constexpr (B > 5) step(l5, row + 20);
}

// Held weights shrunk by f, a row with no step under L2.
template <std::size_t B>
[[gnu::always_inline]] inline void held_shrink(Lanes& l0, Lanes& l1, Lanes& l2, Lanes& l3, Lanes& l4, Lanes& l5,
                                               const Lanes& fv) {
  l0 *= fv;
  if constexpr (B > 1) l1 *= fv;
  if constexpr (B > 2) l2 *= fv;
  if constexpr (B > 3) l3 *= fv;
  if constexpr (B > 4) l4 *= fv;
  if constexpr (B > 5) l5 *= fv;
}

// The blocks' part of w·row as block_sums adds it, for weights l0 … l5 in
// registers (B blocks of them).
template <std::size_t B>
[[gnu::always_inline]] inline void held_block_total(const Lanes& l0, const Lanes& l1, const Lanes& l2, const Lanes& l3,
                                                    const Lanes& l4, const Lanes& l5, const double* __restrict row,
                                                    Lanes& both) {
  Lanes xv, even, odd = {0.0, 0.0, 0.0, 0.0};
  load(xv, row);
  even = l0 * xv;
  if constexpr (B > 1) {
    load(xv, row + 4);
    odd = l1 * xv;
  }
  if constexpr (B > 2) {
    load(xv, row + 8);
    even += l2 * xv;
  }
  if constexpr (B > 3) {
    load(xv, row + 12);
    odd += l3 * xv;
  }
  if constexpr (B > 4) {
    load(xv, row + 16);
    even += l4 * xv;
  }
  if constexpr (B > 5) {
    load(xv, row + 20);
    odd += l5 * xv;
  }
  both = even + odd;
}

// `count` rows (at most kRowsAhead) of sign_step_epoch, visit[0 …], with their
// rates and shrinks drawn up in rates[0 …] and shrinks[0 …], each row read from
// places[i]; the weights' blocks are held in registers from w and stored back.
// A function of its own, so that its registers are allocated for this loop
// alone. kPlain: no row weights and every rate positive and finite (so the first
// step is never zero and the second always is).
template <std::size_t B, bool Tail, bool Weighted, int Shrink, bool kCount, bool kPlain, typename Term>
RUDIVIR_SGD_LOOP [[gnu::noinline]] void sign_step_rows(const Term& outer, const double* const* __restrict places,
                                                       std::size_t d,
                                                       const std::size_t* __restrict visit, std::size_t count,
                                                       const double* __restrict rates,
                                                       const double* __restrict shrinks, const double* weights, bool l2,
                                                       bool fit_intercept, double& b_io, double* __restrict w,
                                                       unsigned char* __restrict hints, double& sum_io) {
  // The term's pointers in a local: the stores to the hints (bytes, which may
  // alias anything) would otherwise have them read again from memory per row.
  const Term term = outer;
  constexpr std::size_t head = B * kLaneCount;
  if constexpr (!Tail) d = head;
  if constexpr (!Weighted) weights = nullptr;
  if constexpr (Shrink >= 0) l2 = Shrink == 1;
  Lanes l0{}, l1{}, l2v{}, l3{}, l4{}, l5{};
  held_load<B>(l0, l1, l2v, l3, l4, l5, w);
  // The intercept in both lanes of a half vector, as the margin below adds it.
  using Half = double __attribute__((vector_size(16)));
  using HalfMask = long long __attribute__((vector_size(16)));
  Half b = {b_io, b_io};
  double sum = sum_io;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = visit[k];
    const double* __restrict row = places[i];
    const double eta = rates[k];
    const double omega = weights ? weights[i] : 1.0;
    const std::array<double, 2> two = term.steps(i, omega * eta);
    Lanes both;
    held_block_total<B>(l0, l1, l2v, l3, l4, l5, row, both);
    // (0 + 1) + (2 + 3) of the lanes, as product adds them: a swap within each
    // half, then the halves added (the pairs' sums are the same either way
    // round). The margin z = ±(b + s) is then a flip of the sign bit, in a
    // vector register (a round trip through an integer one would lengthen the
    // chain to the branch); the comparisons and the loss are moves()'. Both
    // lanes of each half carry the same values, so no lane is cleared on the
    // way.
    const Lanes pairs = both + __builtin_shuffle(both, LaneMask{1, 0, 3, 2});
    Half high;
    std::memcpy(&high, reinterpret_cast<const char*>(&pairs) + sizeof high, sizeof high);
    Half at = __builtin_shufflevector(pairs, pairs, 0, 1) + high;
    if constexpr (Tail) {
      double s = at[0];
      for (std::size_t j = head; j < d; ++j) s += w[j] * row[j];
      at = Half{s, s};
    }
    at = b + at;
    constexpr bool kHinge = std::is_same_v<Term, ClassifierTerm<ClassifierLoss::Hinge>>;
    static_assert(kHinge || std::is_same_v<Term, ClassifierTerm<ClassifierLoss::Perceptron>>);
    double loss;
    bool first;
    // A plain row's step −rate·s is the rate with the row's negation bit, and
    // its margin flipped by that bit is −z: z < 1 is −z > −1, 1 − z is 1 + (−z)
    // and z <= 0 is −z >= 0, bit for bit.
    HalfMask negation{};
    if constexpr (kPlain) {
      const double negated = term.negations[i];
      negation = reinterpret_cast<HalfMask>(Half{negated, negated});
      const double minus_z = reinterpret_cast<Half>(reinterpret_cast<HalfMask>(at) ^ negation)[0];
      if constexpr (kHinge) {
        loss = std::max(1.0 + minus_z, 0.0);
        first = minus_z > -1.0;
      } else {
        loss = std::max(minus_z, 0.0);
        first = minus_z >= 0.0;
      }
    } else {
      const double sign_of_row = term.signs[i];
      const Half sign = {sign_of_row, sign_of_row};
      constexpr long long kSign = std::numeric_limits<long long>::min();
      const HalfMask flip = reinterpret_cast<HalfMask>(sign) & HalfMask{kSign, kSign};
      const double z = reinterpret_cast<Half>(reinterpret_cast<HalfMask>(at) ^ flip)[0];
      if constexpr (kHinge) {
        loss = std::max(1.0 - z, 0.0);
        first = z < 1.0;
      } else {
        loss = std::max(-z, 0.0);
        first = z <= 0.0;
      }
    }
    const double f = shrinks[k];
    // A broadcast straight from memory (the shrinks run on past the rows).
    Lanes fv;
    load(fv, shrinks + k);
    fv = __builtin_shuffle(fv, LaneMask{0, 0, 0, 0});
    // The row's step u (not zero), or a shrink (none without a penalty).
    const auto step_by = [&](double u, const Lanes& uv) __attribute__((always_inline)) {
      // The row read again, not kept from the product, which leaves the
      // registers to the weights.
      const double* __restrict again = row;
      asm("" : "+r"(again));
      if (l2) {
        held_step<B, true>(l0, l1, l2v, l3, l4, l5, again, uv, fv);
        for (std::size_t j = head; j < d; ++j) w[j] = (w[j] - u * row[j]) * f;
      } else {
        held_step<B, false>(l0, l1, l2v, l3, l4, l5, again, uv);
        for (std::size_t j = head; j < d; ++j) w[j] -= u * row[j];
      }
    };
    const auto shrink = [&] __attribute__((always_inline)) {
      if (l2) {
        held_shrink<B>(l0, l1, l2v, l3, l4, l5, fv);
        for (std::size_t j = head; j < d; ++j) w[j] *= f;
      }
    };
    // A branch on the side of the margin, each side with its own step: the
    // intercept then follows the predicted side's step, known before the
    // margin, instead of waiting for a select on it (the empty asm on u keeps
    // the two sides from being merged into that select). It sits under a
    // branch on whether the row stepped when last seen, known as soon as the
    // row is: a misprediction there costs little, and on each of its sides the
    // late branch mostly goes one way (the empty asm statements that differ
    // keep the compiler from folding the two sides into one).
    // In a plain run the first step, −rate·s, is never zero and the second is
    // +0, which only shrinks and leaves the intercept as it is (b − +0 is b):
    // neither side tests its step, and the second leaves the intercept alone.
    // Each side also knows the row's next count without a look-up: from 2 or
    // more (kHinted) a step makes it 3 and none takes one off; below 2 a step
    // adds one and none makes it 0.
    const unsigned char hint = hints[i];
    const auto sides = [&]<bool kHinted>() __attribute__((always_inline)) {
      // b − u in both lanes, from the step's broadcast.
      const auto intercept = [&](const Lanes& uv) __attribute__((always_inline)) {
        Half low;
        std::memcpy(&low, &uv, sizeof low);
        if (fit_intercept) b -= low;
      };
      // A step u that may be zero, which only shrinks.
      const auto step_or_shrink = [&](double u) __attribute__((always_inline)) {
        const Lanes uv = {u, u, u, u};
        if (u != 0.0) {
          step_by(u, uv);
        } else {
          shrink();
        }
        intercept(uv);
      };
      if (first) {
        hints[i] = kHinted ? 3 : static_cast<unsigned char>(hint + 1);
        if constexpr (kPlain) {
          // Formed on this side alone, from the margin's negation.
          const Half rate = {rates[k], rates[k]};
          const double u = reinterpret_cast<Half>(reinterpret_cast<HalfMask>(rate) ^ negation)[0];
          const Lanes plain_step = {u, u, u, u};
          step_by(plain_step[0], plain_step);
          intercept(plain_step);
        } else {
          double u = two[0];
          asm("" : "+x"(u));
          step_or_shrink(u);
        }
      } else {
        hints[i] = kHinted ? static_cast<unsigned char>(hint - 1) : 0;
        if constexpr (kPlain) {
          shrink();
        } else {
          step_or_shrink(two[1]);
        }
      }
    };
    if (hint >= 2) {
      asm volatile("# hinted");
      sides.template operator()<true>();
    } else {
      asm volatile("# unhinted");
      sides.template operator()<false>();
    }
    if constexpr (kCount) sum += omega * loss;
  }
  held_store<B>(w, l0, l1, l2v, l3, l4, l5);
  b_io = b[0];
  sum_io = sum;
}

// One epoch of a sign step (hinge or perceptron) over rows of B full blocks and
// d - 4·B features past them, under L2 or no penalty, with the weights' blocks
// in registers throughout: the same steps in the same order as block_sums,
// product and the element-wise loops of run_epochs, so the bits are theirs. The
// block count is a constant, so no test of it sits on a row's path, and each of
// the row's blocks is loaded once for the product and the update. Rows without
// features past the blocks and without row weights (Tail, Weighted false) and
// a penalty known here (Shrink 1 for L2, 0 for none; -1 reads l2) leave their
// tests out of the loop too. A row whose step is zero takes a branch that only
// shrinks the weights (or leaves them alone): which way a row goes is as good
// as random, but a mispredicted branch costs less than every row's update
// waiting for its margin. t and b carry on to the next epoch.
//
// Returns the epoch's weighted loss sum where exact_sum is set. Otherwise the
// sum only decides whether the epoch's mean falls below tol (sum_needed; not
// at all otherwise): the losses are never negative, so the sum only grows from
// row to row, and once its mean so far is tol or more, no row after can bring
// it back below. From then on (checked every kRowsAhead rows) the rows leave
// their losses out, and the sum returned is that partial one.
template <std::size_t B, bool Tail, bool Weighted, int Shrink, typename Term>
[[gnu::always_inline]] inline double sign_step_epoch(const Term& outer, const double* const* __restrict places,
                                                     std::size_t n, std::size_t d,
                                                     const std::size_t* __restrict visit, const double* weights,
                                                     LearningRate rate, double eta0, double alpha, double t0,
                                                     double power_t, double adaptive, bool l2, bool fit_intercept,
                                                     double& t_io, double& b_io, double* __restrict w,
                                                     unsigned char* __restrict hints, bool exact_sum,
                                                     bool sum_needed, double tol) {
  static_assert(B >= 1 && B <= kRegisterBlocks);
  // The term's pointers in a local, as sign_step_rows keeps them.
  const Term term = outer;
  Lanes l0{}, l1{}, l2v{}, l3{}, l4{}, l5{};
  held_load<B>(l0, l1, l2v, l3, l4, l5, w);
  double t = t_io, b = b_io, sum = 0.0;
  std::size_t pos = 0;
  const double rows = static_cast<double>(n);
  bool counting = exact_sum || (sum_needed && !(sum / rows >= tol));
  const auto still_counting = [&] { return exact_sum || !(sum / rows >= tol); };
  if constexpr (Shrink == 0 && !Tail && !Weighted) {
    // Without a penalty a row with no step leaves the weights and the intercept
    // alone, so the margins of the next four rows are all formed from the same
    // weights, side by side, and their horizontal sums share their shuffles;
    // rows up to the first that steps are done, and the rows after it are taken
    // again from the weights it leaves. This holds the row's rounding exactly
    // where the rate is one positive finite number through the epoch (a zero
    // step is then +0, which changes no intercept, and every other step is
    // nonzero) and t counts exactly through it.
    const double eta = step_rate(rate, eta0, alpha, t0, t, power_t, adaptive);
    const bool steady = (rate == LearningRate::Constant || rate == LearningRate::Adaptive) && eta > 0.0 &&
                        eta < std::numeric_limits<double>::infinity() &&
                        t + static_cast<double>(n) < 0x1p53;
    constexpr long long kSign = std::numeric_limits<long long>::min();
    const Lanes zero = {0.0, 0.0, 0.0, 0.0};
    Lanes at_b = {b, b, b, b};
    // Groups of four rows from pos while four are left, up to end.
    const auto groups = [&]<bool kCount>(std::size_t end) __attribute__((always_inline)) {
      while (pos + 4 <= n && pos < end) {
        const std::size_t ia = visit[pos], ib = visit[pos + 1], ic = visit[pos + 2], id = visit[pos + 3];
        Lanes qa, qb, qc, qd;
        held_block_total<B>(l0, l1, l2v, l3, l4, l5, places[ia], qa);
        held_block_total<B>(l0, l1, l2v, l3, l4, l5, places[ib], qb);
        held_block_total<B>(l0, l1, l2v, l3, l4, l5, places[ic], qc);
        held_block_total<B>(l0, l1, l2v, l3, l4, l5, places[id], qd);
        // ab holds (lane 0 + lane 1) of rows a and b, then (lane 2 + lane 3) of
        // each, and cd the same of rows c and d; p is then (0 + 1) + (2 + 3) of
        // each row, as product adds them.
        const Lanes ab =
            __builtin_shuffle(qa, qb, LaneMask{0, 4, 2, 6}) + __builtin_shuffle(qa, qb, LaneMask{1, 5, 3, 7});
        const Lanes cd =
            __builtin_shuffle(qc, qd, LaneMask{0, 4, 2, 6}) + __builtin_shuffle(qc, qd, LaneMask{1, 5, 3, 7});
        const Lanes p =
            __builtin_shuffle(ab, cd, LaneMask{0, 1, 4, 5}) + __builtin_shuffle(ab, cd, LaneMask{2, 3, 6, 7});
        const Lanes signs = {term.signs[ia], term.signs[ib], term.signs[ic], term.signs[id]};
        const LaneMask flip = reinterpret_cast<LaneMask>(signs) & LaneMask{kSign, kSign, kSign, kSign};
        const Lanes z = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(p + at_b) ^ flip);
        LaneMask first;
        Lanes loss;
        if constexpr (std::is_same_v<Term, ClassifierTerm<ClassifierLoss::Hinge>>) {
          first = z < Lanes{1.0, 1.0, 1.0, 1.0};
          loss = Lanes{1.0, 1.0, 1.0, 1.0} - z;
        } else {
          first = z <= zero;
          loss = -z;
        }
        loss = loss < zero ? zero : loss;
        if ((first[0] | first[1] | first[2] | first[3]) == 0) {
          if constexpr (kCount) {
            sum += loss[0];
            sum += loss[1];
            sum += loss[2];
            sum += loss[3];
          }
          t += 4.0;
          pos += 4;
          continue;
        }
        const std::size_t m = first[0] ? 0 : (first[1] ? 1 : (first[2] ? 2 : 3));
        if constexpr (kCount)
          for (std::size_t k = 0; k <= m; ++k) sum += loss[k];
        const std::size_t i = visit[pos + m];
        const double* __restrict row = places[i];
        // The row is read again rather than kept from its product: keeping the
        // four rows for whichever steps would take more registers than there are.
        asm("" : "+r"(row));
        const double u = term.steps(i, eta)[0];
        const Lanes uv = {u, u, u, u};
        held_step<B, false>(l0, l1, l2v, l3, l4, l5, row, uv);
        if (fit_intercept) {
          b -= u;
          at_b = Lanes{b, b, b, b};
        }
        t += static_cast<double>(m + 1);
        pos += m + 1;
      }
    };
    while (steady && pos + 4 <= n) {
      if (counting) {
        groups.template operator()<true>(std::min(n, pos + kRowsAhead));
        counting = still_counting();
      } else {
        groups.template operator()<false>(n);
      }
    }
  }
  // The rows in runs of kRowsAhead, each run's rates drawn up first with the
  // weights in memory: that pass may call pow, which would take the registers.
  held_store<B>(w, l0, l1, l2v, l3, l4, l5);
  // A rate that holds through the epoch is drawn up once.
  const bool varies = rate == LearningRate::Optimal || rate == LearningRate::InverseScaling;
  RatesAhead ahead;
  if (!varies) rates_ahead(ahead.eta, ahead.shrink, ahead.positive, kRowsAhead, rate, eta0, alpha, t0, t, power_t,
                           adaptive);
  while (pos < n) {
    const std::size_t count = std::min(kRowsAhead, n - pos);
    if (varies) {
      t = drawn_rates(ahead.eta, ahead.shrink, ahead.positive, count, rate, eta0, alpha, t0, t, power_t, adaptive);
    } else {
      for (std::size_t k = 0; k < count; ++k) t += 1.0;
    }
    const auto run = [&]<bool kCount, bool kPlain>() __attribute__((always_inline)) {
      sign_step_rows<B, Tail, Weighted, Shrink, kCount, kPlain>(term, places, d, visit + pos, count, ahead.eta,
                                                                ahead.shrink, weights, l2, fit_intercept, b, w, hints,
                                                                sum);
    };
    const bool plain = !weights && ahead.positive;
    if (counting) {
      plain ? run.template operator()<true, true>() : run.template operator()<true, false>();
      counting = still_counting();
    } else {
      plain ? run.template operator()<false, true>() : run.template operator()<false, false>();
    }
    pos += count;
  }
  t_io = t;
  b_io = b;
  return sum;
}

// Returns EPOCH(B) for the row's block count B, from 1 up to kRegisterBlocks (6).
#define RUDIVIR_SGD_BY_BLOCKS(EPOCH) \
  switch (d / kLaneCount) {          \
    case 1: return EPOCH(1);         \
    case 2: return EPOCH(2);         \
    case 3: return EPOCH(3);         \
    case 4: return EPOCH(4);         \
    case 5: return EPOCH(5);         \
    default: break;                  \
  }                                  \
  return EPOCH(6)

// sign_step_epoch at the row's block count, one function per loss with the
// training loops' processor versions.
#define RUDIVIR_SGD_SIGN_EPOCH_ARGS \
  term, places, n, d, visit, weights, rate, eta0, alpha, t0, power_t, adaptive, l2, fit_intercept, t, b, w, \
      hints, exact_sum, sum_needed, tol
#define RUDIVIR_SGD_SIGN_EPOCH(B)                                                      \
  (tail || weights ? sign_step_epoch<B, true, true, -1>(RUDIVIR_SGD_SIGN_EPOCH_ARGS) \
   : l2            ? sign_step_epoch<B, false, false, 1>(RUDIVIR_SGD_SIGN_EPOCH_ARGS) \
                   : sign_step_epoch<B, false, false, 0>(RUDIVIR_SGD_SIGN_EPOCH_ARGS))
#define RUDIVIR_SGD_SIGN_EPOCH_OF(TERM)                                                                              \
  RUDIVIR_SGD_LOOP [[gnu::noinline]] double sign_step_epoch_of(                                                      \
      const TERM& term, const double* const* places, std::size_t n, std::size_t d, const std::size_t* visit,         \
      const double* weights, LearningRate rate, double eta0, double alpha, double t0, double power_t,               \
      double adaptive, bool l2, bool fit_intercept, double& t, double& b, double* w, unsigned char* hints,           \
      bool exact_sum, bool sum_needed, double tol) {                                                                 \
    const bool tail = d % kLaneCount != 0;                                                                           \
    RUDIVIR_SGD_BY_BLOCKS(RUDIVIR_SGD_SIGN_EPOCH);                                                                   \
  }
RUDIVIR_SGD_SIGN_EPOCH_OF(ClassifierTerm<ClassifierLoss::Hinge>)
RUDIVIR_SGD_SIGN_EPOCH_OF(ClassifierTerm<ClassifierLoss::Perceptron>)
#undef RUDIVIR_SGD_SIGN_EPOCH_OF
#undef RUDIVIR_SGD_SIGN_EPOCH
#undef RUDIVIR_SGD_SIGN_EPOCH_ARGS

// One epoch of any other step (the smooth losses and the regressors') over rows of B full
// blocks and d - 4·B features past them (Tail), under L2 or no penalty, with the
// weights' blocks in registers throughout: the same steps in the same order as
// block_sums, product and the element-wise loops of run_epochs, so the bits are
// theirs. The block count is a constant, so no test of it sits on a row's path
// and each block's weights stay in one register from one row to the next.
// t and b carry on to the next epoch; the sum returned is as sign_step_epoch's.
template <std::size_t B, bool Tail, typename Term>
[[gnu::always_inline]] inline double held_step_epoch(const Term& term, const double* __restrict data,
                                                     std::ptrdiff_t stride, std::size_t n, std::size_t d,
                                                     const std::size_t* __restrict visit, const double* weights,
                                                     LearningRate rate, double eta0, double alpha, double t0,
                                                     double power_t, double adaptive, bool l2, bool fit_intercept,
                                                     double& t_io, double& b_io, double* __restrict w,
                                                     bool exact_sum, bool sum_needed, double tol) {
  static_assert(B >= 1 && B <= kRegisterBlocks);
  constexpr std::size_t head = B * kLaneCount;
  if constexpr (!Tail) d = head;
  Lanes l0{}, l1{}, l2v{}, l3{}, l4{}, l5{};
  held_load<B>(l0, l1, l2v, l3, l4, l5, w);
  double t = t_io, b = b_io, sum = 0.0;
  const double rows = static_cast<double>(n);
  bool counting = exact_sum || (sum_needed && !(sum / rows >= tol));
  std::size_t pos = 0;
  const auto run = [&]<bool kCount>(std::size_t end) __attribute__((always_inline)) {
    for (; pos < end; ++pos) {
      const std::size_t i = visit[pos];
      const double* __restrict row = data + static_cast<std::ptrdiff_t>(i) * stride;
      const double eta = step_rate(rate, eta0, alpha, t0, t, power_t, adaptive);
      const double omega = weights ? weights[i] : 1.0;
      Lanes both;
      held_block_total<B>(l0, l1, l2v, l3, l4, l5, row, both);
      double s = (both[0] + both[1]) + (both[2] + both[3]);
      for (std::size_t j = head; j < d; ++j) s += w[j] * row[j];
      const Step step = term.template operator()<kCount>(i, b + s, omega * eta);
      const double u = step.u, loss = step.loss;
      // Which way a row goes is as good as random, but a mispredicted branch
      // costs less than every row waiting for the step: the weights of the next
      // row's product are known early on the usual path (no step) either way.
      if (l2) {
        const double f = 1.0 - eta * alpha;
        const Lanes fv = {f, f, f, f};
        if (u != 0.0) {
          const Lanes uv = {u, u, u, u};
          held_step<B, true>(l0, l1, l2v, l3, l4, l5, row, uv, fv);
          for (std::size_t j = head; j < d; ++j) w[j] = (w[j] - u * row[j]) * f;
        } else {
          held_shrink<B>(l0, l1, l2v, l3, l4, l5, fv);
          for (std::size_t j = head; j < d; ++j) w[j] *= f;
        }
      } else if (u != 0.0) {
        const Lanes uv = {u, u, u, u};
        held_step<B, false>(l0, l1, l2v, l3, l4, l5, row, uv);
        for (std::size_t j = head; j < d; ++j) w[j] -= u * row[j];
      }
      t += 1.0;
      if (fit_intercept) b -= u;
      if constexpr (kCount) sum += omega * loss;
    }
  };
  while (pos < n) {
    if (counting) {
      run.template operator()<true>(std::min(n, pos + kRowsAhead));
      counting = exact_sum || !(sum / rows >= tol);
    } else {
      run.template operator()<false>(n);
    }
  }
  held_store<B>(w, l0, l1, l2v, l3, l4, l5);
  t_io = t;
  b_io = b;
  return sum;
}

// held_step_epoch at the row's block count, one function per loss with the
// training loops' processor versions: on its own, the epoch keeps every block
// of weights in a register rather than on the stack.
#define RUDIVIR_SGD_HELD_EPOCH(B)                                                                                  \
  (tail ? held_step_epoch<B, true>(term, data, stride, n, d, visit, weights, rate, eta0, alpha, t0, power_t,       \
                                   adaptive, l2, fit_intercept, t, b, w, exact_sum, sum_needed, tol)               \
        : held_step_epoch<B, false>(term, data, stride, n, d, visit, weights, rate, eta0, alpha, t0, power_t,      \
                                    adaptive, l2, fit_intercept, t, b, w, exact_sum, sum_needed, tol))
#define RUDIVIR_SGD_HELD_EPOCH_OF(TERM)                                                                              \
  RUDIVIR_SGD_LOOP [[gnu::noinline]] double held_step_epoch_of(                                                      \
      const TERM& term, const double* data, std::ptrdiff_t stride, std::size_t n, std::size_t d,                     \
      const std::size_t* visit, const double* weights, LearningRate rate, double eta0, double alpha, double t0,      \
      double power_t, double adaptive, bool l2, bool fit_intercept, double& t, double& b, double* w,                 \
      bool exact_sum, bool sum_needed, double tol) {                                                                 \
    const bool tail = d % kLaneCount != 0;                                                                           \
    RUDIVIR_SGD_BY_BLOCKS(RUDIVIR_SGD_HELD_EPOCH);                                                                   \
  }
RUDIVIR_SGD_HELD_EPOCH_OF(RegressorTerm<RegressorLoss::SquaredError>)
RUDIVIR_SGD_HELD_EPOCH_OF(RegressorTerm<RegressorLoss::Huber>)
RUDIVIR_SGD_HELD_EPOCH_OF(RegressorTerm<RegressorLoss::EpsilonInsensitive>)
RUDIVIR_SGD_HELD_EPOCH_OF(ClassifierTerm<ClassifierLoss::LogLoss>)
RUDIVIR_SGD_HELD_EPOCH_OF(ClassifierTerm<ClassifierLoss::ModifiedHuber>)
RUDIVIR_SGD_HELD_EPOCH_OF(ClassifierTerm<ClassifierLoss::SquaredHinge>)
#undef RUDIVIR_SGD_HELD_EPOCH_OF
#undef RUDIVIR_SGD_HELD_EPOCH
#undef RUDIVIR_SGD_BY_BLOCKS

// Epochs of one binary problem or of the regression, continuing from `out`,
// until the orders run out or a stop rule fires; term(i, p, scale) gives row i's
// step and loss at the prediction p. The weights are walked four at a time, and
// every element-wise update rounds as its scalar form does.
template <typename Term>
[[gnu::always_inline]] inline void run_epochs(const Schedule& c, const Rows& x, const double* weights, const Term& term,
                                              const EpochOrders& orders, Trained& out) {
  // Every setting in a local: the loop stores through the weight pointer, and
  // fields reached through a reference would be read back from memory per row.
  const std::size_t n = x.n, d = x.d, head = d - d % kLaneCount;
  const double alpha = c.alpha, l1_ratio = c.l1_ratio, eta0 = c.eta0, power_t = c.power_t, tol = c.tol;
  const Penalty penalty = c.penalty;
  const LearningRate rate = c.learning_rate;
  const bool fit_intercept = c.fit_intercept, average = c.average;
  // Steps of sign or zero under L2 take the blended update: every row writes
  // every weight there. Without a penalty a row with no step writes nothing and
  // the next product need not wait, which a blend would undo.
  const bool blend = Term::kSignStep && penalty == Penalty::L2;
  const double* const data = x.data;
  const std::ptrdiff_t stride = x.stride;
  double adaptive = out.adaptive, previous = out.previous;
  double t = out.t, b = out.b, b_avg = out.b_avg;
  const double t0 = rate == LearningRate::Optimal ? 1.0 / (alpha * eta0) : 0.0;
  double* __restrict w = out.w.data();
  double* __restrict avg = out.w_avg.data();
  std::uint64_t epochs = out.epochs;
  bool stopped = false;
  // Narrow rows under L2 or no penalty (and no averages) that fit the cache
  // train with their weights in registers. Rows that do not are requested ahead
  // of their use, which the loop below leaves out: their bookkeeping would take
  // registers it needs. Below three blocks a blend of the two outcomes of a sign
  // step costs less than the branch the loop takes in its place.
  const bool in_registers = head >= kLaneCount && head <= kRegisterBlocks * kLaneCount && !average &&
                            (penalty == Penalty::L2 || penalty == Penalty::None) && fits_cache(n, d) &&
                            !(blend && head < kBranchBlocks * kLaneCount);
  if (Term::kSignStep && in_registers && out.hints.size() != n) out.hints.assign(n, 0);
  Term held_term = term;
  if constexpr (Term::kSignStep) {
    if (in_registers) {
      if (out.negations.size() != n) {
        out.negations.resize(n);
        for (std::size_t i = 0; i < n; ++i) out.negations[i] = term.signs[i] > 0 ? -0.0 : 0.0;
      }
      held_term.negations = out.negations.data();
      if (out.places.size() != n || (n > 0 && out.places[0] != data)) {
        out.places.resize(n);
        for (std::size_t i = 0; i < n; ++i) out.places[i] = data + static_cast<std::ptrdiff_t>(i) * stride;
      }
    }
  }
  // Only the adaptive schedule reads an epoch's mean loss itself, beyond whether
  // it falls below tol (which the first epoch's never stops); row weights may
  // be negative, and their losses with them, as may Huber's under a negative
  // epsilon.
  const bool exact_sum = rate == LearningRate::Adaptive || weights != nullptr || term.signed_loss();
  for (std::size_t k = 0; k < orders.count; ++k) {
    const std::size_t* const visit = orders.first + k * orders.step;
    const std::uint64_t epoch = epochs;
    double sum = 0.0;
    if constexpr (Term::kSignStep) {
      if (in_registers)
        sum = sign_step_epoch_of(held_term, out.places.data(), n, d, visit, weights, rate, eta0, alpha, t0, power_t,
                                 adaptive, penalty == Penalty::L2, fit_intercept, t, b, w, out.hints.data(), exact_sum,
                                 epoch >= 1, tol);
    }
    // Other steps, at the row's block count.
    if constexpr (!Term::kSignStep) {
      if (in_registers)
        sum = held_step_epoch_of(term, data, stride, n, d, visit, weights, rate, eta0, alpha, t0, power_t, adaptive,
                                 penalty == Penalty::L2, fit_intercept, t, b, w, exact_sum, epoch >= 1, tol);
    }
    for (std::size_t pos = 0; pos < (in_registers ? 0 : n); ++pos) {
      if (pos + kPrefetchAhead < n) {
        const std::size_t ahead = visit[pos + kPrefetchAhead];
        prefetch_row(data + static_cast<std::ptrdiff_t>(ahead) * stride, d);
        term.prefetch(ahead);
        if (weights) __builtin_prefetch(weights + ahead);
      }
      const std::size_t i = visit[pos];
      const double* __restrict row = data + static_cast<std::ptrdiff_t>(i) * stride;
      const double eta = step_rate(rate, eta0, alpha, t0, t, power_t, adaptive);
      const double omega = weights ? weights[i] : 1.0;
      double u, loss;
      if (blend) {
        if constexpr (Term::kSignStep) {
          // Both candidate weight vectors are formed while the product is on
          // its way, each exactly as the step would form it, and the margin
          // only picks one: the chain from one row's product to the next is
          // the product, the comparison and a blend.
          const std::array<double, 2> two = term.steps(i, omega * eta);
          Lanes p;
          product_lanes(w, row, head, d, p);
          LaneMask first;
          term.moves(i, b + p, first, loss);
          const Lanes moved = {two[0], two[0], two[0], two[0]}, still = {two[1], two[1], two[1], two[1]};
          const LaneMask move_m = moved != 0.0, move_s = still != 0.0;
          const double f = 1.0 - eta * alpha;
          const Lanes fv = {f, f, f, f};
          const auto candidates = [&](Lanes& wv, const Lanes& xv) {
            const Lanes a = (move_m ? wv - moved * xv : wv) * fv, s = (move_s ? wv - still * xv : wv) * fv;
            wv = first ? a : s;
          };
          for (std::size_t j = 0; j < head; j += kLaneCount) {
            Lanes wv, xv;
            load(wv, w + j);
            load(xv, row + j);
            candidates(wv, xv);
            store(w + j, wv);
          }
          for (std::size_t j = head; j < d; ++j) {
            Lanes wv = {w[j], 0.0, 0.0, 0.0};
            candidates(wv, Lanes{row[j], 0.0, 0.0, 0.0});
            w[j] = wv[0];
          }
          const Lanes step = first ? moved : still;
          u = step[0];
        }
      } else {
        const double p = b + product(w, row, head, d);
        const Step step = term(i, p, omega * eta);
        u = step.u;
        loss = step.loss;
        if (penalty == Penalty::L2) {
          // The step and the shrink in one pass, the same two roundings per weight
          // as two passes. A row with no gradient only shrinks, chosen by a select:
          // both kinds of row touch every weight, so a branch would save nothing.
          const double f = 1.0 - eta * alpha;
          const Lanes steps = {u, u, u, u};
          const LaneMask take = steps != 0.0;
          for (std::size_t j = 0; j < head; j += kLaneCount) {
            Lanes wv, xv;
            load(wv, w + j);
            load(xv, row + j);
            const Lanes stepped = wv - steps * xv;
            store(w + j, (take ? stepped : wv) * f);
          }
          for (std::size_t j = head; j < d; ++j) w[j] = u != 0.0 ? (w[j] - u * row[j]) * f : w[j] * f;
        } else if (u != 0.0) {
          // Without the shrink a row with no gradient leaves the weights alone, and
          // the next row's product need not wait for them.
          for (std::size_t j = 0; j < head; j += kLaneCount) {
            Lanes wv, xv;
            load(wv, w + j);
            load(xv, row + j);
            store(w + j, wv - u * xv);
          }
          for (std::size_t j = head; j < d; ++j) w[j] -= u * row[j];
        }
        if (penalty == Penalty::L1 || penalty == Penalty::ElasticNet) {
          const bool elastic = penalty == Penalty::ElasticNet;
          const double f = elastic ? 1.0 - eta * alpha * (1.0 - l1_ratio) : 1.0;
          const double lambda = elastic ? eta * alpha * l1_ratio : eta * alpha;
          for (std::size_t j = 0; j < head; j += kLaneCount) {
            Lanes wv;
            load(wv, w + j);
            if (elastic) wv *= f;
            soft_threshold_lanes(wv, lambda);
            store(w + j, wv);
          }
          for (std::size_t j = head; j < d; ++j) w[j] = soft_threshold(elastic ? w[j] * f : w[j], lambda);
        }
      }
      t += 1.0;
      if (fit_intercept) b -= u;
      if (average) {
        for (std::size_t j = 0; j < head; j += kLaneCount) {
          Lanes wv, av;
          load(wv, w + j);
          load(av, avg + j);
          store(avg + j, av + (wv - av) / t);
        }
        for (std::size_t j = head; j < d; ++j) avg[j] += (w[j] - avg[j]) / t;
        b_avg += (b - b_avg) / t;
      }
      sum += omega * loss;
    }
    epochs = epoch + 1;
    const double mean = sum / static_cast<double>(n);
    if (rate == LearningRate::Adaptive && mean > previous - tol) {
      adaptive *= 0.5;
      if (adaptive < 1e-15) {
        stopped = true;
        break;
      }
    }
    previous = mean;
    if (epoch >= 1 && mean < tol) {
      stopped = true;
      break;
    }
  }
  out.adaptive = adaptive;
  out.previous = previous;
  out.t = t;
  out.b = b;
  out.b_avg = b_avg;
  out.epochs = epochs;
  out.stopped = stopped;
}

// The loss chosen once per problem, each with its own copy of the loop; on AVX2
// hardware the loops run on its four-wide registers, on AVX-512 hardware with
// its larger register file.
RUDIVIR_SGD_LOOP void train_classifier(const Schedule& c, const Rows& x, const double* weights, ClassifierLoss loss,
                                          const double* signs, const EpochOrders& orders, Trained& out) {
  switch (loss) {
    case ClassifierLoss::Hinge: return run_epochs(c, x, weights, ClassifierTerm<ClassifierLoss::Hinge>{signs}, orders, out);
    case ClassifierLoss::LogLoss: return run_epochs(c, x, weights, ClassifierTerm<ClassifierLoss::LogLoss>{signs}, orders, out);
    case ClassifierLoss::ModifiedHuber:
      return run_epochs(c, x, weights, ClassifierTerm<ClassifierLoss::ModifiedHuber>{signs}, orders, out);
    case ClassifierLoss::SquaredHinge:
      return run_epochs(c, x, weights, ClassifierTerm<ClassifierLoss::SquaredHinge>{signs}, orders, out);
    case ClassifierLoss::Perceptron: break;
  }
  run_epochs(c, x, weights, ClassifierTerm<ClassifierLoss::Perceptron>{signs}, orders, out);
}

RUDIVIR_SGD_LOOP void train_regressor(const Schedule& c, const Rows& x, const double* weights, RegressorLoss loss,
                                         const double* y, double epsilon, const EpochOrders& orders,
                                         Trained& out) {
  switch (loss) {
    case RegressorLoss::SquaredError:
      return run_epochs(c, x, weights, RegressorTerm<RegressorLoss::SquaredError>{y, epsilon}, orders, out);
    case RegressorLoss::Huber: return run_epochs(c, x, weights, RegressorTerm<RegressorLoss::Huber>{y, epsilon}, orders, out);
    case RegressorLoss::EpsilonInsensitive: break;
  }
  run_epochs(c, x, weights, RegressorTerm<RegressorLoss::EpsilonInsensitive>{y, epsilon}, orders, out);
}

// Rows of row orders drawn ahead of the epochs that use them: enough epochs per
// run that handing the next runs' shuffles to other threads, and waiting for
// them, costs little beside training on this one. Few enough that the orders
// stay in cache between the stages and fresh memory (whose pages the kernel
// maps at first touch, slowly on a virtual machine) stays small.
constexpr std::size_t kRowsPerRun = 65536;
constexpr std::size_t kMostEpochsPerRun = 16;

using OrderBank = std::vector<std::size_t, UninitializedAllocator<std::size_t>>;
using PlaceBank = std::vector<std::uint32_t, UninitializedAllocator<std::uint32_t>>;

// Trains one problem over all its epochs: epochs(orders, state) runs a batch of
// them. The shuffled orders follow one another as the in-place shuffle of a
// single order from one generator would give them, and the next run's are made
// while the current run trains. Rows that fit the cache train about as fast as
// one thread shuffles, so there a shuffle is split into its draws (the place
// each swap takes, from one generator in turn) and its swaps, on two threads as
// a pipeline: while one run trains, the next run's draws are swapped into its
// orders and the run after that is drawn. Other rows train slower than one
// thread shuffles, which makes the next run's orders whole. The tasks read and
// write disjoint memory, each stage keeps its own state (the generator, the
// running order) and takes its runs in turn, so the result is the same at any
// thread count. The runs start at one epoch, so the first shuffles, made before
// any training, are few, and grow by one: the drawing stage works on the run
// two ahead of the one in training, and drawing an epoch takes nearly as long
// as training one, so runs that doubled would keep the training waiting for
// the draws until they stopped growing.
template <typename Epochs>
Trained train(const Schedule& c, std::size_t n, std::size_t d, std::size_t alongside, Epochs&& epochs) {
  Trained state;
  state.w.assign(d, 0.0);
  if (c.average) state.w_avg.assign(d, 0.0);
  state.adaptive = c.eta0;
  if (c.max_iter == 0) return state;
  std::vector<std::size_t> running(n);
  std::iota(running.begin(), running.end(), std::size_t{0});
  if (!c.shuffle) {
    epochs(EpochOrders{running.data(), static_cast<std::size_t>(std::min<std::uint64_t>(c.max_iter, SIZE_MAX)), 0},
           state);
    return state;
  }
  ChaChaRng rng = ChaChaRng::from_seed(c.seed, 8);
  const std::size_t per_run = std::clamp<std::size_t>(kRowsPerRun / std::max<std::size_t>(n, 1), 1, kMostEpochsPerRun);
  // No run holds more epochs than the fit may train, and a run reads only orders
  // drawn for it: the banks start unwritten, so a fit that stops early (or trains
  // few epochs) never zeroes, nor has the kernel map, memory it would not use.
  const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(per_run, c.max_iter));
  OrderBank banks[2] = {OrderBank(most * n), OrderBank(most * n)};
  // An order of more than 2^32 rows draws its first places 64 bits wide; its
  // shuffles stay whole too.
  const bool split = fits_cache(n, d) && n <= 0xFFFFFFFFULL;
  const std::size_t swaps = split && n > 1 ? n - 1 : 0;
  PlaceBank places[2] = {PlaceBank(split ? most * swaps : 0), PlaceBank(split ? most * swaps : 0)};
  const auto draw = [&](PlaceBank& to, std::size_t count) {
    if (split)
      for (std::size_t k = 0; k < count; ++k)
        draws_below_descending(rng, static_cast<std::uint32_t>(n), swaps, to.data() + k * swaps);
  };
  const auto apply = [&](const PlaceBank& from, OrderBank& to, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      if (split) {
        const std::uint32_t* const place = from.data() + k * swaps;
        for (std::size_t s = 0; s < swaps; ++s) std::swap(running[n - 1 - s], running[place[s]]);
      } else {
        shuffle_in_place(running, rng);
      }
      std::copy(running.begin(), running.end(), to.begin() + static_cast<std::ptrdiff_t>(k * n));
    }
  };
  // Run j trains from banks[j % 2], drawn into places[j % 2].
  std::uint64_t left = c.max_iter;
  const auto next_size = [&](std::size_t previous) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(std::min(previous + 1, per_run), left));
    left -= size;
    return size;
  };
  std::size_t current = 1, bank = 0;
  left -= current;
  draw(places[0], current);
  apply(places[0], banks[0], current);
  std::size_t next = next_size(current);
  draw(places[1], next);
  if (next == 0) {
    epochs(EpochOrders{banks[0].data(), current, n}, state);
    return state;
  }
  // The stages of a run as the shares of a round of a team that stays through
  // the runs (a smaller team takes several stages a share, in turn), where
  // every problem trained alongside (`alongside` of them, this one included)
  // can have one: a member holds its thread between runs, which other problems'
  // stages would otherwise take. Else each run hands its stages to the pool.
  const std::size_t stages = split ? 3 : 2;
  const auto stage = [&](std::size_t which, const EpochOrders& orders, std::size_t after) {
    if (which == 0) {
      epochs(orders, state);
    } else if (which == 1) {
      apply(places[bank ^ 1], banks[bank ^ 1], next);
    } else {
      draw(places[bank], after);
    }
  };
  // The runs in turn, each run's stages handed out by hand_out(run_stage).
  const auto run_all = [&](auto&& hand_out) {
    for (;;) {
      const EpochOrders orders{banks[bank].data(), current, n};
      if (next == 0) {
        epochs(orders, state);
        return;
      }
      const std::size_t after = next_size(next);
      hand_out([&](std::size_t which) { stage(which, orders, after); });
      if (state.stopped) return;
      bank ^= 1;
      current = next;
      next = after;
    }
  };
  if (alongside * stages > parallel::thread_count()) {
    run_all([&](auto&& run_stage) { parallel::for_each(stages, run_stage); });
  } else {
    parallel::with_team(stages, [&](parallel::Team& team) {
      run_all([&](auto&& run_stage) {
        team.run([&](std::size_t share) {
          for (std::size_t which = share; which < stages; which += team.size()) run_stage(which);
        });
      });
    });
  }
  return state;
}

// X's rows as the loops read them: in place when each row's features are
// contiguous and the loops' four-wide loads of them stay within cache lines,
// else from a row-major copy made once for the whole fit. A row of a
// column-major matrix would spread over as many cache lines as it has features;
// rows off a 32-byte boundary (numpy's arrays are aligned to 16 bytes) split a
// line with every other load, which costs a tenth of an epoch's time, so the
// copy, on a line boundary, pays for itself unless X is large.
Rows contiguous_rows(MatrixView x, std::vector<double>& copy) {
  constexpr std::size_t kLine = 64;
  constexpr std::size_t kAlignedCopyUpTo = std::size_t{64} << 20;  // bytes
  const bool contiguous = x.col_stride == 1 || x.cols <= 1;
  if (contiguous) {
    const bool aligned = reinterpret_cast<std::uintptr_t>(x.data) % 32 == 0 &&
                         static_cast<std::size_t>(x.row_stride) * sizeof(double) % 32 == 0;
    // Copied rows of a width that is no multiple of four would be off a boundary too.
    const bool copy_helps = x.cols % kLaneCount == 0 && x.rows * x.cols * sizeof(double) <= kAlignedCopyUpTo;
    if (aligned || !copy_helps) return {x.data, x.rows, x.cols, x.row_stride};
  }
  copy.resize(x.rows * x.cols + kLine / sizeof(double));
  const auto at = reinterpret_cast<std::uintptr_t>(copy.data());
  double* out = copy.data() + (kLine - at % kLine) % kLine / sizeof(double);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j) out[i * x.cols + j] = x(i, j);
  return {out, x.rows, x.cols, static_cast<std::ptrdiff_t>(x.cols)};
}

std::expected<void, MlError> check_schedule(const Schedule& c) {
  // 1 / (alpha·(t0 + t)) needs a positive alpha.
  if (c.learning_rate == LearningRate::Optimal && !(c.alpha > 0))
    return std::unexpected(MlError::invalid_parameter("alpha", "must be > 0"));
  return {};
}

}  // namespace

SGDClassifier classifier_of(const Perceptron& p) {
  SGDClassifier c;
  c.alpha = 0.0;
  c.l1_ratio = 0.0;
  c.max_iter = p.max_iter;
  c.tol = p.tol;
  c.eta0 = p.eta0;
  c.power_t = 0.5;
  c.seed = p.seed;
  c.epsilon = 0.0;
  c.loss = ClassifierLoss::Perceptron;
  c.penalty = Penalty::None;
  c.learning_rate = LearningRate::Constant;
  c.fit_intercept = p.fit_intercept;
  c.shuffle = p.shuffle;
  c.average = false;
  return c;
}

std::expected<FittedSGDClassifier, MlError> fit(const SGDClassifier& config, MatrixView x, VectorView y,
                                                const FitOptions& options) {
  if (auto ok = check_xy(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const Schedule schedule{config.alpha,  config.l1_ratio,      config.eta0,          config.power_t,
                          config.tol,    config.max_iter,      config.seed,          config.penalty,
                          config.learning_rate, config.fit_intercept, config.shuffle, config.average};
  if (auto ok = check_schedule(schedule); !ok) return std::unexpected(std::move(ok.error()));
  FittedSGDClassifier model;
  model.classes = distinct_classes(y);
  if (model.classes.size() < 2) return std::unexpected(MlError::invalid_input("y must contain at least 2 classes"));
  if (auto ok = check_sample_weight(options, x.rows, false); !ok) return std::unexpected(std::move(ok.error()));
  const std::optional<std::vector<double>> weights = row_weights(options, y);
  const std::size_t k = model.classes.size(), problems = k == 2 ? 1 : k, d = x.cols;
  model.coef = Matrix(problems, d);
  model.intercept.assign(problems, 0.0);
  if (config.average) {
    model.averaged_coef = Matrix(problems, d);
    model.averaged_intercept = std::vector<double>(problems, 0.0);
  }
  std::vector<double> copy;
  const Rows rows = contiguous_rows(x, copy);
  const double* row_weight = weights ? weights->data() : nullptr;
  // The binary problems share nothing but the rows, so they train side by side,
  // each exactly as it would alone.
  const std::vector<Trained> trained = parallel::map<Trained>(problems, [&](std::size_t r) {
    const double positive = k == 2 ? model.classes[1] : model.classes[r];
    std::vector<double> signs(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) signs[i] = std::abs(y[i] - positive) < 1e-15 ? 1.0 : -1.0;
    return train(schedule, rows.n, rows.d, problems, [&](const EpochOrders& orders, Trained& state) {
      train_classifier(schedule, rows, row_weight, config.loss, signs.data(), orders, state);
    });
  });
  for (std::size_t r = 0; r < problems; ++r) {
    std::copy(trained[r].w.begin(), trained[r].w.end(), model.coef.data.begin() + static_cast<std::ptrdiff_t>(r * d));
    model.intercept[r] = trained[r].b;
    if (config.average) {
      std::copy(trained[r].w_avg.begin(), trained[r].w_avg.end(),
                model.averaged_coef->data.begin() + static_cast<std::ptrdiff_t>(r * d));
      (*model.averaged_intercept)[r] = trained[r].b_avg;
    }
    model.n_iter = std::max(model.n_iter, trained[r].epochs);
  }
  model.n_features = d;
  model.loss = config.loss;
  model.average = config.average;
  return model;
}

std::expected<FittedSGDClassifier, MlError> fit(const Perceptron& config, MatrixView x, VectorView y,
                                                const FitOptions& options) {
  return fit(classifier_of(config), x, y, options);
}

static std::expected<FittedSGDRegressor, MlError> fit_coefficients(const SGDRegressor& config, MatrixView x, VectorView y,
                                               const FitOptions& options) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const Schedule schedule{config.alpha,  config.l1_ratio,      config.eta0,          config.power_t,
                          config.tol,    config.max_iter,      config.seed,          config.penalty,
                          config.learning_rate, config.fit_intercept, config.shuffle, false};
  if (auto ok = check_schedule(schedule); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_sample_weight(options, x.rows, false); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<double>* weights = options.sample_weight ? &*options.sample_weight : nullptr;
  std::vector<double> copy;
  const Rows rows = contiguous_rows(x, copy);
  std::vector<double> strided_y;
  if (y.stride != 1) {
    strided_y.resize(y.size);
    for (std::size_t i = 0; i < y.size; ++i) strided_y[i] = y[i];
  }
  const double* targets = y.stride != 1 ? strided_y.data() : y.data;
  const Trained trained = train(schedule, rows.n, rows.d, 1, [&](const EpochOrders& orders, Trained& state) {
    train_regressor(schedule, rows, weights ? weights->data() : nullptr, config.loss, targets, config.epsilon, orders,
                    state);
  });
  FittedSGDRegressor model;
  model.coef = trained.w;
  model.intercept = trained.b;
  model.n_features = x.cols;
  model.n_iter = trained.epochs;
  model.epsilon = config.epsilon;
  model.loss = config.loss;
  return model;
}

std::expected<FittedSGDRegressor, MlError> fit(const SGDRegressor& config, MatrixView x, VectorView y,
                                               const FitOptions& options) {
  return with_finite_coefficients(fit_coefficients(config, x, y, options), "lower alpha or scale the features or the target");
}

std::expected<Matrix, MlError> FittedSGDClassifier::decision_function(MatrixView x) const {
  if (auto ok = check_width(x, n_features); !ok) return std::unexpected(std::move(ok.error()));
  if (average && averaged_coef && averaged_intercept) return linear_scores(x, *averaged_coef, *averaged_intercept);
  return linear_scores(x, coef, intercept);
}

std::expected<std::vector<double>, MlError> FittedSGDClassifier::predict(MatrixView x) const {
  if (auto ok = check_width(x, n_features); !ok) return std::unexpected(std::move(ok.error()));
  if (average && averaged_coef && averaged_intercept) return linear_labels(x, *averaged_coef, *averaged_intercept, classes);
  return linear_labels(x, coef, intercept, classes);
}

std::expected<std::vector<double>, MlError> FittedSGDRegressor::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

}  // namespace rudivir::ml
