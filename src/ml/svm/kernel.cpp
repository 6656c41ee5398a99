#include "ml/svm/kernel.h"

#include <cmath>
#include <cstdlib>

#include "ml/core/parallel.h"

namespace rudivir::ml {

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
  return "rbf";
}

namespace {

// Square-and-multiply on the bits of |degree|; a negative degree gives the
// reciprocal, degree 0 gives 1.
double integer_power(double base, std::int64_t degree) {
  std::uint64_t e = degree < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(degree) : static_cast<std::uint64_t>(degree);
  double result = 1.0;
  while (e != 0) {
    if (e & 1u) result *= base;
    e >>= 1;
    if (e != 0) base *= base;
  }
  return degree < 0 ? 1.0 / result : result;
}

}  // namespace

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
    return std::exp(-(gamma_ * sq));
  }
  double dot = 0.0;
  for (std::size_t k = 0; k < n; ++k) dot += a[k] * b[k];
  return finish(dot);
}

double KernelFn::evaluate(VectorView a, VectorView b) const { return evaluate_rows(a, b, a.size); }

double KernelFn::evaluate(std::span<const double> a, std::span<const double> b) const {
  return evaluate_rows(a.data(), b.data(), a.size());
}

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

std::vector<double> kernel_block(const KernelFn& kernel, const Matrix& support_vectors, MatrixView x) {
  const std::size_t n_sv = support_vectors.rows;
  std::vector<double> out(x.rows * n_sv);
  const std::size_t cost = x.rows * n_sv * (x.cols + 1);
  const std::size_t grain = cost < 65536 ? (x.rows == 0 ? 1 : x.rows) : 16;
  parallel::for_each_chunk(x.rows, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<double> row(x.cols);
    for (std::size_t r = begin; r < end; ++r) {
      for (std::size_t k = 0; k < x.cols; ++k) row[k] = x(r, k);
      double* dst = out.data() + r * n_sv;
      for (std::size_t j = 0; j < n_sv; ++j) dst[j] = kernel.evaluate(support_vectors.row(j), row);
    }
  });
  return out;
}

std::expected<std::vector<double>, MlError> expand_kernel(const KernelSettings& settings,
                                                          const Matrix& support_vectors,
                                                          std::span<const double> coef, double start,
                                                          std::size_t n_features, MatrixView x) {
  if (x.cols != n_features) return std::unexpected(dimension_mismatch(n_features, x.cols));
  const KernelFn kernel = settings.make();
  const std::size_t n_sv = support_vectors.rows;
  std::vector<double> out(x.rows, start);
  if (n_sv == 0) return out;
  const std::size_t cost = x.rows * n_sv * (x.cols + 1);
  const std::size_t grain = cost < 65536 ? (x.rows == 0 ? 1 : x.rows) : 16;
  parallel::for_each_chunk(x.rows, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<double> row(x.cols);
    for (std::size_t r = begin; r < end; ++r) {
      for (std::size_t k = 0; k < x.cols; ++k) row[k] = x(r, k);
      double sum = 0.0;
      for (std::size_t j = 0; j < n_sv; ++j) sum += coef[j] * kernel.evaluate(support_vectors.row(j), row);
      out[r] = start + sum;
    }
  });
  return out;
}

}  // namespace rudivir::ml
