// A topic model by alternating normalised products: document-topic rows are
// X·TWᵀ + α normalised, topic-term rows DTᵀ·X + β normalised; the online variant
// blends each new topic-term estimate into the previous one with weight
// (i + 1)^−learning_decay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class LdaLearningMethod : std::uint8_t { Batch, Online };

struct FittedLatentDirichletAllocation {
  Matrix components;  // k×f, rows sum to 1
  Matrix doc_topic;   // n×k after the last iteration; zeros when none ran
  double doc_topic_prior = 0.0;
  std::uint64_t n_iter = 0;
  std::size_t n_features = 0;

  // X·componentsᵀ + α, row-normalised; X must be non-negative (no NaN).
  std::expected<Matrix, MlError> transform(MatrixView x) const;

  friend bool operator==(const FittedLatentDirichletAllocation&, const FittedLatentDirichletAllocation&) = default;
};

struct LatentDirichletAllocation {
  std::uint64_t n_components = 10;
  std::uint64_t max_iter = 10;
  std::optional<double> doc_topic_prior;   // unset: 1 / k
  std::optional<double> topic_word_prior;  // unset: 1 / k
  double learning_decay = 0.7;
  LdaLearningMethod learning_method = LdaLearningMethod::Batch;
  std::optional<std::uint64_t> random_state;

  std::expected<FittedLatentDirichletAllocation, MlError> fit(MatrixView x) const;
};

// Divides every row by its sum when the sum is > 0; other rows stay as they are.
void normalize_rows_l1(Matrix& m);

}  // namespace rudivir::ml
