/*
 * Tests how compressed sparse arrays are validated, expanded into a dense matrix, and kept apart
 * from dense data. Building a sparse dataset is the step that can fail, so to_dense() afterwards
 * returns a plain dataset with no error to check. Dense access never converts silently: a sparse
 * dataset answers as_dense() with an error, and the caller has to expand it first.
 */
#include "ml/core/dataset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::ml {
namespace {

// Slice 0 holds 5 at index 2; slice 1 holds 6 at index 0 and 7 at index 1. By row that is [0, 0,
// 5], [6, 7, 0]; by column the same arrays describe the transpose, so the caller swaps rows and
// cols.
SparseMatrix example(SparseOrder order, std::size_t rows, std::size_t cols) {
  return SparseMatrix{rows, cols, order, {0, 1, 3}, {2, 0, 1}, {5, 6, 7}};
}

TEST(DatasetTest, SparseBecomesDenseInEitherStorageOrder) {
  auto by_row = Dataset::sparse(example(SparseOrder::RowMajor, 2, 3), std::vector<std::string>{"a", "b", "c"});
  ASSERT_TRUE(by_row) << by_row.error().to_string();
  const Dataset dense = by_row->to_dense();
  ASSERT_TRUE(dense.is_dense());
  EXPECT_EQ(*dense.dense_matrix(), Matrix(2, 3, MatrixStorage{0, 0, 5, 6, 7, 0}));
  EXPECT_EQ(dense.feature_names(), (std::vector<std::string>{"a", "b", "c"}));

  auto by_column = Dataset::sparse(example(SparseOrder::ColumnMajor, 3, 2));
  ASSERT_TRUE(by_column);
  EXPECT_EQ(*by_column->to_dense().dense_matrix(), Matrix(3, 2, MatrixStorage{0, 6, 0, 7, 5, 0}));
}

TEST(DatasetTest, EmptySlicesRepeatsAndOffsetBases) {
  // Offsets need not start at 0; an empty slice leaves its row zero; a repeated
  // position keeps the last value.
  auto m = Dataset::sparse(SparseMatrix{3, 2, SparseOrder::RowMajor, {4, 6, 6, 7}, {1, 1, 0}, {1, 2, 9}});
  ASSERT_TRUE(m) << m.error().to_string();
  // Less the base 4, row 0 owns entries 0 and 1, both in column 1, so 2 replaces 1; row 1 owns
  // none; row 2 owns entry 2, the 9 in column 0.
  EXPECT_EQ(*m->to_dense().dense_matrix(), Matrix(3, 2, MatrixStorage{0, 2, 0, 0, 9, 0}));
}

TEST(DatasetTest, MalformedSparseArraysAreRefusedWhenBuilt) {
  struct Case {
    SparseMatrix matrix;
    std::string message;
  };
  // Offsets must number one more than the slices, never decrease, and span as many values as are
  // given. Indices are bounded by the other dimension: 3 columns by row, but 2 rows in the
  // column-major case.
  const std::vector<Case> cases = {
      {{2, 3, SparseOrder::RowMajor, {0, 3}, {0, 1, 2}, {1, 2, 3}}, "expected 3 offsets, got 2"},
      {{2, 3, SparseOrder::RowMajor, {0, 1, 3}, {0, 1}, {1, 2, 3}}, "2 indices for 3 values"},
      {{2, 3, SparseOrder::RowMajor, {0, 2, 1}, {0}, {1}}, "offsets decrease at slice 1"},
      {{2, 3, SparseOrder::RowMajor, {0, 1, 4}, {0, 1, 2}, {1, 2, 3}}, "offsets span 4 values, got 3"},
      {{2, 3, SparseOrder::RowMajor, {0, 1, 3}, {0, 3, 1}, {1, 2, 3}}, "index 3 at position 1 is out of range for 3"},
      {{2, 3, SparseOrder::ColumnMajor, {0, 1, 2, 3}, {0, 2, 1}, {1, 2, 3}},
       "index 2 at position 1 is out of range for 2"},
  };
  for (const Case& c : cases) {
    auto result = Dataset::sparse(c.matrix);
    // Stops the test on a success, since error() may not be read from one.
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().to_string(), "invalid input: invalid sparse matrix: " + c.message);
  }
}

TEST(DatasetTest, AsDenseRefusesSparseWithTheEmDashText) {
  auto sparse = Dataset::sparse(example(SparseOrder::RowMajor, 2, 3));
  ASSERT_TRUE(sparse);
  auto view = sparse->as_dense();
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().to_string(),
            "invalid input: expected dense dataset, got sparse \xE2\x80\x94 call to_dense() first");
  const Dataset dense = Dataset::dense(Matrix(2, 2, MatrixStorage{1, 2, 3, 4}));
  auto dense_view = dense.as_dense();
  ASSERT_TRUE(dense_view);
  EXPECT_EQ((*dense_view)(1, 0), 3.0);
  EXPECT_EQ(dense.to_dense(), dense);
}

}  // namespace
}  // namespace rudivir::ml
