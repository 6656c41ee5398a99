// The pieces the forest and bagging ensembles share: drawing one member's rows and
// columns, reading a row through a member's column list, and running per-row work
// in fixed chunks on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ml/core/chacha.h"
#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/core/parallel.h"
#include "ml/ensemble/internal/draws.h"
#include "ml/tree/cart.h"

namespace rudivir::ml::ensemble_internal {

// r row indices drawn uniformly from [0, n) with replacement, in draw order.
std::vector<std::size_t> bootstrap_rows(ChaChaRng& rng, std::size_t n, std::uint64_t r);

// The first m entries of a shuffle of 0 .. p-1.
std::vector<std::size_t> random_columns(ChaChaRng& rng, std::size_t p, std::size_t m);

// The leaf value a member reaches for one row of the full-width input.
inline double member_predict(std::span<const TreeNode> nodes, std::span<const std::size_t> features,
                             const double* row, std::ptrdiff_t col_stride) {
  return nodes[leaf_of(nodes, [&](std::size_t f) {
           return row[static_cast<std::ptrdiff_t>(features[f]) * col_stride];
         })].value;
}

// The leaf value a tree grown on the input's own columns reaches for one row.
inline double tree_value(std::span<const TreeNode> nodes, const double* row, std::ptrdiff_t col_stride) {
  return nodes[leaf_of(nodes, [&](std::size_t f) { return row[static_cast<std::ptrdiff_t>(f) * col_stride]; })].value;
}

// x itself when rows are contiguous, else a row-major copy held in `storage`.
MatrixView row_major_input(MatrixView x, Matrix& storage);

// task(begin, end) over fixed chunks of rows.
template <typename Task>
void for_row_chunks(std::size_t n, Task&& task) {
  parallel::for_each_chunk(n, 512, task);
}

// The members walk a chunk of rows one member at a time (the member's top nodes
// stay in cache), each row adding the members' values in member order.
template <typename Members, typename Value>
std::vector<double> member_sums(MatrixView v, const Members& members, Value&& value_of) {
  std::vector<double> out(v.rows, 0.0);
  for_row_chunks(v.rows, [&](std::size_t begin, std::size_t end) {
    for (const auto& member : members) {
      for (std::size_t i = begin; i < end; ++i) {
        out[i] += value_of(member, v.data + static_cast<std::ptrdiff_t>(i) * v.row_stride, v.col_stride);
      }
    }
  });
  return out;
}

// The mean of the members' values per row (NaN without members).
template <typename Members, typename Value>
std::vector<double> member_mean(MatrixView v, const Members& members, Value&& value_of) {
  std::vector<double> out = member_sums(v, members, value_of);
  const double count = static_cast<double>(members.size());
  for (double& value : out) value /= count;
  return out;
}

// rows x n_classes shares of the members' votes; vote_of gives a class index or
// ClassLabels::kNoClass (no vote).
template <typename Members, typename Vote>
Matrix member_vote_shares(MatrixView v, const Members& members, std::size_t n_classes, Vote&& vote_of) {
  Matrix shares(v.rows, n_classes, 0.0);
  const double count = static_cast<double>(members.size());
  for_row_chunks(v.rows, [&](std::size_t begin, std::size_t end) {
    for (const auto& member : members) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t c = vote_of(member, v.data + static_cast<std::ptrdiff_t>(i) * v.row_stride, v.col_stride);
        if (c < n_classes) shares(i, c) += 1.0;
      }
    }
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t c = 0; c < n_classes; ++c) shares(i, c) /= count;
  });
  return shares;
}

// The label of each row's largest share, the later class on ties.
std::vector<double> labels_of(const Matrix& shares, std::span<const double> classes);

// Fits one member on rows `rows` of x restricted to `features`; a failure is kept
// in `error` for the caller to report in member order.
template <typename Tree, typename FitTree>
void fit_member(MatrixView x, VectorView y, std::span<const std::size_t> rows, std::span<const std::size_t> features,
                FitTree& fit_tree, Tree& tree, std::optional<MlError>& error) {
  const Matrix sample = gather(x, rows, features);
  const std::vector<double> targets = gather(y, rows);
  auto fitted = fit_tree(sample.view(), VectorView::of(targets));
  if (fitted) {
    tree = std::move(*fitted);
  } else {
    error = std::move(fitted.error());
  }
}

// As fit_member, the tree reading its rows and columns through x's column orders
// instead of a copy: fit_tree(sample, targets).
template <typename Tree, typename FitTree>
void fit_sampled_member(const TrainingSample& sample, VectorView y, FitTree& fit_tree, Tree& tree,
                        std::optional<MlError>& error) {
  const std::vector<double> targets = gather(y, sample.rows);
  auto fitted = fit_tree(sample, VectorView::of(targets));
  if (fitted) {
    tree = std::move(*fitted);
  } else {
    error = std::move(fitted.error());
  }
}

// The first failure in member order, as the invalid-input error
// "{prefix}{index}{middle}{error text}".
std::optional<MlError> first_failure(const std::vector<std::optional<MlError>>& errors, const char* prefix,
                                     const char* middle);

// The dimension mismatch "expected {n} features, got {m} features".
MlError width_mismatch(std::size_t expected, std::size_t got);
// Refuses any column count other than n_features.
std::expected<void, MlError> check_width(std::size_t n_features, MatrixView x);

}  // namespace rudivir::ml::ensemble_internal
