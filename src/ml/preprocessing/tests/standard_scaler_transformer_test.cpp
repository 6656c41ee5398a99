/*
 * Checks the boxed standard scaler through its type-erased interface. An unfitted box learns in
 * dyn_fit_transform and hands back the scaled data together with a fitted box, which carries the
 * statistics into later calls and clones. The second test compares full error texts for an
 * unfitted box, sparse data, a wrong width and zero rows.
 */
#include "ml/preprocessing/standard_scaler_transformer.h"

#include <gtest/gtest.h>

#include "ml/preprocessing/tests/matrices.h"

namespace rudivir::ml {
namespace {

using namespace testing;

TEST(StandardScalerTransformer, FitsOnceAndKeepsNames) {
  const auto box = make_standard_scaler_transformer({});
  const Dataset data = Dataset::dense(rows_of({{1, 10}, {3, 30}}), std::vector<std::string>{"a", "b"});
  auto fitted = box->dyn_fit_transform(data, std::nullopt);
  ASSERT_TRUE(fitted);
  // The columns have means 2 and 20 and population deviations 1 and 10, so 1 becomes (1 - 2) / 1 =
  // -1, exactly.
  expect_near(*fitted->data.dense_matrix(), rows_of({{-1, -1}, {1, 1}}), 0.0);
  EXPECT_EQ(fitted->data.feature_names(), data.feature_names());

  // The fitted box transforms with its statistics; fitting it again does not refit.
  const Dataset later = Dataset::dense(rows_of({{5, 50}}));
  auto again = fitted->transformer->dyn_fit_transform(later, std::nullopt);
  ASSERT_TRUE(again);
  // With the first statistics (5 - 2) / 1 and (50 - 20) / 10 both give 3; a refit on this single
  // row would centre it to 0.
  expect_near(*again->data.dense_matrix(), rows_of({{3, 3}}), 0.0);
  EXPECT_FALSE(again->data.feature_names());
  expect_near(*again->transformer->dyn_transform(later)->dense_matrix(), rows_of({{3, 3}}), 0.0);
  expect_near(*fitted->transformer->clone_box()->dyn_transform(later)->dense_matrix(), rows_of({{3, 3}}), 0.0);

  // The flags travel with clones of the unfitted box.
  auto centred = make_standard_scaler_transformer({true, false})->clone_box()->dyn_fit_transform(data, std::nullopt);
  // The flags true, false centre without scaling: 10 - 20 stays -10 instead of becoming -1.
  expect_near(*centred->data.dense_matrix(), rows_of({{-1, -10}, {1, 10}}), 0.0);
}

TEST(StandardScalerTransformer, Refusals) {
  const auto box = make_standard_scaler_transformer({});
  const Dataset data = Dataset::dense(rows_of({{1, 10}, {3, 30}}));
  EXPECT_EQ(box->dyn_transform(data).error().to_string(),
            "transformer has not been fitted \xE2\x80\x94 call dyn_fit_transform first");
  // The offsets 0, 1, 1 bound the rows: row 0 holds 1.0 in column 0, row 1 is empty.
  SparseMatrix sparse{2, 2, SparseOrder::RowMajor, {0, 1, 1}, {0}, {1.0}};
  const Dataset s = *Dataset::sparse(sparse);
  const char* sparse_text = "invalid input: expected dense dataset, got sparse \xE2\x80\x94 call to_dense() first";
  EXPECT_EQ(box->dyn_fit_transform(s, std::nullopt).error().to_string(), sparse_text);
  auto fitted = box->dyn_fit_transform(data, std::nullopt);
  EXPECT_EQ(fitted->transformer->dyn_transform(s).error().to_string(), sparse_text);
  EXPECT_EQ(fitted->transformer->dyn_transform(Dataset::dense(rows_of({{1, 2, 3}}))).error().to_string(),
            "dimension mismatch: expected 2 features, got 3 features");
  EXPECT_EQ(box->dyn_fit_transform(Dataset::dense(Matrix(0, 2)), std::nullopt).error().to_string(),
            "invalid input: X has 0 samples");
}

}  // namespace
}  // namespace rudivir::ml
