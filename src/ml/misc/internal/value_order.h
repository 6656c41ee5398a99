// The stable ascending order of a vector of doubles without NaN: the positions
// sorted by value under `<`, equal values (−0 and +0 among them) in input order.
#pragma once

#include <cstddef>
#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml::misc_internal {

std::vector<std::size_t> stable_value_order(VectorView values);

}  // namespace rudivir::ml::misc_internal
