/*
 * Checks train_test_split through data whose rows can be recognised after any reordering. The rows
 * helper builds inputs in which both x columns and y derive from the row index, so a test can tell
 * from the output alone which rows went where. The tests cover part sizes, row pairing and
 * repeatability, and the exact refusal texts.
 */
#include "ml/selection/split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace rudivir::ml {
namespace {

struct Data {
  std::vector<double> x;
  std::vector<double> y;
  std::size_t rows;
  // The view is built over x.data(), so this object must outlive it; the 2 must match the two
  // values per row that rows() writes.
  MatrixView xv() const { return MatrixView::row_major(x.data(), rows, 2); }
  VectorView yv() const { return VectorView::of(y); }
};

// Row 3 becomes x = (3, -3), y = 30. Small whole numbers are exact in a double, so the tests can
// compare with ==.
Data rows(std::size_t n) {
  Data d{std::vector<double>(n * 2), std::vector<double>(n), n};
  for (std::size_t i = 0; i < n; ++i) {
    d.x[2 * i] = static_cast<double>(i);
    d.x[2 * i + 1] = -static_cast<double>(i);
    d.y[i] = static_cast<double>(i) * 10;
  }
  return d;
}

TEST(TrainTestSplit, TestRowCountsRound) {
  struct Case {
    std::size_t n;
    double test_size;
    std::size_t n_test;
  };
  // The counts fit rounding halves up, then keeping both parts non-empty: 2.5 gives 3, 0.1 is
  // raised to 1, 9.9 rounds to 10 but is held to 9. With one row the training part keeps it.
  const Case cases[] = {{10, 0.25, 3}, {10, 0.2, 2}, {10, 0.01, 1}, {2, 0.9, 1},
                        {1, 0.5, 0},   {10, 0.99, 9}, {3, 0.5, 2}};
  for (const Case& c : cases) {
    const Data d = rows(c.n);
    const auto s = train_test_split(d.xv(), d.yv(), 1, true, c.test_size);
    ASSERT_TRUE(s) << c.n << " " << c.test_size;
    EXPECT_EQ(s->y_test.size(), c.n_test) << c.n << " " << c.test_size;
    EXPECT_EQ(s->x_test.rows, c.n_test);
    EXPECT_EQ(s->x_train.rows + s->x_test.rows, c.n);
  }
}

TEST(TrainTestSplit, RowsStayTogetherAndSeedRepeats) {
  const Data d = rows(20);
  const auto a = train_test_split(d.xv(), d.yv(), 5, true, 0.3);
  const auto b = train_test_split(d.xv(), d.yv(), 5, true, 0.3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->x_train, b->x_train);
  EXPECT_EQ(a->y_test, b->y_test);
  // Column 0 of both parts, sorted, must give 0 to 19: no row is lost or repeated.
  std::vector<double> seen;
  for (std::size_t r = 0; r < a->x_test.rows; ++r) {
    EXPECT_EQ(a->x_test(r, 1), -a->x_test(r, 0));
    EXPECT_EQ(a->y_test[r], a->x_test(r, 0) * 10);
    seen.push_back(a->x_test(r, 0));
  }
  for (std::size_t r = 0; r < a->x_train.rows; ++r) seen.push_back(a->x_train(r, 0));
  std::sort(seen.begin(), seen.end());
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(seen[i], static_cast<double>(i));
  // Without shuffling the test part is the tail, in order.
  const auto plain = train_test_split(d.xv(), d.yv(), {}, false, 0.25);
  // 20 * 0.25 = 5 test rows, indices 15 to 19.
  EXPECT_EQ(plain->y_test, (std::vector<double>{150, 160, 170, 180, 190}));
}

TEST(TrainTestSplit, Refusals) {
  const Data d = rows(4);
  const struct {
    double test_size;
    const char* text;
  } sizes[] = {{0.0, "invalid parameter `test_size`: must be in (0, 1), got 0"},
               {1.0, "invalid parameter `test_size`: must be in (0, 1), got 1"},
               {1.5, "invalid parameter `test_size`: must be in (0, 1), got 1.5"},
               {std::nan(""), "invalid parameter `test_size`: must be in (0, 1), got NaN"}};
  for (const auto& c : sizes) EXPECT_EQ(train_test_split(d.xv(), d.yv(), {}, true, c.test_size).error().to_string(), c.text);
  const std::vector<double> three{1, 2, 3};
  EXPECT_EQ(train_test_split(d.xv(), VectorView::of(three), {}, true, 0.5).error().to_string(),
            "dimension mismatch: expected 4 samples in X, got 3 samples in y");
  // Both lengths are 0 and agree, so the empty input itself is what gets reported.
  const Data none = rows(0);
  EXPECT_EQ(train_test_split(none.xv(), none.yv(), {}, true, 0.5).error().to_string(), "invalid input: X has 0 samples");
}

}  // namespace
}  // namespace rudivir::ml
