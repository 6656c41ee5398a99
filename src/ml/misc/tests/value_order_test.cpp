#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "ml/core/random.h"
#include "ml/misc/internal/value_order.h"

namespace rudivir::ml {
namespace {

// The order a stable comparison sort under `<` gives, on both sides of the size
// where the digit passes take over, with ties, signed zeros, infinities and
// subnormals, through a strided view.
TEST(ValueOrderTest, EqualsStableComparisonSort) {
  ChaChaRng rng = seeded_rng(5);
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const struct {
    const char* name;
    std::size_t n;
    double grid;  // values rounded to multiples of it (0: continuous), so they repeat
  } cases[] = {{"short", 37, 0.0},        {"short with ties", 300, 0.5}, {"continuous", 5000, 0.0},
               {"coarse grid", 5000, 0.25}, {"one value", 2000, 1e9},     {"long", 70000, 1e-3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> stored(2 * c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      double v = (uniform01(rng) - 0.5) * 8.0;
      if (c.grid > 0) v = std::round(v / c.grid) * c.grid;
      switch (i % 97) {
        case 0: v = -0.0; break;
        case 1: v = 0.0; break;
        case 2: v = inf; break;
        case 3: v = -inf; break;
        case 4: v = tiny; break;
        case 5: v = -tiny; break;
        default: break;
      }
      stored[2 * i] = v;
      stored[2 * i + 1] = std::numeric_limits<double>::quiet_NaN();  // never read
    }
    const VectorView values{stored.data(), c.n, 2};
    std::vector<std::size_t> want(c.n);
    std::iota(want.begin(), want.end(), std::size_t{0});
    std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    EXPECT_EQ(misc_internal::stable_value_order(values), want);
  }
  EXPECT_TRUE(misc_internal::stable_value_order(VectorView{nullptr, 0, 1}).empty());
}

}  // namespace
}  // namespace rudivir::ml
