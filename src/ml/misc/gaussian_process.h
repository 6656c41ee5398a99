// Gaussian-process regression: the covariance kernels (four leaves and the sum and
// product of two kernels, held as an owned tree), the Cholesky factorisation and
// triangular solves, and the regressor, which tunes the kernel's log
// hyper-parameters by a golden-section coordinate search from the configured
// values and from random restarts, then predicts the posterior mean.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct RbfKernel {
  double length_scale = 1.0;
};
struct MaternKernel {
  double length_scale = 1.0;
  double nu = 1.5;  // 0.5, 1.5, +inf; anything else is the 2.5 form
};
struct WhiteKernel {
  double noise_level = 1.0;
};
struct ConstantKernel {
  double constant_value = 1.0;
};

// A kernel tree; copying copies the whole tree. Every leaf has one
// hyper-parameter; theta lists their natural logarithms depth-first, left first.
class Kernel {
 public:
  enum class Tag : std::uint8_t { Rbf = 0, Matern = 1, White = 2, Constant = 3, Sum = 4, Product = 5 };

  Kernel(RbfKernel k) : tag_(Tag::Rbf), value_(k.length_scale) {}
  Kernel(MaternKernel k) : tag_(Tag::Matern), value_(k.length_scale), nu_(k.nu) {}
  Kernel(WhiteKernel k) : tag_(Tag::White), value_(k.noise_level) {}
  Kernel(ConstantKernel k) : tag_(Tag::Constant), value_(k.constant_value) {}
  static Kernel sum(Kernel left, Kernel right) { return Kernel(Tag::Sum, std::move(left), std::move(right)); }
  static Kernel product(Kernel left, Kernel right) { return Kernel(Tag::Product, std::move(left), std::move(right)); }

  Tag tag() const { return tag_; }
  // The leaf's one parameter (length scale, noise level or constant); 0 for a combinator.
  double parameter() const { return value_; }
  double nu() const { return nu_; }
  const Kernel& left() const { return children_.at(0); }
  const Kernel& right() const { return children_.at(1); }

  // n_A x n_B; A and B have the same width (the caller checks). White is
  // noise_level·I only when A and B are the very same matrix (same storage,
  // rows and strides); between any two other matrices it is 0.
  Matrix evaluate(MatrixView a, MatrixView b) const;
  std::size_t n_hyperparameters() const;
  std::vector<double> log_hyperparameters() const;
  // The same shape with exp(theta) consumed depth-first; Matern keeps its nu.
  // theta must hold n_hyperparameters() entries.
  Kernel with_log_hyperparameters(std::span<const double> theta) const;

 private:
  Kernel(Tag tag, Kernel left, Kernel right);
  void collect(std::vector<double>& out) const;
  Kernel rebuilt(std::span<const double>& theta) const;

  Tag tag_;
  double value_ = 0.0;
  double nu_ = 0.0;
  std::vector<Kernel> children_;  // two for Sum and Product
};

// z with L·z = b, and a with Lᵀ·a = z.
std::vector<double> forward_substitution(const Matrix& l, std::span<const double> b);
std::vector<double> back_substitution(const Matrix& l, std::span<const double> z);

struct FittedGaussianProcess {
  std::vector<double> theta;
  Matrix x_train;
  std::vector<double> y_train;  // centred
  Matrix cholesky_factor;
  std::vector<double> dual_coef;
  double y_mean = 0.0;
  double log_marginal_likelihood = 0.0;
  std::size_t n_features = 0;
  Kernel kernel = RbfKernel{};

  // The posterior mean; another width: DimensionMismatch "{} features".
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct GaussianProcessRegressor {
  std::optional<std::uint64_t> random_state;
  Kernel kernel = RbfKernel{};
  double alpha = 1e-10;
  std::uint64_t n_restarts_optimizer = 5;
  bool optimize_hyperparameters = true;

  std::expected<FittedGaussianProcess, MlError> fit(MatrixView x, VectorView y) const;
  // Of `kernel` on X and centred y, with this alpha on the diagonal; a failed
  // Cholesky factorisation is the error.
  std::expected<double, MlError> log_marginal_likelihood(const Kernel& kernel, MatrixView x,
                                                         std::span<const double> yc) const;
  // Up to 20 sweeps of a 20-step golden-section search per coordinate within ±2 of
  // its current value; a candidate whose likelihood fails counts as -inf.
  std::vector<double> optimize_kernel(std::vector<double> theta, MatrixView x, std::span<const double> yc) const;
};

}  // namespace rudivir::ml
