#include "ml/svm/linear_svm.h"

#include <cmath>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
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

// Hinge passes with targets ±1 and step 1/(C·n + 1).
Line hinge_passes(const LinearSVC& config, const Matrix& x, const std::vector<double>& t) {
  const std::size_t n = x.rows, d = x.cols;
  const double nd = static_cast<double>(n);
  const double eta = 1.0 / (config.C * nd + 1.0);
  Line line{std::vector<double>(d, 0.0), 0.0};
  std::vector<double> g(d);
  for (std::uint64_t it = 0; it < config.max_iter; ++it) {
    for (std::size_t k = 0; k < d; ++k) g[k] = line.w[k] / config.C;
    double gb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto row = x.row(i);
      if (t[i] * (dot(line.w.data(), row) + line.b) < 1.0) {
        for (std::size_t k = 0; k < d; ++k) g[k] -= t[i] * row[k] / nd;
        gb -= t[i] / nd;
      }
    }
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
  const Matrix data = Matrix::copy_of(x);
  const std::vector<double> labels = copy_of(y);
  // Two classes: one machine for the last class; more: one per class.
  const std::size_t machines = classes.size() == 2 ? 1 : classes.size();
  std::vector<Line> lines = parallel::map<Line>(machines, [&](std::size_t m) {
    const double positive = machines == 1 ? classes[1] : classes[m];
    std::vector<double> t(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) t[i] = std::abs(labels[i] - positive) < 1e-10 ? 1.0 : -1.0;
    return hinge_passes(config, data, t);
  });
  LinearSvcModel model;
  model.coef = Matrix(machines, data.cols);
  for (std::size_t m = 0; m < machines; ++m) {
    std::copy(lines[m].w.begin(), lines[m].w.end(), model.coef.data.begin() + static_cast<std::ptrdiff_t>(m * data.cols));
    model.intercept.push_back(lines[m].b);
  }
  model.classes = std::move(classes);
  model.n_features = data.cols;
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
