/*
 * Fits sparse PCA and dictionary learning with one alternating scheme: lasso codes for fixed
 * atoms, then new atoms from those codes, until the cost settles or the passes run out. Both fits
 * check and centre the input first and keep the column means, because the transforms must shift
 * new rows by the training means before encoding them against the learned atoms.
 */
#include "ml/decomposition/dictionary_learning.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/random.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/decomposition/sparse_coding.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {

// The mean is kept beside the centred copy because the model stores it for later transforms.
struct Prepared {
  std::vector<double> mean;
  Matrix centred;
};

// The order of the checks decides which error is reported when several apply. Rows are counted
// before the means are taken, as zero rows have no mean.
std::expected<Prepared, MlError> prepare(MatrixView x, std::uint64_t n_components, double alpha) {
  if (auto finite = di::check_finite_rows(x); !finite) return std::unexpected(finite.error());
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  if (x.cols < n_components)
    return std::unexpected(MlError::invalid_parameter(
        "n_components", "must be <= n_features (" + std::to_string(x.cols) + "), got " + std::to_string(n_components)));
  if (std::isnan(alpha)) return std::unexpected(MlError::invalid_parameter("alpha", "must not be NaN"));
  if (x.rows == 0) return std::unexpected(MlError::invalid_input("X has 0 samples"));
  Prepared out;
  out.mean = di::column_means(x);
  out.centred = di::centred(x, out.mean);
  return out;
}

// The column count is checked before centring, which pairs each column with an entry of mean.
std::expected<Matrix, MlError> centred_input(MatrixView x, const std::vector<double>& mean, std::size_t n_features) {
  if (auto ok = di::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  return di::centred(x, mean);
}

}  // namespace

// Scales each row to unit length in place: (3, 4) has norm 5 and becomes (0.6, 0.8). A row with a
// norm of at most 1e-15, or a NaN norm, is left as it is, which avoids dividing by zero.
void normalize_rows_l2(Matrix& m) {
  for (std::size_t i = 0; i < m.rows; ++i) {
    double* row = m.data.data() + i * m.cols;
    double sum = 0.0;
    for (std::size_t j = 0; j < m.cols; ++j) sum += row[j] * row[j];
    const double norm = std::sqrt(sum);
    if (!(norm > 1e-15)) continue;
    for (std::size_t j = 0; j < m.cols; ++j) row[j] /= norm;
  }
}

// Expects input that is already centred.
LearnedDictionary dictionary_learning(MatrixView centred, std::size_t n_components, std::uint64_t max_iter,
                                      std::optional<std::uint64_t> random_state, double alpha, double tol) {
  const std::size_t n = centred.rows, f = centred.cols, k = n_components;
  ChaChaRng rng = seeded_rng(random_state);
  LearnedDictionary out;
  out.components = Matrix(k, f);
  for (double& e : out.components.data) e = standard_normal(rng);
  normalize_rows_l2(out.components);
  Matrix& d = out.components;
  double prev = std::numeric_limits<double>::infinity();
  // Stands unless the tolerance test ends the loop early. With max_iter 0 the result is the
  // normalised random start and n_iter 0.
  out.n_iter = max_iter;
  for (std::uint64_t t = 1; t <= max_iter; ++t) {
    const Matrix codes = sparse_encode_lasso(centred, d.view(), alpha);
    // Only the diagonal of this k × k product is read: the sum of squares of each atom's codes.
    const Matrix m = di::times(codes.view().transposed(), codes.view());
    const Matrix p = di::times(codes.view().transposed(), centred);
    for (std::size_t j = 0; j < k; ++j) {
      const double diag = m(j, j);
      // The floor keeps an atom that no row uses from dividing 0 by 0; its row becomes zero and
      // normalisation skips it. NaN is tested apart because std::max(NaN, 1e-15) returns NaN.
      const double scale = std::isnan(diag) ? 1e-15 : std::max(diag, 1e-15);
      for (std::size_t c = 0; c < f; ++c) d(j, c) = p(j, c) / scale;
    }
    normalize_rows_l2(d);
    const Matrix fit = di::times(codes.view(), d.view());
    double squared = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < f; ++c) {
        const double r = centred(i, c) - fit(i, c);
        squared += r * r;
      }
    double l1 = 0.0;
    for (double e : codes.data) l1 += std::abs(e);
    const double rows = static_cast<double>(n);
    // Half the mean squared residual per row plus the weighted mean L1 norm: squared 8, l1 3,
    // alpha 1 and 2 rows give 8/4 + 3/2 = 3.5.
    const double cost = squared / (2.0 * rows) + alpha * l1 / rows;
    // The first pass cannot stop here, as prev is infinite. The comparison is strict, so a tol of
    // 0 runs all max_iter passes, and so does a NaN cost.
    if (std::abs(prev - cost) < tol) {
      out.n_iter = t;
      break;
    }
    prev = cost;
  }
  return out;
}

namespace {

// The shared fit: prepare, learn, and fill the fields both models have.
template <typename Model, typename Config>
std::expected<Model, MlError> fit_dictionary(const Config& config, MatrixView x) {
  auto prepared = prepare(x, config.n_components, config.alpha);
  if (!prepared) return std::unexpected(prepared.error());
  LearnedDictionary learned = dictionary_learning(prepared->centred.view(), config.n_components, config.max_iter,
                                                  config.random_state, config.alpha, config.tol);
  Model model;
  model.components = std::move(learned.components);
  // The mean is moved out only after learning, and the centred matrix is not needed past that
  // point.
  model.mean = std::move(prepared->mean);
  model.n_iter = learned.n_iter;
  model.n_features = x.cols;
  model.n_components = config.n_components;
  return model;
}

}  // namespace

std::expected<FittedSparsePCA, MlError> SparsePCA::fit(MatrixView x) const {
  return fit_dictionary<FittedSparsePCA>(*this, x);
}

std::expected<FittedDictionaryLearning, MlError> DictionaryLearning::fit(MatrixView x) const {
  auto model = fit_dictionary<FittedDictionaryLearning>(*this, x);
  // These two settings exist only in this model, so the shared fit cannot fill them; transform
  // reads them to choose its coder.
  if (model) {
    model->alpha = alpha;
    model->use_omp = use_omp;
  }
  return model;
}

std::expected<Matrix, MlError> FittedSparsePCA::transform(MatrixView x) const {
  if (auto ok = di::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  // The coder centres each row as it reads it: no centred copy of X.
  return sparse_encode_lasso(x, components.view(), 1.0, mean);
}

std::expected<Matrix, MlError> FittedDictionaryLearning::transform(MatrixView x) const {
  if (!use_omp) {
    if (auto ok = di::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
    return sparse_encode_lasso(x, components.view(), alpha, mean);
  }
  // This coder is given no mean, so unlike the lasso branch it needs a centred copy of the input.
  // Alpha plays no part here.
  auto centred = centred_input(x, mean, n_features);
  if (!centred) return std::unexpected(centred.error());
  return sparse_encode_omp(centred->view(), components.view(), static_cast<std::size_t>(n_components));
}

}  // namespace rudivir::ml
