// The missing-value test of the imputers: with a NaN marker exactly the NaNs are
// missing; with another marker the values within machine epsilon of it are (and
// a NaN then counts as an ordinary value).
#pragma once

#include <cmath>

namespace rudivir::ml::preprocessing_internal {

inline constexpr double kMachineEpsilon = 2.220446049250313e-16;

class MissingTest {
 public:
  explicit MissingTest(double marker) : marker_(marker), nan_marker_(std::isnan(marker)) {}
  bool operator()(double x) const {
    return nan_marker_ ? std::isnan(x) : std::abs(x - marker_) < kMachineEpsilon;
  }

 private:
  double marker_;
  bool nan_marker_;
};

}  // namespace rudivir::ml::preprocessing_internal
