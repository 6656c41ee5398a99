// Test vectors that read as metric arguments.
#pragma once

#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml::testing {

struct Vec : std::vector<double> {
  using std::vector<double>::vector;
  operator VectorView() const { return VectorView::of(*this); }  // NOLINT: implicit on purpose
};

}  // namespace rudivir::ml::testing
