#include "ml/boost/class_scores.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/core/saturating_cast.h"

namespace rudivir::ml {

ClassTable class_table_of(VectorView y) {
  ClassTable table;
  std::vector<std::int64_t> labels(y.size);
  for (std::size_t i = 0; i < y.size; ++i) labels[i] = saturating_cast<std::int64_t>(y[i]);
  table.classes = labels;
  std::sort(table.classes.begin(), table.classes.end());
  table.classes.erase(std::unique(table.classes.begin(), table.classes.end()), table.classes.end());
  table.codes.resize(y.size);
  for (std::size_t i = 0; i < y.size; ++i) {
    table.codes[i] = static_cast<std::size_t>(
        std::lower_bound(table.classes.begin(), table.classes.end(), labels[i]) - table.classes.begin());
  }
  return table;
}

std::vector<double> initial_scores(const ClassTable& table) {
  const std::size_t k = table.n_classes();
  std::vector<double> counts(k, 0.0);
  for (const std::size_t c : table.codes) counts[c] += 1.0;
  const double n = static_cast<double>(table.codes.size());
  if (k == 2) return {std::log(counts[1] / std::max(n - counts[1], 1e-15))};
  std::vector<double> out(k);
  for (std::size_t c = 0; c < k; ++c) out[c] = std::log(std::max(counts[c] / n, 1e-15));
  return out;
}

void softmax_row(std::span<const double> scores, std::span<double> out) {
  double m = -std::numeric_limits<double>::infinity();
  for (const double s : scores) {
    if (s > m) m = s;
  }
  double total = 0.0;
  for (std::size_t j = 0; j < scores.size(); ++j) {
    out[j] = std::exp(scores[j] - m);
    total += out[j];
  }
  for (double& p : out) p /= total;
}

double softmax_at(std::span<const double> scores, std::size_t k) {
  double m = -std::numeric_limits<double>::infinity();
  for (const double s : scores) {
    if (s > m) m = s;
  }
  double total = 0.0;
  double mine = 0.0;
  for (std::size_t j = 0; j < scores.size(); ++j) {
    const double e = std::exp(scores[j] - m);
    if (j == k) mine = e;
    total += e;
  }
  return mine / total;
}

Matrix scores_to_probabilities(const Matrix& scores, std::size_t n_classes) {
  Matrix out(scores.rows, n_classes);
  for (std::size_t i = 0; i < scores.rows; ++i) {
    if (n_classes == 2) {
      const double p = sigmoid(scores(i, 0));
      out(i, 0) = 1.0 - p;
      out(i, 1) = p;
    } else {
      softmax_row(scores.row(i), {out.data.data() + i * n_classes, n_classes});
    }
  }
  return out;
}

std::vector<double> labels_of(const Matrix& probabilities, std::span<const std::int64_t> classes) {
  std::vector<double> out(probabilities.rows);
  for (std::size_t i = 0; i < probabilities.rows; ++i) {
    std::size_t best = 0;
    for (std::size_t j = 1; j < probabilities.cols; ++j) {
      if (!(probabilities(i, best) > probabilities(i, j))) best = j;
    }
    out[i] = classes.empty() ? 0.0 : static_cast<double>(classes[best]);
  }
  return out;
}

std::expected<std::vector<double>, MlError> labels_of(std::expected<Matrix, MlError> probabilities,
                                                      std::span<const std::int64_t> classes) {
  if (!probabilities) return std::unexpected(std::move(probabilities.error()));
  return labels_of(*probabilities, classes);
}

}  // namespace rudivir::ml
