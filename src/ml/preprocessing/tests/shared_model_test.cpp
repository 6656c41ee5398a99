// Fitted models are immutable: many threads may transform with one at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ml/preprocessing/knn_imputer.h"
#include "ml/preprocessing/polynomial_features.h"
#include "ml/preprocessing/quantile_transformer.h"
#include "ml/preprocessing/scalers.h"
#include "ml/preprocessing/standard_scaler_transformer.h"
#include "ml/preprocessing/tests/matrices.h"

namespace rudivir::ml {
namespace {

TEST(SharedModels, EightThreadsTransformOneModel) {
  // 9000 rows of 4 columns. The first three models are fitted before any hole is cut, so they
  // learn from complete data.
  Matrix x = testing::noise(9000, 4, 21, 5.0);
  const auto standard = *StandardScaler{}.fit(x.view());
  const auto quantile = *QuantileTransformer{}.fit(x.view());
  const auto poly = *PolynomialFeatures{2}.fit(x.view());
  const auto box = make_fitted_standard_scaler_transformer(standard);
  // The scalers refuse NaN as their fits do: they read the clean rows, the
  // polynomial and the imputer the rows with holes.
  const Matrix clean = x;
  // Step 13 shares no factor with the 4 columns, so the holes reach them in turn: index 0 is row 0
  // column 0, index 13 row 3 column 1, index 26 row 6 column 2.
  for (std::size_t at = 0; at < x.data.size(); at += 13) x.data[at] = testing::kNaN;
  // The imputer learns from the first 400 rows alone, holes included, yet later transforms all
  // 9000.
  const auto knn = *KNNImputer{3}.fit(Matrix::copy_of(MatrixView::row_major(x.data.data(), 400, 4)).view());
  const Dataset data = Dataset::dense(clean);

  const Matrix want_standard = *standard.transform(clean.view());
  const Matrix want_quantile = *quantile.transform(clean.view());
  const Matrix want_poly = *poly.transform(x.view());
  const Matrix want_knn = *knn.transform(x.view());
  // int rather than bool: vector<bool> packs its elements into bits, so threads writing
  // neighbouring entries would race.
  std::vector<int> ok(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ok[static_cast<std::size_t>(t)] = testing::same_bits(*standard.transform(clean.view()), want_standard) &&
                                        testing::same_bits(*quantile.transform(clean.view()), want_quantile) &&
                                        testing::same_bits(*poly.transform(x.view()), want_poly) &&
                                        testing::same_bits(*knn.transform(x.view()), want_knn) &&
                                        testing::same_bits(*box->dyn_transform(data)->dense_matrix(), want_standard);
    });
  }
  // Joining orders the threads' writes to ok before the comparison reads them.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, std::vector<int>(8, 1));
}

}  // namespace
}  // namespace rudivir::ml
