// ln(1 + v) for many v in [0, 1] at once (the range of e^−|z| in the logistic
// loss), with the same bits as one value at a time: u = 1 + v with the rounding
// of that sum carried as a correction, u = 2^k·m with m in [√½, √2], and
// ln m = 2·atanh(s), s = (m − 1)/(m + 1), by its odd series to s^25 (|s| <=
// 0.172, the first omitted term below 1e-19 of the result). Within a few units
// in the last place; ln(1 + 0) = 0, tiny v give v, NaN stays NaN.
#pragma once

#include <cstddef>

namespace rudivir::ml::linear_internal {

double unit_log1p(double v);

// values[j] = unit_log1p(values[j]) for j below n, in place.
void unit_log1p_in_place(double* values, std::size_t n);

}  // namespace rudivir::ml::linear_internal
