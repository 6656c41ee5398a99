// Fits whose labels change while they run (another thread writing the caller's
// buffer): the classes and codes come from one reading of y, so every code names
// a class and the prior counts stay inside their table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ml/boost/class_scores.h"
#include "ml/boost/gb_classifier.h"
#include "ml/boost/hist_gradient_boosting.h"
#include "ml/core/tests/flipping_writer.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

constexpr double kFar = 1e15;  // a label no other row has, outside the small-label window

// Three classes 0, 1, 2 and the row whose label the writer flips between 0 and kFar.
test::Data three_classes(std::size_t n) {
  test::Data d = test::smooth_data(n);
  for (std::size_t i = 0; i < n; ++i) d.y[i] = static_cast<double>(i % 3);
  return d;
}
constexpr std::size_t kFlipped = 3000;

bool known_classes(const std::vector<std::int64_t>& classes) {
  const std::vector<std::int64_t> possible{0, 1, 2, static_cast<std::int64_t>(kFar)};
  return std::ranges::all_of(classes, [&](std::int64_t c) { return std::ranges::count(possible, c) == 1; });
}

TEST(RacingLabels, EveryCodeNamesAClass) {
  test::Data d = three_classes(1 << 17);  // two chunks, read on the pool
  test::FlippingWriter flip(d.y[kFlipped], 0.0, kFar);
  for (int round = 0; round < 200; ++round) {
    const ClassTable table = class_table_of(d.target());
    ASSERT_TRUE(known_classes(table.classes));
    ASSERT_TRUE(std::ranges::all_of(table.codes, [&](std::size_t c) { return c < table.n_classes(); }))
        << "round " << round;
    ASSERT_EQ(initial_scores(table).size(), table.n_columns());
  }
}

TEST(RacingLabels, BoostingClassifiersFitInsideTheirTables) {
  test::Data d = three_classes(4096);
  test::FlippingWriter flip(d.y[kFlipped], 0.0, kFar);
  GradientBoostingClassifier gb;
  gb.n_estimators = 1;
  gb.max_depth = 1;
  HistGradientBoostingClassifier hgb;
  hgb.max_iter = 1;
  hgb.max_depth = 1;
  for (int round = 0; round < 100; ++round) {
    auto a = gb.fit(d.view(), d.target());
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_TRUE(known_classes(a->classes));
    auto b = hgb.fit(d.view(), d.target());
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_TRUE(known_classes(b->classes));
  }
}

}  // namespace
}  // namespace rudivir::ml
