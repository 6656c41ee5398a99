#include "ml/boost/class_scores.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "ml/core/parallel.h"
#include "ml/core/saturating_cast.h"

namespace rudivir::ml {

namespace {

// Labels from this many rows on are read in chunks on the pool.
constexpr std::size_t kChunkRows = std::size_t{1} << 16;
// A chunk with more distinct labels than this gives up on its short list, and the
// labels are sorted whole instead.
constexpr std::size_t kFewLabels = 64;

// The distinct labels among `labels` in ascending order, or nothing when there
// are more than kFewLabels of them. Rows mostly repeat the label before them or
// one of a few, so each looks at the last label it met first.
std::optional<std::vector<std::int64_t>> few_labels(const std::int64_t* labels, std::size_t count) {
  std::vector<std::int64_t> out;
  if (count == 0) return out;
  std::int64_t last = labels[0];
  out.push_back(last);
  for (std::size_t i = 1; i < count; ++i) {
    const std::int64_t label = labels[i];
    if (label == last) continue;
    last = label;
    const auto at = std::lower_bound(out.begin(), out.end(), label);
    if (at != out.end() && *at == label) continue;
    if (out.size() == kFewLabels) return std::nullopt;
    out.insert(at, label);
  }
  return out;
}

}  // namespace

ClassTable class_table_of(VectorView y) {
  const std::size_t n = y.size;
  ClassTable table;
  // y is read once: each row's truncated label is kept in its code's place, and
  // the classes and then the codes come from those, so a label changed by someone
  // else meanwhile cannot give a code outside the classes.
  table.codes.resize(n);
  static_assert(sizeof(std::size_t) == sizeof(std::int64_t));
  auto* labels = reinterpret_cast<std::int64_t*>(table.codes.data());
  // The classes: the union of each chunk's few labels, or a sort of them all.
  const std::size_t chunks = (n + kChunkRows - 1) / kChunkRows;
  const std::vector<std::optional<std::vector<std::int64_t>>> lists =
      parallel::map<std::optional<std::vector<std::int64_t>>>(chunks, [&](std::size_t c) {
        const std::size_t begin = c * kChunkRows, end = std::min(n, (c + 1) * kChunkRows);
        for (std::size_t i = begin; i < end; ++i) labels[i] = saturating_cast<std::int64_t>(y[i]);
        return few_labels(labels + begin, end - begin);
      });
  bool few = true;
  for (const auto& list : lists) {
    if (!list) {
      few = false;
      break;
    }
    table.classes.insert(table.classes.end(), list->begin(), list->end());
  }
  if (!few) table.classes.assign(labels, labels + n);
  std::sort(table.classes.begin(), table.classes.end());
  table.classes.erase(std::unique(table.classes.begin(), table.classes.end()), table.classes.end());
  table.classes.shrink_to_fit();
  const std::int64_t* classes = table.classes.data();
  const std::size_t k = table.classes.size();
  parallel::for_each_chunk(n, kChunkRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::int64_t label = labels[i];
      table.codes[i] = static_cast<std::size_t>(std::lower_bound(classes, classes + k, label) - classes);
    }
  });
  return table;
}

std::vector<double> initial_scores(const ClassTable& table) {
  const std::size_t k = table.n_classes();
  const std::size_t n_codes = table.codes.size();
  // Whole counts, by chunks on the pool where the classes are few: a count of ones
  // is exact either way, and a million rows took two milliseconds on one thread.
  const std::size_t chunks = (n_codes + kChunkRows - 1) / kChunkRows;
  std::vector<std::size_t> whole(k, 0);
  if (chunks > 1 && k <= kFewLabels) {
    const std::vector<std::vector<std::size_t>> parts =
        parallel::map<std::vector<std::size_t>>(chunks, [&](std::size_t c) {
          std::vector<std::size_t> part(k, 0);
          const std::size_t end = std::min(n_codes, (c + 1) * kChunkRows);
          for (std::size_t i = c * kChunkRows; i < end; ++i) ++part[table.codes[i]];
          return part;
        });
    for (const auto& part : parts)
      for (std::size_t c = 0; c < k; ++c) whole[c] += part[c];
  } else {
    for (const std::size_t c : table.codes) ++whole[c];
  }
  std::vector<double> counts(k);
  for (std::size_t c = 0; c < k; ++c) counts[c] = static_cast<double>(whole[c]);
  const double n = static_cast<double>(n_codes);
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
