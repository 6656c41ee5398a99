/*
 * Fits a topic model by alternating two row-normalised products: document weights from the current
 * topic rows, then topic rows from those document weights. The loop runs max_iter rounds with no
 * convergence test. Transforming new documents repeats only the first product, with the stored
 * components and document prior.
 */
#include "ml/decomposition/topic_model.h"

#include <cmath>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/random.h"
#include "ml/decomposition/internal/dense.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {

// X·Bᵀ + prior on every entry, row-normalised.
Matrix normalised_product(MatrixView x, const Matrix& b, double prior) {
  Matrix out = di::times_transposed(x, b.view());
  // A positive prior keeps empty rows usable: a document without words gets equal weights, such as
  // 0.5 and 0.5 for two topics.
  for (double& v : out.data) v += prior;
  normalize_rows_l1(out);
  return out;
}

}  // namespace

void normalize_rows_l1(Matrix& m) {
  for (std::size_t i = 0; i < m.rows; ++i) {
    double* row = m.data.data() + i * m.cols;
    double sum = 0.0;
    for (std::size_t j = 0; j < m.cols; ++j) sum += row[j];
    // Zero-sum rows stay as they are rather than being divided by zero; the negated test also
    // skips a NaN sum.
    if (!(sum > 0.0)) continue;
    for (std::size_t j = 0; j < m.cols; ++j) row[j] /= sum;
  }
}

std::expected<FittedLatentDirichletAllocation, MlError> LatentDirichletAllocation::fit(MatrixView x) const {
  if (auto finite = di::check_finite_rows(x); !finite) return std::unexpected(finite.error());
  if (auto ok = check_non_negative(x, "LDA input (document-term matrix)"); !ok) return std::unexpected(ok.error());
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  if (x.rows == 0) return std::unexpected(MlError::invalid_input("X has 0 samples"));
  const std::size_t k = static_cast<std::size_t>(n_components), f = x.cols;

  ChaChaRng rng = seeded_rng(random_state);
  static_cast<void>(di::checked_elements(k, f));
  static_cast<void>(di::checked_elements(x.rows, k));
  Matrix tw(k, f);
  // The offset keeps a weight above zero even if the draw is 0.
  for (double& v : tw.data) v = uniform01(rng) + 1e-10;
  normalize_rows_l1(tw);
  const double alpha = doc_topic_prior.value_or(1.0 / static_cast<double>(k));
  const double beta = topic_word_prior.value_or(1.0 / static_cast<double>(k));

  // Xᵀ once, so DTᵀ·X is the product (Xᵀ·DT)ᵀ of two row-major matrices.
  const Matrix xt = Matrix::copy_of(x.transposed());
  Matrix dt(x.rows, k);
  for (std::uint64_t it = 0; it < max_iter; ++it) {
    // Uses the topic rows from the start of the round, so the stored doc_topic precedes the last
    // update of components.
    dt = normalised_product(x, tw, alpha);
    const Matrix dtt = Matrix::copy_of(dt.view().transposed());
    // dtt is k × samples and xt is f × samples, so the product is k × f, like tw.
    Matrix next = normalised_product(dtt.view(), xt, beta);
    if (learning_method == LdaLearningMethod::Online) {
      // The first round has rho = 1 and drops the random start from the blend; with a decay of 0.5
      // the fourth has rho = 0.5.
      const double rho = std::pow(static_cast<double>(it + 1), -learning_decay);
      for (std::size_t i = 0; i < next.data.size(); ++i) next.data[i] = (1.0 - rho) * tw.data[i] + rho * next.data[i];
      normalize_rows_l1(next);
    }
    tw = std::move(next);
  }
  FittedLatentDirichletAllocation model;
  model.components = std::move(tw);
  model.doc_topic = std::move(dt);
  model.doc_topic_prior = alpha;
  model.n_iter = max_iter;
  model.n_features = f;
  return model;
}

std::expected<Matrix, MlError> FittedLatentDirichletAllocation::transform(MatrixView x) const {
  // NaN and infinities first, with the fit's text.
  if (auto finite = check_predict_input(x); !finite) return std::unexpected(std::move(finite.error()));
  if (auto ok = check_non_negative(x, "LDA transform input"); !ok) return std::unexpected(ok.error());
  if (x.cols != n_features) return std::unexpected(di::feature_mismatch(n_features, x.cols));
  return normalised_product(x, components, doc_topic_prior);
}

}  // namespace rudivir::ml
