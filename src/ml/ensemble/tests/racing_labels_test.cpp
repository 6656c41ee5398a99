// Fits whose labels change while they run (another thread writing the caller's
// buffer): the classes and each row's class index come from one reading of y, so
// the trees never count a row for a class that is not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ml/core/tests/flipping_writer.h"
#include "ml/ensemble/class_labels.h"
#include "ml/ensemble/extra_trees.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

constexpr double kFar = 1e15;  // a label no other row has
constexpr std::size_t kFlipped = 1000;

// The data with label 0 at row 1000, the row the writer flips (a row whose class
// the first of four interleaved tallies counts).
test::Data with_flipped_row(std::size_t n, std::size_t p) {
  test::Data d = test::make_data(n, p, true);
  d.y[kFlipped] = 0.0;
  return d;
}

TEST(RacingLabels, ClassIndicesNameClasses) {
  test::Data d = with_flipped_row(4000, 2);
  test::FlippingWriter flip(d.y[kFlipped], 0.0, kFar);
  std::vector<std::size_t> codes;
  for (int round = 0; round < 200; ++round) {
    const ClassLabels classes = ClassLabels::of(d.target(), codes);
    ASSERT_EQ(codes.size(), d.y.size());
    for (const std::size_t c : codes) ASSERT_LT(c, classes.size()) << "round " << round;
  }
  // Without a writer the indices are the classes' exact positions.
  const std::vector<double> y{2.5, -0.0, 0.0, 2.5, 7.0};
  const ClassLabels classes = ClassLabels::of(VectorView::of(y), codes);
  EXPECT_EQ(codes, (std::vector<std::size_t>{classes.exact_index(2.5), classes.exact_index(-0.0),
                                             classes.exact_index(0.0), classes.exact_index(2.5),
                                             classes.exact_index(7.0)}));
  EXPECT_EQ(classes, ClassLabels::of(VectorView::of(y)));
}

TEST(RacingLabels, ExtraTreesCountRowsOfTheirClassesOnly) {
  test::Data d = with_flipped_row(2000, 3);
  test::FlippingWriter flip(d.y[kFlipped], 0.0, kFar);
  ExtraTreesClassifier c;
  c.n_estimators = 2;
  c.max_depth = 3;
  c.random_state = 1;
  for (int round = 0; round < 100; ++round) {
    auto fitted = c.fit(d.view(), d.target());
    ASSERT_TRUE(fitted) << fitted.error().to_string();
    ASSERT_LE(fitted->n_classes, 4u);
    ASSERT_TRUE(fitted->predict(d.view()));
  }
}

}  // namespace
}  // namespace rudivir::ml
