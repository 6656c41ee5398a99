// A hyperbolic tangent for many values at once, with the same bits as one value
// at a time (so no result depends on where a value sits in an array):
// tanh(a) = −E / (2 + E) with E = expm1(−2|a|), the sign put back. Within a few
// units in the last place of std::tanh; tanh(±0) = ±0, ±inf gives ±1, NaN stays
// NaN.
#pragma once

#include <cstddef>

namespace rudivir::ml {

double vector_tanh(double x);

// values[j] = vector_tanh(values[j]) for j below n, in place.
void vector_tanh_in_place(double* values, std::size_t n);

}  // namespace rudivir::ml
