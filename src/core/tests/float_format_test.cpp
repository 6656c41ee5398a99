#include "core/float_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace rudivir::core {
namespace {

TEST(FloatFormat, ThreeForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* json;  // nullptr: not applicable (non-finite)
    const char* debug;
    const char* display;
  };
  Case cases[] = {
      {0.0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {1.0, "1.0", "1.0", "1"},
      {0.1, "0.1", "0.1", "0.1"},
      {100.0, "100.0", "100.0", "100"},
      {123.456, "123.456", "123.456", "123.456"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {1e16, "1e+16", "1e16", "10000000000000000"},
      {1.5e16, "1.5e+16", "1.5e16", "15000000000000000"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-5", "0.00001"},
      {1e-6, "1e-6", "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
      {5e-324, "5e-324", "5e-324", nullptr},
      {-2.5e20, "-2.5e+20", "-2.5e20", "-250000000000000000000"},
      {nan, nullptr, "NaN", "NaN"},
      {inf, nullptr, "inf", "inf"},
      {-inf, nullptr, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    if (c.json) {
      EXPECT_EQ(json_float(c.v), c.json);
    }
    EXPECT_EQ(debug_float(c.v), c.debug);
    if (c.display) {
      EXPECT_EQ(display_float(c.v), c.display);
    }
  }
}

}  // namespace
}  // namespace rudivir::core
