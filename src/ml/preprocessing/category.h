// category_of: how the encoders read a float as a category or label: truncated
// toward zero to a signed 64-bit integer, NaN as 0, out-of-range values clamped.
// So 1.9 and 1.0 are one category and -0.5 is category 0.
#pragma once

#include <cstdint>

#include "ml/core/saturating_cast.h"

namespace rudivir::ml {

inline std::int64_t category_of(double x) noexcept { return saturating_cast<std::int64_t>(x); }

}  // namespace rudivir::ml
