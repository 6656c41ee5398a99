// t-SNE: Gaussian input affinities tuned per row to a target perplexity, a
// Student-t kernel in the embedding, and gradient descent with momentum and
// per-coordinate gains on the Kullback-Leibler divergence. Two-dimensional
// embeddings with theta > 0 take the Barnes-Hut repulsion (tsne_barnes_hut.h).
// P is dense n×n; every iteration runs. The gradient loops run over row blocks on
// the pool with per-row sums reduced in row order, so results do not depend on the
// thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct TsneGradient {
  Matrix grad;  // n×c
  double kl = 0.0;
};

// The symmetric joint probabilities of an n×n distance matrix, computed in place
// (the distances are overwritten).
void tsne_joint_probabilities(Matrix& distances, double perplexity);
// Exact gradient and divergence of Y under P with the exaggeration e; without
// `divergence` the kl field stays 0 (the fit needs it at its last iteration only).
TsneGradient tsne_exact_gradient(const Matrix& y, const Matrix& p, double exaggeration, bool divergence = true);

struct FittedTSNE {
  Matrix embedding;  // n×c
  double kl_divergence = 0.0;
  std::uint64_t n_iter = 0;

  friend bool operator==(const FittedTSNE&, const FittedTSNE&) = default;
};

struct TSNE {
  std::uint64_t n_components = 2;
  double perplexity = 30.0;
  double learning_rate = 200.0;
  std::uint64_t n_iter = 1000;
  double theta = 0.5;  // 0 or less: the exact gradient
  double early_exaggeration = 12.0;
  std::uint64_t early_exaggeration_iter = 250;
  std::optional<std::uint64_t> random_state;

  // Refuses, in order: non-finite X, fewer than 2 rows, n_components 0, a
  // perplexity not > 0 or not below n, a NaN learning rate. The n×n buffers are
  // sized before anything else is allocated (std::bad_alloc when they cannot be).
  std::expected<FittedTSNE, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
