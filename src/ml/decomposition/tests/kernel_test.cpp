/*
 * Checks kernel matrices and the three models built on them: kernel PCA, random Fourier features
 * and the Nystroem map. Kernel values are first compared with hand-computed numbers, then
 * kernel_matrix serves as the reference for the models: Nystroem features must reproduce it
 * through their dot products, and kernel PCA's eigenpairs must solve its centred form. Other tests
 * pin the order of refusals, degenerate inputs, and results that stay identical for a seed, a
 * memory layout or a thread count.
 */
#include "ml/decomposition/kernel_approximation.h"
#include "ml/decomposition/kernel_pca.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/decomposition/tests/test_data.h"

namespace rudivir::ml {
namespace {

using testing::gaussian_rows;
using testing::max_abs_difference;

// The numbers follow from a0·b0 = 3 - 2 = 1 and a1·b0 = 0, with squared distances 4 + 9 = 13 and 9
// + 1 = 10. The cubic case gives (2·1 - 5)³ = -27 and (2·0 - 5)³ = -125; degree 0 gives 1 for any
// base. The second row of a is zero, so its cosine must be 0 rather than 0/0.
TEST(KernelMatrixTest, KernelsEntryByEntry) {
  const Matrix a(2, 2, MatrixStorage{1, 2, 0, 0});
  const Matrix b(1, 2, MatrixStorage{3, -1});
  struct Case {
    KernelSpec spec;
    double first, second;  // k(a0, b0), k(a1, b0)
  };
  const Case cases[] = {
      {{KernelKind::Linear, 0.0, 3, 1.0}, 1.0, 0.0},
      {{KernelKind::Rbf, 0.5, 3, 1.0}, std::exp(-0.5 * 13.0), std::exp(-0.5 * 10.0)},
      {{KernelKind::Poly, 2.0, 3, -5.0}, -27.0, -125.0},
      {{KernelKind::Poly, 2.0, 0, -5.0}, 1.0, 1.0},
      {{KernelKind::Sigmoid, 0.1, 3, 1.0}, std::tanh(1.1), std::tanh(1.0)},
      {{KernelKind::Cosine, 0.0, 3, 1.0}, 1.0 / (std::sqrt(5.0) * std::sqrt(10.0)), 0.0},
  };
  for (const Case& c : cases) {
    const Matrix k = kernel_matrix(a.view(), b.view(), c.spec);
    EXPECT_NEAR(k(0, 0), c.first, 1e-12) << static_cast<int>(c.spec.kind);
    EXPECT_NEAR(k(1, 0), c.second, 1e-12) << static_cast<int>(c.spec.kind);
  }
  // Rows without columns are at distance 0, so each of the 2·3 entries is exp(0) = 1.
  EXPECT_EQ(kernel_matrix(Matrix(2, 0).view(), Matrix(3, 0).view(), {KernelKind::Rbf, 1.0, 3, 1.0}).data,
            std::vector<double>(6, 1.0));
  EXPECT_EQ(kernel_kind_named("cosine"), KernelKind::Cosine);
  // Names match by exact case, and an unknown one yields no value instead of a default.
  EXPECT_EQ(kernel_kind_named("RBF"), std::nullopt);
}

// Compares bits, not tolerances: a caller may pass B strided or hand in precomputed norms without
// changing a result.
TEST(KernelMatrixTest, SameBitsWhateverTheLayoutOfBAndItsNorms) {
  const Matrix a = gaussian_rows(5, 3, 7);
  const Matrix wide = gaussian_rows(9, 6, 8);
  // The first three columns of `wide`, its rows six apart: B as a view whose
  // rows are not contiguous, and the same rows copied.
  const MatrixView strided{wide.data.data(), 9, 3, 6, 1};
  // The packed copy has the same values as the view, so a difference below can come only from how
  // B is read.
  const Matrix b = Matrix::copy_of(strided);
  for (KernelKind kind :
       {KernelKind::Linear, KernelKind::Rbf, KernelKind::Poly, KernelKind::Sigmoid, KernelKind::Cosine}) {
    const KernelSpec spec{kind, 0.3, 2, 0.5};
    const MatrixStorage expected = kernel_matrix(a.view(), b.view(), spec).data;
    const std::vector<double> norms = kernel_norms(b.view(), spec);
    // Only the RBF and cosine kernels use row norms, one per row of B; the others get an empty
    // vector.
    EXPECT_EQ(norms.size(), kind == KernelKind::Rbf || kind == KernelKind::Cosine ? 9u : 0u);
    EXPECT_EQ(kernel_matrix(a.view(), strided, spec).data, expected) << static_cast<int>(kind);
    EXPECT_EQ(kernel_matrix(a.view(), b.view(), spec, norms).data, expected) << static_cast<int>(kind);
    // Norms of the wrong length are taken again rather than read past their end.
    EXPECT_EQ(kernel_matrix(a.view(), b.view(), spec, std::vector<double>(2, 1e9)).data, expected)
        << static_cast<int>(kind);
  }
}

// The limit on components is the number of rows, not of features, because the kernel matrix is
// n×n. The last case has enough rows and a valid count, leaving the NaN gamma as the only reason
// to refuse; a NaN needs its own test since it compares false with everything.
TEST(KernelPcaTest, Refusals) {
  KernelPCA k;
  EXPECT_EQ(k.fit(Matrix(1, 2).view()).error().to_string(), "invalid input: KernelPCA requires at least 2 samples");
  k.n_components = 3;
  EXPECT_EQ(k.fit(Matrix(2, 2).view()).error().to_string(),
            "invalid parameter `n_components`: must be <= n_samples (2), got 3");
  k.n_components = 2;
  k.gamma = std::nan("");
  EXPECT_EQ(k.fit(Matrix(4, 2).view()).error().to_string(), "invalid parameter `gamma`: must not be NaN");
}

// fit_transform returns the embedding along with the model, while transform evaluates the kernel
// against the training rows and centres it with the stored means. The two routes must meet on the
// training data itself, up to rounding.
TEST(KernelPcaTest, ProjectionOfTheTrainingRowsIsTheEmbedding) {
  const Matrix x = gaussian_rows(30, 4, 20);
  for (KernelKind kind : {KernelKind::Rbf, KernelKind::Linear, KernelKind::Poly, KernelKind::Cosine}) {
    KernelPCA k;
    k.kernel = kind;
    k.n_components = 3;
    const auto fitted = *k.fit_transform(x.view());
    EXPECT_LT(max_abs_difference(*fitted.model.transform(x.view()), fitted.embedding), 1e-9)
        << static_cast<int>(kind);
    for (std::size_t j = 1; j < 3; ++j) EXPECT_GE(fitted.model.eigenvalues[j - 1], fitted.model.eigenvalues[j]);
  }
  // gamma 0 on 4 features is gamma 0.25.
  KernelPCA automatic, explicit_gamma;
  explicit_gamma.gamma = 0.25;
  // The fitted model stores the resolved value 1/4, not the 0 that asked for it, so later
  // transforms use the same kernel.
  EXPECT_EQ(automatic.fit(x.view())->kernel.gamma, 0.25);
  EXPECT_LT(max_abs_difference(automatic.fit_transform(x.view())->embedding,
                               explicit_gamma.fit_transform(x.view())->embedding),
            1e-12);
  EXPECT_EQ(automatic.fit(x.view())->transform(Matrix(1, 3).view()).error().to_string(),
            "dimension mismatch: expected 4 features, got 3 features");
}

TEST(KernelPcaTest, DegenerateInputs) {
  KernelPCA k;
  // Identical rows give a constant kernel that centres to zero. Both eigenvalues are then 0, and
  // scaling by them must yield the 5·2 = 10 zeros, not NaN.
  const auto same = *k.fit_transform(Matrix(5, 3, 2.0).view());
  EXPECT_EQ(same.model.eigenvalues, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(same.embedding.data, std::vector<double>(10, 0.0));
  // Zero components is a valid request here: the embedding keeps its 6 rows and has no columns.
  k.n_components = 0;
  const auto none = *k.fit_transform(gaussian_rows(6, 2, 21).view());
  EXPECT_EQ(none.embedding.rows, 6u);
  EXPECT_EQ(none.embedding.cols, 0u);
  EXPECT_EQ(none.model.transform(Matrix(0, 2).view())->rows, 0u);
}

// With both parameters invalid the component count is reported first. NaN is refused along with
// zero and negative gamma, which a plain g <= 0 test would let through.
TEST(RbfSamplerTest, RefusalsAndDraws) {
  RBFSampler r;
  r.n_components = 0;
  r.gamma = -1.0;
  EXPECT_EQ(r.fit(Matrix(0, 3).view()).error().to_string(), "invalid parameter `n_components`: must be >= 1");
  r.n_components = 10;
  for (double g : {-1.0, 0.0, std::nan("")}) {
    r.gamma = g;
    EXPECT_EQ(r.fit(Matrix(0, 3).view()).error().to_string(), "invalid parameter `gamma`: must be > 0");
  }
  r.gamma = 0.5;
  r.random_state = 7;
  const auto a = *r.fit(Matrix(0, 3).view());
  // Fitting uses only the width of the input and the seed, so an empty matrix and nine real rows
  // of the same width give equal models.
  EXPECT_EQ(a, *r.fit(gaussian_rows(9, 3, 22).view()));
  // W is drawn before b, so another width changes the offsets.
  EXPECT_NE(a.random_offset, r.fit(Matrix(0, 4).view())->random_offset);
  const Matrix z = *a.transform(gaussian_rows(20, 3, 23).view());
  // Each feature is a cosine scaled by sqrt(2 / n_components), about 0.447 for 10 components, so
  // no output can exceed it; the extra 1e-15 allows for rounding.
  const double bound = std::sqrt(2.0 / 10.0);
  for (double v : z.data) EXPECT_LE(std::abs(v), bound + 1e-15);
  for (double b : a.random_offset) {
    EXPECT_GE(b, 0.0);
    EXPECT_LT(b, 2.0 * M_PI);
  }
}

TEST(NystroemTest, WidthsSeedsAndDegenerateSpectra) {
  Nystroem n;
  n.random_state = 5;
  // The default of 100 landmarks is cut down to the 30 rows available; with 500 rows below, all
  // 100 are used.
  EXPECT_EQ(n.fit(gaussian_rows(30, 4, 24).view())->transform(gaussian_rows(2, 4, 25).view())->cols, 30u);
  const Matrix big = gaussian_rows(500, 4, 26);
  const auto model = *n.fit(big.view());
  EXPECT_EQ(model.transform(big.view())->cols, 100u);
  // An unset gamma resolves to 1 over the 4 features.
  EXPECT_EQ(model.gamma, 0.25);
  EXPECT_EQ(model, *n.fit(big.view()));
  n.n_components = 0;
  EXPECT_EQ(n.fit(big.view()).error().to_string(), "invalid parameter `n_components`: must be >= 1");
  // Rank one data under a linear kernel: only the first column is non-zero, no infinities.
  Nystroem linear;
  linear.kernel = NystroemKernel::Linear;
  linear.n_components = 4;
  linear.random_state = 1;
  // Every row is a multiple of (1, 2), so any choice of landmarks has a kernel of rank one.
  const Matrix rank_one(6, 2, MatrixStorage{1, 2, 2, 4, 3, 6, -1, -2, 0.5, 1, 4, 8});
  const Matrix z = *linear.fit(rank_one.view())->transform(rank_one.view());
  // Directions with a vanishing eigenvalue must be zeroed exactly, since their inverse square root
  // would blow rounding noise up into large values.
  for (std::size_t i = 0; i < z.rows; ++i)
    for (std::size_t j = 1; j < z.cols; ++j) EXPECT_EQ(z(i, j), 0.0);
  // The map reproduces the kernel on the landmarks.
  Nystroem exact;
  exact.random_state = 2;
  // Eight rows are fewer than the default landmark count, so every row becomes a landmark. The
  // features F then satisfy F·Fᵀ = K·K⁻¹·K = K, which holds only approximately when landmarks are
  // a subset.
  const Matrix small = gaussian_rows(8, 3, 27);
  const auto fitted = *exact.fit(small.view());
  const Matrix f = *fitted.transform(small.view());
  // The reference kernel takes gamma from the fitted model, so both sides use the same resolved
  // value.
  const Matrix k = kernel_matrix(small.view(), small.view(), {KernelKind::Rbf, fitted.gamma, 3, 1.0});
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 8; ++j) {
      double dot = 0.0;
      for (std::size_t c = 0; c < f.cols; ++c) dot += f(i, c) * f(j, c);
      EXPECT_NEAR(dot, k(i, j), 1e-9);
    }
}

// Fit and transform both run inside each thread setting, so the random draws and the products are
// covered together.
TEST(KernelApproximationTest, SeededModelsDoNotDependOnThreads) {
  const Matrix x = gaussian_rows(400, 6, 28);
  RBFSampler r;
  r.random_state = 11;
  Nystroem n;
  n.random_state = 11;
  Matrix r1, r8, n1, n8;
  parallel::run_with_threads(1, [&] {
    r1 = *r.fit(x.view())->transform(x.view());
    n1 = *n.fit(x.view())->transform(x.view());
  });
  parallel::run_with_threads(8, [&] {
    r8 = *r.fit(x.view())->transform(x.view());
    n8 = *n.fit(x.view())->transform(x.view());
  });
  EXPECT_EQ(r1, r8);
  EXPECT_EQ(n1, n8);
}

// A large input has its landmarks drawn while it is scanned for non-finite values:
// they are still the seeded shuffle's first rows at any thread count, and a
// non-finite value is still refused before the component count.
TEST(NystroemTest, LargeInputsKeepLandmarksAndRefusals) {
  Matrix x = gaussian_rows(70000, 2, 29);
  Nystroem n;
  n.n_components = 7;
  n.random_state = 3;
  // Repeats the model's own draw: a generator with the same seed as random_state, asked for 7 of
  // the 70000 rows. order[i] is then the row expected as landmark i, so the sequence matters as
  // well as the set.
  ChaChaRng rng = seeded_rng(3);
  const std::vector<std::size_t> order = sample_indices(x.rows, 7, rng);
  for (std::size_t threads : {1u, 8u})
    parallel::run_with_threads(threads, [&] {
      const auto model = *n.fit(x.view());
      // A failed ASSERT returns from the lambda only, which is enough to keep the loop from
      // reading rows that do not exist.
      ASSERT_EQ(model.components.rows, 7u);
      for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(model.components(i, 0), x(order[i], 0)) << i;
        EXPECT_EQ(model.components(i, 1), x(order[i], 1)) << i;
      }
    });
  // The NaN sits in the very last row, so it is found only if the scan runs to the end, and it
  // must win over the invalid component count set next.
  x(69999, 1) = std::nan("");
  n.n_components = 0;
  for (std::size_t threads : {1u, 8u})
    parallel::run_with_threads(threads, [&] {
      EXPECT_EQ(n.fit(x.view()).error().to_string(),
                "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal");
    });
}

}  // namespace
}  // namespace rudivir::ml

namespace rudivir::ml {
namespace {

// 400 rows take the iterative eigen solver: its pairs must satisfy Kc·u = λ·u with
// unit u, come in non-increasing order and not depend on the thread count.
TEST(KernelPcaTest, IterativePairsAreEigenpairsOfTheCentredKernel) {
  const Matrix x = testing::gaussian_rows(400, 5, 29);
  for (KernelKind kind : {KernelKind::Rbf, KernelKind::Linear, KernelKind::Sigmoid}) {
    KernelPCA config;
    config.kernel = kind;
    config.n_components = 4;
    FittedKernelPCA one, eight;
    parallel::run_with_threads(1, [&] { one = *config.fit(x.view()); });
    parallel::run_with_threads(8, [&] { eight = *config.fit(x.view()); });
    EXPECT_EQ(one.eigenvectors, eight.eigenvectors);
    // Rebuilds the centred kernel from the stored means. The kernel is symmetric, so kernel_means
    // serves for both rows and columns, and the grand mean is added back because subtracting both
    // removes it twice.
    Matrix k = kernel_matrix(x.view(), x.view(), one.kernel);
    for (std::size_t i = 0; i < 400; ++i)
      for (std::size_t j = 0; j < 400; ++j)
        k(i, j) = one.grand_mean + (k(i, j) - one.kernel_means[i] - one.kernel_means[j]);
    for (std::size_t c = 0; c < 4; ++c) {
      // For a unit vector u, the Rayleigh quotient uᵀ·Kc·u is the eigenvalue belonging to it; it
      // is computed here independently of the stored one.
      double norm = 0.0, residual = 0.0, rayleigh = 0.0;
      for (std::size_t i = 0; i < 400; ++i) {
        double row = 0.0;
        for (std::size_t t = 0; t < 400; ++t) row += k(i, t) * one.eigenvectors(t, c);
        rayleigh += row * one.eigenvectors(i, c);
        norm += one.eigenvectors(i, c) * one.eigenvectors(i, c);
      }
      EXPECT_NEAR(norm, 1.0, 1e-12) << static_cast<int>(kind);
      // The sigmoid kernel need not be positive semidefinite, so the quotient may be negative
      // while the stored eigenvalue is its magnitude. The tolerance is relative to the largest
      // eigenvalue, as small ones carry errors of that scale.
      EXPECT_NEAR(std::abs(rayleigh), one.eigenvalues[c], 1e-9 * one.eigenvalues[0]) << static_cast<int>(kind);
      // A second pass is needed because the quotient is complete only after the first. It keeps
      // its sign here, since Kc·u = λ·u fails for a negative λ replaced by its magnitude.
      for (std::size_t i = 0; i < 400; ++i) {
        double row = 0.0;
        for (std::size_t t = 0; t < 400; ++t) row += k(i, t) * one.eigenvectors(t, c);
        residual = std::fmax(residual, std::abs(row - rayleigh * one.eigenvectors(i, c)));
      }
      EXPECT_LT(residual, 1e-9 * one.eigenvalues[0]) << static_cast<int>(kind);
      if (c > 0) {
        EXPECT_GE(one.eigenvalues[c - 1], one.eigenvalues[c]);
      }
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
