// The kernels of the support vector machines: the four kinds, their word parser,
// KernelFn (one kind with its parameters, evaluated on two rows) and the kernel
// expansion with which every fitted kernel model turns new rows into decision
// values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// The values are stored as one byte in configurations and models.
enum class Kernel : std::uint8_t { Linear = 0, Rbf = 1, Poly = 2, Sigmoid = 3 };
using SvmKernel = Kernel;

// Exact, case-sensitive words "linear", "rbf", "poly", "sigmoid"; anything else
// gives "unknown kernel: '{}' — use rbf, linear, poly, sigmoid".
std::expected<Kernel, std::string> parse_svm_kernel(std::string_view text);
std::string_view kernel_name(Kernel kernel);

// A row of a matrix view, any stride.
inline VectorView row_of(MatrixView x, std::size_t i) {
  return {x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride, x.cols, x.col_stride};
}

// Sample rows in panels of kPanel samples: a panel holds its samples' feature 0,
// then their feature 1, and so on (sample j's feature k at
// (j / kPanel)·kPanel·features + k·kPanel + j % kPanel), the last panel padded
// with zeros. One row against every sample then reads the store front to back,
// many entries at a time, whatever the number of samples.
class SampleColumns {
 public:
  static constexpr std::size_t kPanel = 32;

  SampleColumns() = default;
  explicit SampleColumns(const Matrix& x);
  // Only the given rows of x, in that order.
  SampleColumns(const Matrix& x, std::span<const std::size_t> rows);

  std::size_t size() const { return size_; }
  std::size_t features() const { return features_; }
  // Panel p: kPanel · features values.
  const double* panel(std::size_t p) const { return data_.data() + p * kPanel * features_; }
  // Sample j's features in order, into out (resized to the width).
  void sample(std::size_t j, std::vector<double>& out) const;

 private:
  double& at(std::size_t j, std::size_t k) { return data_[(j / kPanel) * kPanel * features_ + k * kPanel + j % kPanel]; }

  std::size_t size_ = 0;
  std::size_t features_ = 0;
  std::vector<double> data_;
};

class KernelFn {
 public:
  KernelFn(Kernel kind, double gamma, double coef0, std::int64_t degree)
      : kind_(kind), gamma_(gamma), coef0_(coef0), degree_(degree) {}

  double evaluate(VectorView a, VectorView b) const;
  // The same on contiguous rows, the solvers' hot path.
  double evaluate(std::span<const double> a, std::span<const double> b) const;

  // out[j] = evaluate(a, sample j) for j in [begin, end), bit for bit: each entry
  // sums its features in the same order, only many entries run side by side.
  void evaluate_samples(const double* a, const SampleColumns& samples, std::size_t begin, std::size_t end,
                        double* out) const;
  // The same for every sample; long rows are split over the pool.
  void evaluate_all(const double* a, const SampleColumns& samples, double* out) const;

  Kernel kind() const { return kind_; }

 private:
  double finish(double dot) const;
  template <typename Row>
  double evaluate_rows(const Row& a, const Row& b, std::size_t n) const;

  Kernel kind_;
  double gamma_;
  double coef0_;
  std::int64_t degree_;
};

// Only the parameters the kind uses are kept.
KernelFn make_kernel(Kernel kind, double gamma, double coef0, std::int64_t degree);

// The kernel settings a fitted model keeps.
struct KernelSettings {
  Kernel kernel = Kernel::Rbf;
  double gamma = 0.0;
  double coef0 = 0.0;
  std::int64_t degree = 3;

  KernelFn make() const { return make_kernel(kernel, gamma, coef0, degree); }
};

// "dimension mismatch: expected {n_features} features, got {x.cols} features".
MlError dimension_mismatch(std::size_t expected_features, std::size_t got_features);
// What every machine's predict and decision values check of x: its width
// (dimension_mismatch), then a non-finite value, which the fits refuse too
// (check_predict_input, naming the row).
std::expected<void, MlError> check_input(std::size_t n_features, MatrixView x);

// value_r = start + Σ_j coef_j·K(sv_j, x_r) in support-vector order, one value per
// row of x (rows may run on the pool; each sum keeps its order). A column count
// other than support_vectors' fails before any kernel is evaluated. `columns`,
// the support vectors feature by feature, is what the sums read; one of another
// shape (or none) is rebuilt for the call.
std::expected<std::vector<double>, MlError> expand_kernel(const KernelSettings& settings,
                                                          const Matrix& support_vectors,
                                                          std::span<const double> coef, double start,
                                                          std::size_t n_features, MatrixView x,
                                                          const SampleColumns* columns = nullptr);

// For each row of x, K(sv_j, x_r) for every support vector: rows × n_sv, row-major.
// The caller has checked the width; `columns` as for expand_kernel.
std::vector<double> kernel_block(const KernelFn& kernel, const Matrix& support_vectors, MatrixView x,
                                 const SampleColumns* columns = nullptr);

}  // namespace rudivir::ml
