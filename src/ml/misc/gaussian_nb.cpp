/*
 * Groups the training rows by integer label, measures a mean and a variance per feature in each
 * group, and scores new rows by log prior plus summed log densities. Fitting walks the groups in
 * label order, so one index c ties together the classes, priors, means and variances that
 * prediction reads back.
 */
#include "ml/misc/gaussian_nb.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "ml/core/checks.h"
#include "ml/core/saturating_cast.h"

namespace rudivir::ml {

namespace {
constexpr double kLogTwoPi = 1.8378770664093453;
}

std::expected<GaussianNBModel, MlError> fit_gaussian_nb(const GaussianNB& config, MatrixView x, VectorView y) {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  std::map<std::int64_t, std::vector<std::size_t>> rows_of;
  // Targets that truncate to the same integer share a class, so 1.2 and 1.9 both land in class 1;
  // the ordered map yields labels ascending.
  for (std::size_t i = 0; i < y.size; ++i) rows_of[saturating_cast<std::int64_t>(y[i])].push_back(i);

  const std::size_t d = x.cols;
  GaussianNBModel model;
  model.n_features = d;
  model.means = Matrix(rows_of.size(), d);
  model.variances = Matrix(rows_of.size(), d);
  const double n = static_cast<double>(x.rows);
  std::size_t c = 0;
  for (const auto& [label, rows] : rows_of) {
    model.classes.push_back(label);
    const double n_c = static_cast<double>(rows.size());
    for (std::size_t j = 0; j < d; ++j) {
      double sum = 0.0;
      double m = 0.0;
      double s = 0.0;
      std::size_t k = 0;
      // Running update of the squared deviations: values 1 and 3 give m = 1, s = 0, then delta =
      // 2, m = 2, s = 2, hence variance 2 / 2 = 1.
      for (const std::size_t i : rows) {
        const double v = x(i, j);
        sum += v;
        ++k;
        const double delta = v - m;
        m += delta / static_cast<double>(k);
        s = std::fma(delta, v - m, s);
      }
      model.means(c, j) = sum / n_c;
      model.variances(c, j) = s / n_c;
    }
    model.log_priors.push_back(std::log(n_c / n));
    ++c;
  }
  double v_max = 0.0;
  for (const double v : model.variances.data)
    if (!std::isnan(v)) v_max = std::max(v_max, v);
  // Needs the variances of all classes first, since the largest one scales the floor added to
  // each.
  const double epsilon = config.var_smoothing * std::max(v_max, 1e-300);
  for (double& v : model.variances.data) v += epsilon;
  return model;
}

std::expected<std::vector<double>, MlError> GaussianNBModel::predict(MatrixView x) const {
  if (x.cols != n_features) {
    return std::unexpected(MlError::dimension_mismatch(std::to_string(n_features) + " features",
                                                       std::to_string(x.cols) + " features"));
  }
  std::vector<double> out(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    double best = -std::numeric_limits<double>::infinity();
    double label = 0.0;
    for (std::size_t c = 0; c < classes.size(); ++c) {
      double score = log_priors[c];
      for (std::size_t j = 0; j < n_features; ++j) {
        const double v = variances(c, j);
        const double diff = x(i, j) - means(c, j);
        score += -0.5 * (std::log(v) + diff * diff / v + kLogTwoPi);
      }
      // The strict comparison leaves a tie with the smaller label.
      if (score > best) {
        best = score;
        label = static_cast<double>(classes[c]);
      }
    }
    out[i] = label;
  }
  return out;
}

}  // namespace rudivir::ml
