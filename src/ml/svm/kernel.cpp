/*
 * Computes kernel values between a row and a set of samples, and the weighted sums of them that
 * predictions are built from. SampleColumns stores the samples in panels of kPanel, feature by
 * feature, so that panel_sums can advance a whole panel of sums at once. evaluate_samples runs
 * block by block: feature_sums leaves dot products or RBF exponents in the output, then the
 * exponential or finish turns them into kernel values in place. evaluate_all, kernel_block and
 * expand_kernel split that work over the pool, each task writing its own part of the result. The
 * single-pair evaluate does the same arithmetic in the same order, so a change to one path has to
 * be made in the other.
 */
#include "ml/svm/kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_exp.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml {

// Names match exactly, case included; other text, the empty string too, comes back as an error
// that quotes it.
std::expected<Kernel, std::string> parse_svm_kernel(std::string_view text) {
  if (text == "linear") return Kernel::Linear;
  if (text == "rbf") return Kernel::Rbf;
  if (text == "poly") return Kernel::Poly;
  if (text == "sigmoid") return Kernel::Sigmoid;
  std::string message = "unknown kernel: '";
  message.append(text);
  message += "' \u2014 use rbf, linear, poly, sigmoid";
  return std::unexpected(std::move(message));
}

std::string_view kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::Linear: return "linear";
    case Kernel::Rbf: return "rbf";
    case Kernel::Poly: return "poly";
    case Kernel::Sigmoid: return "sigmoid";
  }
  // Reached only by a value outside the enumerators.
  return "rbf";
}

namespace {

// Square-and-multiply on the bits of |degree|; a negative degree gives the
// reciprocal, degree 0 gives 1.
double integer_power(double base, std::int64_t degree) {
  // The magnitude is taken in unsigned arithmetic because negating INT64_MIN as a signed value
  // would overflow.
  std::uint64_t e = degree < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(degree) : static_cast<std::uint64_t>(degree);
  double result = 1.0;
  while (e != 0) {
    // For degree 5 (binary 101) the result takes base, skips base², then takes base⁴, which gives
    // base⁵.
    if (e & 1u) result *= base;
    e >>= 1;
    if (e != 0) base *= base;
  }
  return degree < 0 ? 1.0 / result : result;
}

}  // namespace

// Turns a finished dot product into the kernel value. RBF needs a squared distance instead, so
// callers handle it before coming here and its case merely hands the argument back.
double KernelFn::finish(double dot) const {
  switch (kind_) {
    case Kernel::Linear: return dot;
    case Kernel::Poly: return integer_power(gamma_ * dot + coef0_, degree_);
    case Kernel::Sigmoid: return std::tanh(gamma_ * dot + coef0_);
    case Kernel::Rbf: break;
  }
  return dot;
}

// Rows of either form, read through operator[].
template <typename Row>
double KernelFn::evaluate_rows(const Row& a, const Row& b, std::size_t n) const {
  if (kind_ == Kernel::Rbf) {
    double sq = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double d = a[k] - b[k];
      sq += d * d;
    }
    return vector_exp(-(gamma_ * sq));
  }
  double dot = 0.0;
  for (std::size_t k = 0; k < n; ++k) dot += a[k] * b[k];
  return finish(dot);
}

namespace {

// Rounds up to a multiple of kPanel: 0 stays 0, and kPanel + 1 becomes 2·kPanel. panel_sums reads
// full panels, so the last one needs storage even when few samples fill it.
std::size_t padded(std::size_t n) {
  return (n + SampleColumns::kPanel - 1) / SampleColumns::kPanel * SampleColumns::kPanel;
}

}  // namespace

SampleColumns::SampleColumns(const Matrix& x) : size_(x.rows), features_(x.cols), data_(padded(x.rows) * x.cols) {
  for (std::size_t j = 0; j < size_; ++j)
    for (std::size_t k = 0; k < features_; ++k) at(j, k) = x.data[j * features_ + k];
}

// Sample j is row rows[j] of x, so the order of the list is kept and a repeated index gives a
// repeated sample. The indices must be below x.rows; they are not checked.
SampleColumns::SampleColumns(const Matrix& x, std::span<const std::size_t> rows)
    : size_(rows.size()), features_(x.cols), data_(padded(rows.size()) * x.cols) {
  for (std::size_t j = 0; j < size_; ++j)
    for (std::size_t k = 0; k < features_; ++k) at(j, k) = x.data[rows[j] * features_ + k];
}

// Gathers one sample back into a contiguous row. Within a panel, neighbouring features of a sample
// lie kPanel entries apart: sample kPanel + 2 starts at offset 2 of panel 1.
void SampleColumns::sample(std::size_t j, std::vector<double>& out) const {
  out.resize(features_);
  const double* p = panel(j / kPanel) + j % kPanel;
  for (std::size_t k = 0; k < features_; ++k) out[k] = p[k * kPanel];
}

namespace {

// Entries per block, finished (exp, powers) while still in the first-level cache.
constexpr std::size_t kBlock = 512;

constexpr std::size_t kLanes = kLaneCount;
constexpr std::size_t kPanel = SampleColumns::kPanel;
// Vectors of sums kept side by side, one panel: each sum is a chain of dependent
// adds, and several chains keep the arithmetic units busy.
constexpr std::size_t kChains = kPanel / kLanes;
// Blocks counted from a panel boundary then also end on one; otherwise two neighbouring blocks
// would each compute the panel they share.
static_assert(kBlock % kPanel == 0);

// out[u] for the panel's samples: −(gamma·Σ_k (a_k − x_k)²) when `squared`
// (RBF: the exponent), else Σ_k a_k·x_k; k ascending, from +0.0: the scalar
// kernel's sums.
template <bool squared>
[[gnu::always_inline]] inline void panel_sums(double gamma, const double* __restrict a,
                                              const double* __restrict panel, std::size_t features,
                                              double* __restrict out) {
  Lanes acc[kChains] = {};
  for (std::size_t k = 0; k < features; ++k) {
    const double* c = panel + k * kPanel;
    for (std::size_t u = 0; u < kChains; ++u) {
      Lanes cu;
      std::memcpy(&cu, c + u * kLanes, sizeof cu);
      if constexpr (squared) {
        const Lanes d = a[k] - cu;
        acc[u] += d * d;
      } else {
        acc[u] += a[k] * cu;
      }
    }
  }
  if constexpr (squared)
    for (std::size_t u = 0; u < kChains; ++u) acc[u] = -(gamma * acc[u]);
  // Writes a full kPanel entries whatever the number of real samples, which is why range_sums
  // sends a cut panel through a buffer.
  std::memcpy(out, acc, sizeof acc);
}

// The sums of entries [begin, end): whole panels straight into out, a panel cut
// by either end through a buffer (each entry is its own sum, so no bit depends
// on the panel it shares).
template <bool squared>
[[gnu::always_inline]] inline void range_sums(double gamma, const double* a, const SampleColumns& samples,
                                              std::size_t begin, std::size_t end, double* out) {
  const std::size_t d = samples.features();
  for (std::size_t p = begin / kPanel; p * kPanel < end; ++p) {
    // With begin 0 and end kPanel + 3, panel 0 goes straight to out, and panel 1 gets lo = kPanel
    // and hi = kPanel + 3, so three entries are copied from the buffer.
    const std::size_t lo = std::max(begin, p * kPanel), hi = std::min(end, (p + 1) * kPanel);
    if (hi - lo == kPanel) {
      panel_sums<squared>(gamma, a, samples.panel(p), d, out + lo);
    } else {
      double part[kPanel];
      panel_sums<squared>(gamma, a, samples.panel(p), d, part);
      std::copy(part + (lo - p * kPanel), part + (hi - p * kPanel), out + lo);
    }
  }
}

RUDIVIR_VECTOR_LOOP void feature_sums(bool squared, double gamma, const double* a, const SampleColumns& samples,
                                      std::size_t begin, std::size_t end, double* out) {
  if (squared)
    range_sums<true>(gamma, a, samples, begin, end, out);
  else
    range_sums<false>(gamma, a, samples, begin, end, out);
}

}  // namespace

// out is indexed by sample number, not relative to begin: entry j lands in out[j]. Tasks with
// disjoint ranges can therefore share one output array.
void KernelFn::evaluate_samples(const double* a, const SampleColumns& samples, std::size_t begin, std::size_t end,
                                double* out) const {
  for (std::size_t lo = begin; lo < end; lo += kBlock) {
    const std::size_t hi = std::min(end, lo + kBlock);
    if (kind_ == Kernel::Rbf) {
      feature_sums(true, gamma_, a, samples, lo, hi, out);
      vector_exp_in_place(out + lo, hi - lo);
    } else {
      feature_sums(false, 0.0, a, samples, lo, hi, out);
      if (kind_ != Kernel::Linear)
        for (std::size_t j = lo; j < hi; ++j) out[j] = finish(out[j]);
    }
  }
}

void KernelFn::evaluate_all(const double* a, const SampleColumns& samples, double* out) const {
  const std::size_t n = samples.size();
  // Entries are independent, so splitting the row over the pool changes no bit.
  if (n * (samples.features() + 1) < 32768) {
    // 1000 samples of 20 features cost 21000 and stay on the calling thread; 2000 such samples
    // cost 42000 and are split.
    evaluate_samples(a, samples, 0, n, out);
    return;
  }
  parallel::for_each_chunk(n, kBlock, [&](std::size_t begin, std::size_t end) {
    evaluate_samples(a, samples, begin, end, out);
  });
}

// The length comes from a alone, so b must have at least as many entries.
double KernelFn::evaluate(VectorView a, VectorView b) const { return evaluate_rows(a, b, a.size); }

double KernelFn::evaluate(std::span<const double> a, std::span<const double> b) const {
  return evaluate_rows(a.data(), b.data(), a.size());
}

// Parameters the chosen kernel does not use are stored as zero, whatever the caller passed.
KernelFn make_kernel(Kernel kind, double gamma, double coef0, std::int64_t degree) {
  switch (kind) {
    case Kernel::Linear: return {kind, 0.0, 0.0, 0};
    case Kernel::Rbf: return {kind, gamma, 0.0, 0};
    case Kernel::Poly: return {kind, gamma, coef0, degree};
    case Kernel::Sigmoid: return {kind, gamma, coef0, 0};
  }
  return {Kernel::Rbf, gamma, 0.0, 0};
}

MlError dimension_mismatch(std::size_t expected_features, std::size_t got_features) {
  return MlError::dimension_mismatch(std::to_string(expected_features) + " features",
                                     std::to_string(got_features) + " features");
}

// The column count is tested first, so a matrix of the wrong width is reported as a dimension
// mismatch before check_predict_input looks at it.
std::expected<void, MlError> check_input(std::size_t n_features, MatrixView x) {
  if (x.cols != n_features) return std::unexpected(dimension_mismatch(n_features, x.cols));
  return check_predict_input(x);
}

namespace {

// The given feature-by-feature copy when it has the support vectors' shape, else
// one built into `local`.
const SampleColumns& columns_of(const Matrix& support_vectors, const SampleColumns* given, SampleColumns& local) {
  // Only the shape is compared, so the caller must ensure that the copy holds these same support
  // vectors. The returned reference may point into local, which has to outlive its use.
  if (given && given->size() == support_vectors.rows && given->features() == support_vectors.cols) return *given;
  local = SampleColumns(support_vectors);
  return local;
}

}  // namespace

// Entry r·n_sv + j of the result is the kernel of row r with support vector j. The width of x is
// not checked here and must equal that of the support vectors, since evaluate_samples reads that
// many entries of the row.
std::vector<double> kernel_block(const KernelFn& kernel, const Matrix& support_vectors, MatrixView x,
                                 const SampleColumns* given) {
  const std::size_t n_sv = support_vectors.rows;
  std::vector<double> out(x.rows * n_sv);
  if (n_sv == 0) return out;
  SampleColumns local;
  const SampleColumns& columns = columns_of(support_vectors, given, local);
  const std::size_t cost = x.rows * n_sv * (x.cols + 1);
  // Small jobs get a grain of all rows, hence a single chunk: 100 rows, 50 support vectors and 9
  // features cost 50000. With 200 rows the cost is 100000 and chunks hold 16 rows. The grain stays
  // at least 1 when there are no rows.
  const std::size_t grain = cost < 65536 ? (x.rows == 0 ? 1 : x.rows) : 16;
  parallel::for_each_chunk(x.rows, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<double> row(x.cols);
    for (std::size_t r = begin; r < end; ++r) {
      // evaluate_samples takes a plain pointer to consecutive entries, so the row is copied out of
      // the view first.
      for (std::size_t k = 0; k < x.cols; ++k) row[k] = x(r, k);
      kernel.evaluate_samples(row.data(), columns, 0, n_sv, out.data() + r * n_sv);
    }
  });
  return out;
}

// Gives start + Σ coef[j]·K(x_r, sv_j) for each row r. coef needs an entry per support vector.
std::expected<std::vector<double>, MlError> expand_kernel(const KernelSettings& settings,
                                                          const Matrix& support_vectors,
                                                          std::span<const double> coef, double start,
                                                          std::size_t n_features, MatrixView x,
                                                          const SampleColumns* given) {
  // Runs before the early return below, so unsuitable input is an error even when there are no
  // support vectors.
  if (auto ok = check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  const KernelFn kernel = settings.make();
  const std::size_t n_sv = support_vectors.rows;
  std::vector<double> out(x.rows, start);
  if (n_sv == 0) return out;
  SampleColumns local;
  const SampleColumns& columns = columns_of(support_vectors, given, local);
  const std::size_t cost = x.rows * n_sv * (x.cols + 1);
  const std::size_t grain = cost < 65536 ? (x.rows == 0 ? 1 : x.rows) : 16;
  parallel::for_each_chunk(x.rows, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<double> row(x.cols);
    std::vector<double> values(n_sv);
    for (std::size_t r = begin; r < end; ++r) {
      for (std::size_t k = 0; k < x.cols; ++k) row[k] = x(r, k);
      kernel.evaluate_samples(row.data(), columns, 0, n_sv, values.data());
      // One sum in support-vector order.
      double sum = 0.0;
      for (std::size_t j = 0; j < n_sv; ++j) sum += coef[j] * values[j];
      // start joins after the sum is complete; seeding the sum with it would round differently.
      out[r] = start + sum;
    }
  });
  return out;
}

}  // namespace rudivir::ml
